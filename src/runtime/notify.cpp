/*
 * Keeps a queue of waiters and a single permit under one mutex. notify_one() pops a waiter or else
 * sets the permit, and notified() consumes the permit or parks; wake-ups are made after unlocking.
 */
#include "runtime/notify.h"

#include "runtime/detail/wait.h"

#include <utility>

namespace app_lib::runtime {

namespace detail {

struct NotifyCore : WaitCore {
  bool permit = false;
  WaitQueue waiters;
};

namespace {

void notify_one_on(NotifyCore& core) {
  std::unique_lock lock(core.mutex);
  if (auto node = core.waiters.pop_front()) {
    lock.unlock();
    wake(std::move(node));
    return;
  }
  // A flag, not a count: two calls with nobody waiting let one notified() through at once, and a
  // second one waits.
  core.permit = true;
}

boost::asio::awaitable<void> notified_on(std::shared_ptr<NotifyCore> core) {
  {
    std::lock_guard lock(core->mutex);
    if (core->permit) {
      core->permit = false;
      co_return;
    }
  }
  NotifyCore* raw = core.get();
  co_await wait(
      core,
      [raw](const WaitNodePtr& node) {
        // Checked again because the mutex was free between the first check and parking; a permit
        // stored in that gap would otherwise leave this waiter asleep.
        if (raw->permit) {
          raw->permit = false;
          return false;
        }
        raw->waiters.push_back(node);
        return true;
      },
      [core] { notify_one_on(*core); });
}

}  // namespace
}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::~Notify() {
  std::unique_lock lock(core_->mutex);
  auto parked = core_->waiters.take_all();
  lock.unlock();
  for (auto& node : parked) detail::abort(std::move(node));
}

void Notify::notify_one() { detail::notify_one_on(*core_); }

void Notify::notify_waiters() {
  std::unique_lock lock(core_->mutex);
  auto parked = core_->waiters.take_all();
  lock.unlock();
  for (auto& node : parked) detail::wake(std::move(node));
}

boost::asio::awaitable<void> Notify::notified() { return detail::notified_on(core_); }

std::size_t Notify::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

}  // namespace app_lib::runtime
