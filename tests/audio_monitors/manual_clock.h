#pragma once
// A clock the test steps by hand. Sleepers (asynchronous or blocking) wake
// when time is advanced; the test can wait until someone sleeps toward a
// later deadline, which tells it a task has finished its step.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "audio/monitors/monitor_clock.h"
#include "runtime/notify.h"

namespace monitors_test {

using app_lib::audio::monitors::MonotonicClock;
using namespace std::chrono_literals;

inline constexpr auto kPatience = 30s;  // only a hang runs into it

class ManualClock final : public app_lib::audio::monitors::MonitorClock {
 public:
  MonotonicClock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(MonotonicClock::time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) co_return;
      note_sleeper(deadline);
    }
    co_await doorbell_.notified();
  }

  void sleep_until_blocking(MonotonicClock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    if (now_ >= deadline) return;
    note_sleeper(deadline);
    ++blocking_sleepers_;
    cv_.wait(lock, [&] { return now_ >= deadline; });
    --blocking_sleepers_;
  }

  void advance(MonotonicClock::duration step) {
    {
      std::lock_guard lock(mutex_);
      now_ += step;
    }
    cv_.notify_all();
    doorbell_.notify_waiters();
    doorbell_.notify_one();
  }

  // Waits until a sleeper asks for a deadline later than `after`; answers
  // the latest deadline asked for (`after` itself if none came in time).
  MonotonicClock::time_point wait_for_sleeper_after(MonotonicClock::time_point after) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kPatience, [&] { return latest_deadline_ > after; });
    return latest_deadline_;
  }

  // Waits until `count` threads are blocked in sleep_until_blocking.
  bool wait_for_blocking_sleepers(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return blocking_sleepers_ >= count; });
  }

  MonotonicClock::time_point start() const { return start_; }

 private:
  void note_sleeper(MonotonicClock::time_point deadline) {
    if (deadline > latest_deadline_) latest_deadline_ = deadline;
    cv_.notify_all();
  }

  const MonotonicClock::time_point start_ = MonotonicClock::time_point{} + 1000h;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  MonotonicClock::time_point now_ = start_;
  MonotonicClock::time_point latest_deadline_{};
  int blocking_sleepers_ = 0;
  app_lib::runtime::Notify doorbell_;
};

}  // namespace monitors_test
