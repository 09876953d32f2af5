/*
 * Provides the real-time MonitorClock as one shared instance, and the relative sleep that the
 * interface builds from its own now() and sleep_until_blocking().
 */
#include "audio/monitors/monitor_clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace app_lib::audio::monitors {

void MonitorClock::sleep_for(MonotonicClock::duration duration) {
  // The deadline is computed once, so a wait that returns early is repeated for the remainder
  // only. A zero or negative duration never enters the loop.
  const auto deadline = now() + duration;
  while (now() < deadline) sleep_until_blocking(deadline);
}

namespace {

class SteadyMonitorClock final : public MonitorClock {
 public:
  MonotonicClock::time_point now() const override { return MonotonicClock::now(); }

  boost::asio::awaitable<void> sleep_until(MonotonicClock::time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  void sleep_until_blocking(MonotonicClock::time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

std::shared_ptr<MonitorClock> system_monitor_clock() {
  // Built on the first call; later callers share the same instance.
  static const std::shared_ptr<MonitorClock> clock = std::make_shared<SteadyMonitorClock>();
  return clock;
}

}  // namespace app_lib::audio::monitors
