#pragma once
// The time source of the device monitor, the level meters and the
// system-audio detector: the monotonic clock, asynchronous waits and
// blocking sleeps, behind one interface so that tests step time by hand.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace app_lib::audio::monitors {

using MonotonicClock = std::chrono::steady_clock;

class MonitorClock {
 public:
  virtual ~MonitorClock() = default;

  virtual MonotonicClock::time_point now() const = 0;
  // Completes at `deadline` at the latest, possibly earlier: callers look at
  // now() again. Cancellable.
  virtual boost::asio::awaitable<void> sleep_until(MonotonicClock::time_point deadline) = 0;
  // Blocks the calling thread, with the same early-return rule.
  virtual void sleep_until_blocking(MonotonicClock::time_point deadline) = 0;

  // Blocks until `duration` has passed on this clock.
  void sleep_for(MonotonicClock::duration duration);
};

// The steady clock with real timers.
std::shared_ptr<MonitorClock> system_monitor_clock();

}  // namespace app_lib::audio::monitors
