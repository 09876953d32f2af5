/*
 * Lends connections through a limited number of slots. size_ counts the slots in use, whether
 * their connection is idle, on loan or still being opened, and mutex_ guards it together with the
 * idle list and the queue. acquire takes an idle connection or a permit to open one, or queues a
 * Waiter until release or pass_slot_locked fills its grant. The PooledConnection it returns goes
 * back through release when destroyed. close stops further grants and waits for size_ to reach 0,
 * while the reaper thread closes idle connections as they expire.
 */
#include "database/pool.h"

#include <algorithm>

#include "common/log.h"

namespace app_lib::database {

namespace {
constexpr std::string_view kTarget = "app_lib::database::pool";

// Both preparing and stepping must succeed; on a failure acquire drops the connection and opens
// another in the same slot.
bool ping(Connection& connection) {
  auto stmt = connection.prepare("SELECT 1");
  return stmt && stmt->step().has_value();
}
}  // namespace

// --------------------------------------------------------- PooledConnection

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The loan held so far goes back first; otherwise its slot would stay counted in size_ and
    // close would wait for it forever.
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    created_ = other.created_;
    discard_ = other.discard_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  if (pool_ && connection_) {
    // The local reference keeps the pool alive until release has returned, even if this loan was
    // its last owner.
    auto pool = std::move(pool_);
    pool->release(std::move(connection_), created_, discard_);
  }
  pool_.reset();
  connection_.reset();
}

// ----------------------------------------------------------- ConnectionPool

std::shared_ptr<ConnectionPool> ConnectionPool::create(Connector connector, PoolOptions options) {
  auto pool = std::make_shared<ConnectionPool>(Private{}, std::move(connector), std::move(options));
  // With neither limit set nothing can expire, so no thread is started.
  if (pool->options_.background_reaper && (pool->options_.idle_timeout || pool->options_.max_lifetime)) {
    // The thread holds only a weak reference: the pool may go away under it.
    std::weak_ptr<ConnectionPool> weak = pool;
    pool->reaper_ = std::jthread([weak](std::stop_token stop) {
      if (auto self = weak.lock()) {
        ConnectionPool* raw = self.get();
        self.reset();
        raw->reaper_loop(stop);
      }
    });
  }
  return pool;
}

ConnectionPool::ConnectionPool(Private, Connector connector, PoolOptions options)
    : connector_(std::move(connector)), options_(std::move(options)) {
  // With a limit of 0 no acquire could ever be granted a slot.
  if (options_.max_connections == 0) options_.max_connections = 1;
}

ConnectionPool::~ConnectionPool() {
  if (reaper_.joinable()) {
    reaper_.request_stop();
    if (reaper_.get_id() == std::this_thread::get_id()) {
      reaper_.detach();
    } else {
      reaper_.join();
    }
  }
  // Every loan holds the pool alive, so nothing is out: close what idles.
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
}

PoolClock::time_point ConnectionPool::now() const { return options_.clock ? options_.clock() : PoolClock::now(); }

// Both limits are inclusive: with an idle_timeout of 600 s, a connection idle for exactly 600 s
// has expired. The lifetime runs from the opening, and use does not restart it.
bool ConnectionPool::expired(const Idle& idle, PoolClock::time_point at) const {
  if (options_.max_lifetime && at - idle.created >= *options_.max_lifetime) return true;
  if (options_.idle_timeout && at - idle.idle_since >= *options_.idle_timeout) return true;
  return false;
}

// Needs mutex_ held. The most recently returned connection goes out first, which lets the others
// age. An idle connection already has its slot, so size_ grows only for a permit: with a limit of
// 2, one idle and one on loan, it stays 2.
bool ConnectionPool::try_grant_locked(Grant& grant) {
  if (!idle_.empty()) {
    grant.idle = std::move(idle_.back());
    idle_.pop_back();
    return true;
  }
  if (size_ < options_.max_connections) {
    ++size_;
    grant.permit = true;
    return true;
  }
  return false;
}

// Needs mutex_ held. When a waiter takes over the slot, size_ is unchanged, because the waiter
// will open a connection in it.
void ConnectionPool::pass_slot_locked() {
  if (!closed_ && !waiters_.empty()) {
    auto waiter = waiters_.front();
    waiters_.pop_front();
    waiter->grant = Grant{std::nullopt, true};
    waiter->cv.notify_one();
    return;
  }
  --size_;
  if (size_ == 0) drained_.notify_all();
}

std::expected<PooledConnection, PoolError> ConnectionPool::acquire() {
  const auto started = PoolClock::now();
  const auto deadline = started + options_.acquire_timeout;
  Grant grant;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return std::unexpected(PoolError{std::string(kPoolClosed), std::nullopt});
    // Fairness: nobody overtakes a queued waiter, even when a slot is free.
    if (!(waiters_.empty() && try_grant_locked(grant))) {
      auto waiter = std::make_shared<Waiter>();
      waiters_.push_back(waiter);
      while (!waiter->grant && !waiter->closed) {
        // The grant is tested again after a time-out because it may have arrived just before the
        // lock was retaken, and ignoring it would lose the slot. A waiter that gives up leaves the
        // queue so that no later grant goes to it.
        if (waiter->cv.wait_until(lock, deadline) == std::cv_status::timeout && !waiter->grant && !waiter->closed) {
          waiters_.remove(waiter);
          return std::unexpected(PoolError{std::string(kPoolTimedOut), std::nullopt});
        }
      }
      if (!waiter->grant) return std::unexpected(PoolError{std::string(kPoolClosed), std::nullopt});
      grant = std::move(*waiter->grant);
    }
  }

  // Outside the lock: checking and opening connections is slow.
  std::unique_ptr<Connection> connection;
  PoolClock::time_point created{};
  if (grant.idle) {
    Idle idle = std::move(*grant.idle);
    const bool usable = !expired(idle, now()) && (!options_.test_before_acquire || ping(*idle.connection));
    if (usable) {
      connection = std::move(idle.connection);
      created = idle.created;
    }
    // An unusable connection is closed here; its slot is ours to reopen.
  }
  // Reached with a permit or with the slot of an unusable idle connection; either way size_
  // already counts the one opened here.
  if (!connection) {
    auto opened = connector_();
    if (!opened) {
      // A failed opening must give up its slot; the first waiter, if there is one, then gets a
      // permit and tries for itself.
      std::lock_guard lock(mutex_);
      pass_slot_locked();
      return std::unexpected(PoolError::from(opened.error()));
    }
    connection = std::move(*opened);
    created = now();
  }

  const auto waited = PoolClock::now() - started;
  if (waited >= options_.slow_acquire_warning) {
    common::log::warn(kTarget, "acquired connection, but time to acquire exceeded slow threshold ({} ms)",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  return PooledConnection(shared_from_this(), std::move(connection), created);
}

void ConnectionPool::release(std::unique_ptr<Connection> connection, PoolClock::time_point created,
                             bool discard) noexcept {
  // A loan must never carry an open transaction into the next user's hands.
  if (connection->in_transaction() && !connection->execute("ROLLBACK")) discard = true;

  std::unique_lock lock(mutex_);
  Idle idle{std::move(connection), created, now()};
  if (closed_ || discard || (options_.max_lifetime && idle.idle_since - created >= *options_.max_lifetime)) {
    pass_slot_locked();
    lock.unlock();
    return;  // `idle` closes the connection outside the lock
  }
  if (!waiters_.empty()) {
    auto waiter = waiters_.front();
    waiters_.pop_front();
    // The connection goes straight to the waiter without passing through idle_, so a newcomer
    // cannot take it first.
    waiter->grant = Grant{std::move(idle), false};
    waiter->cv.notify_one();
    return;
  }
  idle_.push_back(std::move(idle));
  reaper_cv_.notify_all();
}

void ConnectionPool::close() {
  std::vector<Idle> idle;
  {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      closed_ = true;
      for (auto& waiter : waiters_) {
        waiter->closed = true;
        waiter->cv.notify_one();
      }
      waiters_.clear();
      idle.swap(idle_);
      size_ -= idle.size();
    }
  }
  idle.clear();  // closes them
  reaper_cv_.notify_all();
  std::unique_lock lock(mutex_);
  // A repeated call skips the block above but still waits here. Each loan that comes back finds
  // closed_ set and lowers size_.
  drained_.wait(lock, [this] { return size_ == 0; });
}

bool ConnectionPool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ConnectionPool::reap_expired() {
  // Declared outside the locked scope, so the expired connections are closed after mutex_ is
  // released.
  std::vector<Idle> gone;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    auto keep = std::partition(idle_.begin(), idle_.end(), [&](const Idle& idle) { return !expired(idle, at); });
    for (auto it = keep; it != idle_.end(); ++it) gone.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
    size_ -= gone.size();
    if (size_ == 0) drained_.notify_all();
  }
}

void ConnectionPool::reaper_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Sleep until the earliest idle connection expires, or until woken.
    std::optional<PoolClock::time_point> next;
    for (const Idle& idle : idle_) {
      auto due = PoolClock::time_point::max();
      // The earlier limit counts: with 1800 s of lifetime and 600 s of idle time, a connection
      // opened at 0 and returned at 1500 is due at 1800, not 2100.
      if (options_.max_lifetime) due = std::min(due, idle.created + *options_.max_lifetime);
      if (options_.idle_timeout) due = std::min(due, idle.idle_since + *options_.idle_timeout);
      if (!next || due < *next) next = due;
    }
    if (!next) {
      reaper_cv_.wait(lock, stop, [this] { return !idle_.empty() || closed_; });
      if (closed_) return;
      continue;
    }
    const auto remaining = *next - now();
    if (remaining > PoolClock::duration::zero()) {
      const auto nap = std::min<PoolClock::duration>(remaining, options_.reaper_max_sleep);
      // The constant false predicate means a notification does not end the nap, only the elapsed
      // time or a stop request. With 600 s remaining and a maximum sleep of 60 s, the loop looks
      // again after 60 s.
      reaper_cv_.wait_for(lock, stop, nap, [] { return false; });
      if (closed_) return;
      continue;
    }
    // reap_expired locks mutex_ itself, and the mutex is not recursive.
    lock.unlock();
    reap_expired();
    lock.lock();
  }
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace app_lib::database

