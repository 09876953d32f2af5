/*
 * A mutex for coroutines whose flag and queue of waiters live in a shared core, which guards and
 * waiting coroutines keep alive. A free lock is taken at once; otherwise the coroutine queues, and
 * release wakes the first waiter with the flag still set, so a newcomer cannot slip in between.
 */
#include "runtime/async_mutex.h"

#include "runtime/detail/wait.h"

#include <utility>

namespace app_lib::runtime {

namespace detail {

struct MutexCore : WaitCore {
  bool locked = false;  // stays set while the lock passes from holder to waiter
  WaitQueue waiters;
};

namespace {
void release(MutexCore& core) {
  std::unique_lock lock(core.mutex);
  if (auto next = core.waiters.pop_front()) {
    // Dropped before wake, so that resumed code can take the core's mutex again.
    lock.unlock();
    wake(std::move(next));
    return;
  }
  core.locked = false;
}
}  // namespace

}  // namespace detail

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  // Without this test, self-assignment would release the held lock.
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() noexcept {
  // Moving core_ out leaves it null, so a second unlock or the destructor does nothing.
  if (auto core = std::move(core_)) detail::release(*core);
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<MutexGuard> AsyncMutex::lock() { return lock_core(core_); }

boost::asio::awaitable<MutexGuard> AsyncMutex::lock_core(std::shared_ptr<detail::MutexCore> core) {
  // Unlocked implies nobody waits: a release with waiters hands over instead.
  if (auto guard = [&]() -> std::optional<MutexGuard> {
        std::lock_guard lock(core->mutex);
        if (core->locked) return std::nullopt;
        core->locked = true;
        return MutexGuard(core);
      }()) {
    co_return std::move(*guard);
  }
  detail::MutexCore* raw = core.get();
  co_await detail::wait(
      core,
      [raw](const detail::WaitNodePtr& node) {
        // The holder may have released since the first attempt; queueing then would leave nobody
        // to wake this waiter.
        if (!raw->locked) {
          raw->locked = true;
          return false;
        }
        raw->waiters.push_back(node);
        return true;
      },
      [core] { detail::release(*core); });
  // The flag is already set on both paths, so the guard only adopts the lock.
  co_return MutexGuard(core);
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return MutexGuard(core_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(core_->mutex);
  return core_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

}  // namespace app_lib::runtime
