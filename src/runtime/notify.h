#pragma once
// Wake-up signal with one stored permit.
//
// notify_one() wakes the longest-waiting task; with nobody waiting it
// stores a permit (at most one: repeated calls do not add up), which the
// next notified() consumes at once. notify_waiters() wakes everyone waiting
// now and stores nothing. A waiter cancelled just after being woken by
// notify_one() passes the wake-up on. Destroying the Notify ends pending
// waits with operation_aborted.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace app_lib::runtime {

namespace detail {
struct NotifyCore;
}

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  void notify_waiters();
  boost::asio::awaitable<void> notified();

  // Tasks currently waiting.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace app_lib::runtime
