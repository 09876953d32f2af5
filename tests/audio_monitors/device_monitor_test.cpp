// The device change monitor against a scripted device list, a scripted
// change listener and a clock stepped by hand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/monitors/device_monitor.h"
#include "audio_monitors/manual_clock.h"
#include "common/log_capture.h"
#include "runtime/runtime.h"

namespace {

namespace dm = app_lib::audio::device_monitor;
namespace log = app_lib::common::log;
using app_lib::audio::devices::AudioDevice;
using app_lib::audio::devices::DeviceType;
using monitors_test::kPatience;
using monitors_test::ManualClock;
using monitors_test::MonotonicClock;
using namespace std::chrono_literals;

// Log target under which the tests look up the monitor's messages; a message logged under another
// target would not be found by these checks.
constexpr std::string_view kTarget = "app_lib::audio::device_monitor";

// The system's device list as the test sets it, and how often it was read.
// A test may hold the listing (the check blocks until released).
class ScriptedDevices {
 public:
  // The returned callable keeps a raw pointer to this object, so the object must outlive the
  // monitor that holds the lister. The script is read only after a hold is released, so a set() or
  // set_failing() made while a listing is blocked already shapes that listing's answer.
  dm::DeviceLister lister() {
    return [this]() -> std::expected<std::vector<AudioDevice>, std::string> {
      std::unique_lock lock(mutex_);
      // Counted before the hold, while calls_ is counted after it. A listing that is blocked
      // therefore shows as entered_ 1 and calls_ 0, which lets a test know that a check is under
      // way but not finished.
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      ++calls_;
      cv_.notify_all();
      if (fail_) return std::unexpected(std::string("server gone"));
      std::vector<AudioDevice> out;
      // Each name comes back as an input device, "Speakers" included. Tests that track an output
      // still expect it to be found, so they rely on the monitor matching by name and not by type.
      for (const std::string& name : names_) out.push_back(AudioDevice{name, DeviceType::Input});
      return out;
    };
  }
  void set(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
  }
  void set_failing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  // Releasing needs the notification, since a blocked listing looks at held_ again only when
  // woken.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Gives false when kPatience runs out first, so a monitor that never checks fails the test
  // instead of hanging it. The count is cumulative from construction, not from the call.
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  bool fail_ = false;
  bool held_ = false;
  int calls_ = 0;
  int entered_ = 0;
};

// A change listener the test fires by hand.
class ScriptedListener {
 public:
  // With succeed false the callable returns its error before storing anything, so wake_ stays
  // empty and removed_ stays 0. Otherwise it keeps the wake function until the returned
  // Subscription runs its removal callback, which uses this object and so must not run after its
  // destruction.
  dm::ChangeListener listener(bool succeed = true) {
    return [this, succeed](std::function<void()> wake) -> std::expected<app_lib::audio::host::Subscription, std::string> {
      if (!succeed) return std::unexpected(std::string("no audio server"));
      std::lock_guard lock(mutex_);
      wake_ = std::move(wake);
      return app_lib::audio::host::Subscription([this] {
        std::lock_guard inner(mutex_);
        wake_ = nullptr;
        ++removed_;
      });
    };
  }
  void fire() {
    // The wake function is copied under the lock and called after it is released. The mutex is not
    // recursive, so a wake that led to the removal callback on this thread would deadlock if the
    // lock were still held.
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      wake = wake_;
    }
    // A fatal assertion leaves only fire(), not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(wake) << "no listener registered";
    wake();
  }
  bool registered() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(wake_);
  }
  int removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }

 private:
  std::mutex mutex_;
  std::function<void()> wake_;
  int removed_ = 0;
};

// Wires one monitor to the scripted parts and its own runtime. The scripted parts hand out
// callables bound to their addresses, and members are destroyed in reverse order of declaration,
// so devices, listener, clock and runtime must stay declared before monitor and receiver.
struct Fixture {
  explicit Fixture(bool listener_works = true, std::uint64_t seed = 1) {
    monitor.emplace(dm::MonitorOptions{devices.lister(), listener.listener(listener_works), clock, seed,
                                       runtime.handle()});
    receiver.emplace(*monitor->take_receiver());
  }
  ~Fixture() {
    // The stop has to finish while the runtime and the scripted parts still exist. It also runs
    // for monitors that never started or that the test has already stopped, so stop() must accept
    // both.
    runtime.block_on(monitor->stop());
    monitor.reset();
  }

  dm::AudioDevicePtr mic(std::string name) {
    return std::make_shared<AudioDevice>(AudioDevice{std::move(name), DeviceType::Input});
  }
  dm::AudioDevicePtr output(std::string name) {
    return std::make_shared<AudioDevice>(AudioDevice{std::move(name), DeviceType::Output});
  }

  // Lets the interval run out and waits until the task has checked and gone
  // back to sleep; answers the interval it sleeps for now.
  MonotonicClock::duration tick() {
    // The clock reports the deadline of a sleep, and any deadline lies after the default time
    // point, so this waits for whatever sleep comes first. Say now is T and the deadline T+2s: the
    // clock moves 2s, the task checks and sleeps until T+7s, and the result is 5s.
    const auto before = clock->wait_for_sleeper_after(MonotonicClock::time_point{});
    clock->advance(before - clock->now());
    // Waiting for a deadline later than the old one is what proves the check is over. After that
    // its events are queued and drain() can read them without a race.
    const auto next = clock->wait_for_sleeper_after(before);
    EXPECT_GT(next, before) << "the task never went back to sleep";
    return next - clock->now();
  }

  // Takes only what is queued at this moment and does not wait, so call it after tick() or another
  // wait that shows the check has finished.
  std::vector<dm::DeviceEvent> drain() {
    std::vector<dm::DeviceEvent> out;
    while (auto event = receiver->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  ScriptedDevices devices;
  ScriptedListener listener;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  app_lib::runtime::Runtime runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  std::optional<dm::AudioDeviceMonitor> monitor;
  std::optional<app_lib::runtime::Receiver<dm::DeviceEvent>> receiver;
};

TEST(DeviceMonitor, RefusesToStartWithoutDevices) {
  Fixture f;
  auto started = f.monitor->start_monitoring(nullptr, nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No devices to monitor");
  EXPECT_FALSE(f.listener.registered());
}

TEST(DeviceMonitor, SecondStartOnlyWarns) {
  log::CaptureSink logs(log::Level::debug);
  Fixture f;
  f.devices.set({"USB Mic"});
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  // The second start returns success but changes nothing: the log checks below show that 'Other'
  // is never taken up.
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("Other"), nullptr));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Device monitor already running"));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "🔍 Monitoring microphone: 'USB Mic' (Bluetooth: false)"));
  EXPECT_FALSE(logs.contains(log::Level::info, kTarget, "🔍 Monitoring microphone: 'Other' (Bluetooth: false)"));
}

TEST(DeviceMonitor, ShortAbsenceGivesOnlyAReconnect) {
  log::CaptureSink logs(log::Level::debug);
  Fixture f;
  f.devices.set({"USB Mic", "Speakers"});
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  f.tick();
  f.devices.set({"Speakers"});
  f.tick();
  f.devices.set({"USB Mic", "Speakers"});
  f.tick();
  // The first listing counts as a change too, which gives one DeviceListChanged for each of the
  // three ticks. The microphone is missing for one check only, below the threshold of 2, so no
  // DeviceDisconnected comes before the reconnect.
  EXPECT_EQ(f.drain(), (std::vector<dm::DeviceEvent>{dm::DeviceListChanged{}, dm::DeviceListChanged{},
                                                       dm::DeviceListChanged{},
                                                       dm::DeviceReconnected{"USB Mic", dm::DeviceMonitorType::Microphone}}));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "✅ Device 'USB Mic' reconnected after 1 missing checks"));
}

TEST(DeviceMonitor, LastingAbsenceIsReportedAtEveryMultipleOfTheThreshold) {
  struct Case {
    std::string name;
    std::vector<int> reported_at;
  };
  // A plain name is reported after 2 missing checks and again every 2, so eight checks give 2, 4,
  // 6, 8. Names that suggest a wireless device have a threshold of 3, giving 3 and 6, as 9 lies
  // beyond the loop. The upper-case entry covers matching that ignores case.
  for (const Case& c : {Case{"USB Mic", {2, 4, 6, 8}}, Case{"AirPods Pro", {3, 6}}, Case{"My Wireless Mic", {3, 6}},
                        Case{"BLUETOOTH headset", {3, 6}}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.devices.set({"Speakers"});
    ASSERT_TRUE(f.monitor->start_monitoring(f.mic(c.name), nullptr));
    std::vector<int> reported;
    for (int check = 1; check <= 8; ++check) {
      f.tick();
      for (const dm::DeviceEvent& event : f.drain()) {
        if (const auto* gone = std::get_if<dm::DeviceDisconnected>(&event)) {
          EXPECT_EQ(gone->device_name, c.name);
          reported.push_back(check);
        }
      }
    }
    EXPECT_EQ(reported, c.reported_at);
  }
}

TEST(DeviceMonitor, IntervalFollowsWhetherSomethingIsMissing) {
  log::CaptureSink logs(log::Level::debug);
  Fixture f;
  f.devices.set({"USB Mic", "Speakers"});
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), f.output("Speakers")));
  // The first sleep is 2s, before anything has been checked. It becomes 5s once a check finds both
  // devices, falls back to 2s as soon as one is missing, and returns to 5s when it is back.
  EXPECT_EQ(f.clock->wait_for_sleeper_after({}) - f.clock->now(), 2s);
  EXPECT_EQ(f.tick(), 5s);
  f.devices.set({"USB Mic"});
  EXPECT_EQ(f.tick(), 2s);
  EXPECT_EQ(f.tick(), 2s);
  f.devices.set({"USB Mic", "Speakers"});
  EXPECT_EQ(f.tick(), 5s);
  EXPECT_TRUE(logs.contains(log::Level::debug, kTarget, "Adjusting monitor interval to 5s"));
  EXPECT_TRUE(logs.contains(log::Level::debug, kTarget, "Adjusting monitor interval to 2s"));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "❌ Device 'Speakers' (SystemAudio) disconnected!"));
}

TEST(DeviceMonitor, NamesAreComparedExactly) {
  Fixture f;
  f.devices.set({"usb mic"});
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  f.tick();
  f.tick();
  // "usb mic" does not stand in for "USB Mic", so the device is missing at both checks and
  // reported at the second. The list itself is the same both times, hence a single
  // DeviceListChanged.
  EXPECT_EQ(f.drain(), (std::vector<dm::DeviceEvent>{dm::DeviceListChanged{},
                                                       dm::DeviceDisconnected{"USB Mic", dm::DeviceMonitorType::Microphone}}));
}

TEST(DeviceMonitor, MicrophoneSwapReplacesOnlyTheMicrophoneEntry) {
  log::CaptureSink logs(log::Level::debug);
  Fixture f;
  f.devices.set({"USB Mic", "Speakers"});
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), f.output("Speakers")));
  f.tick();
  f.devices.set({"Speakers"});  // the old microphone went away: the session swapped to another
  f.tick();                     // USB Mic missing once
  // The call only queues the swap; the task takes it up by its next check. The nullopt leaves the
  // system audio entry as it is.
  f.monitor->notify_mic_swapped("Headset", std::nullopt);
  // Throws away the list changes of the first two ticks, so the final comparison sees only what
  // follows the swap.
  f.drain();
  f.tick();  // the swap applies: Headset tracked from 0 and absent once; Speakers untouched
  f.tick();
  // Headset is missing at both later checks and reaches the threshold of 2. The list stays
  // {"Speakers"}, so no DeviceListChanged appears, and an event for USB Mic would mean the old
  // entry was still tracked.
  EXPECT_EQ(f.drain(), (std::vector<dm::DeviceEvent>{dm::DeviceDisconnected{"Headset", dm::DeviceMonitorType::Microphone}}));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "[DEVICE_MONITOR] Updated tracked mic: 'USB Mic' → 'Headset' (hot-swap)"));
  for (const auto& message : logs.messages(kTarget)) EXPECT_FALSE(message.contains("Updated tracked system audio"));
}

TEST(DeviceMonitor, StopBeforeTheFirstCheckListsNothing) {
  log::CaptureSink logs;
  Fixture f;
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  // Makes sure the task is running and asleep before the stop. The clock is never advanced, so the
  // interval cannot run out and the listing count must stay 0.
  f.clock->wait_for_sleeper_after({});
  f.runtime.block_on(f.monitor->stop());
  EXPECT_EQ(f.devices.calls(), 0);
  EXPECT_EQ(f.listener.removed(), 1);
  // The caller's lines and the task's lines, each in their own order (the
  // task may register its subscription before the caller logs the start).
  std::vector<std::string> caller;
  std::vector<std::string> task;
  for (const std::string& message : logs.messages(kTarget)) {
    const bool from_task = message.contains("subscription") || message.contains("received");
    (from_task ? task : caller).push_back(message);
  }
  EXPECT_EQ(caller, (std::vector<std::string>{"🔍 Monitoring microphone: 'USB Mic' (Bluetooth: false)",
                                              "✅ Device monitor started", "Stopping device monitor",
                                              "Device monitor stopped"}));
  EXPECT_EQ(task, (std::vector<std::string>{
                      "Registered the sound server device-change subscription", "Device monitor received stop signal",
                      "Sound server device-change subscription removed"}));
}

TEST(DeviceMonitor, ChangeNoticeChecksAtOnce) {
  Fixture f;
  f.devices.set({"USB Mic"});
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  // With the clock still at T this deadline is T+2s. The check finds the microphone and sleeps
  // until T+5s, which is later, so the second wait can tell the new sleep from the old one.
  const auto asleep = f.clock->wait_for_sleeper_after({});
  f.listener.fire();
  f.devices.wait_entered(1);
  // The check ran without any time passing; the fresh interval starts now.
  EXPECT_EQ(f.clock->wait_for_sleeper_after(asleep) - f.clock->now(), 5s);
  EXPECT_EQ(f.devices.calls(), 1);
}

TEST(DeviceMonitor, ChangeDuringACheckGivesOneMoreCheck) {
  Fixture f;
  f.devices.set({"USB Mic"});
  f.devices.hold(true);
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  const auto first = f.clock->wait_for_sleeper_after({});
  f.listener.fire();
  ASSERT_TRUE(f.devices.wait_entered(1));
  f.listener.fire();  // remembered while the task is busy
  f.listener.fire();  // a second one adds nothing
  f.devices.hold(false);
  ASSERT_TRUE(f.devices.wait_entered(2));
  EXPECT_EQ(f.clock->wait_for_sleeper_after(first) - f.clock->now(), 5s);
  // One check for the first notice and one for the two that arrived while it was blocked; had each
  // notice been queued separately, there would be a third.
  EXPECT_EQ(f.devices.calls(), 2);
}

TEST(DeviceMonitor, FailedListingSkipsTheCheck) {
  log::CaptureSink logs;
  Fixture f;
  f.devices.set_failing(true);
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  // Were a failed listing treated as an empty one, the microphone would be missing twice here and
  // reported. Instead no event comes out and the interval stays at 2s.
  EXPECT_EQ(f.tick(), 2s);
  EXPECT_EQ(f.tick(), 2s);
  EXPECT_TRUE(f.drain().empty());
  EXPECT_TRUE(logs.contains(log::Level::error, kTarget, "Failed to list audio devices: server gone"));
}

TEST(DeviceMonitor, WithoutListenerItPollsAndRemovesNothing) {
  log::CaptureSink logs;
  {
    Fixture f(/*listener_works=*/false);
    f.devices.set({"USB Mic"});
    ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
    EXPECT_EQ(f.tick(), 5s);
    EXPECT_EQ(f.devices.calls(), 1);
  }
  EXPECT_TRUE(logs.contains(log::Level::error, kTarget, "Failed to subscribe to sound server device changes: no audio server"));
  for (const auto& message : logs.messages(kTarget)) EXPECT_FALSE(message.contains("listener removed"));
}

TEST(DeviceMonitor, RestartTracksAfreshOnTheSameChannel) {
  Fixture f;
  f.devices.set({"Speakers"});
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  f.tick();
  f.runtime.block_on(f.monitor->stop());
  // The clock still gives the deadline of the finished run. With the start at T, the tick moved
  // the clock to T+2s and the missing microphone set the next deadline to T+4s.
  const auto last_sleep = f.clock->wait_for_sleeper_after({});
  // Moves now to T+3s, so the new run sleeps until T+5s. Without this step its deadline would be
  // T+4s again, and the wait below could not tell it from the old one.
  f.clock->advance(1s);  // the new run's first deadline lies beyond the old run's last
  ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
  f.clock->wait_for_sleeper_after(last_sleep);
  f.tick();  // count restarts at 1: no report yet
  f.tick();
  // The first DeviceListChanged is from the run before the stop. The new run reports the unchanged
  // list once more as its first listing, and the disconnect only at its own second missing check.
  // All three arrive through the receiver taken at the start.
  EXPECT_EQ(f.drain(), (std::vector<dm::DeviceEvent>{dm::DeviceListChanged{}, dm::DeviceListChanged{},
                                                       dm::DeviceDisconnected{"USB Mic", dm::DeviceMonitorType::Microphone}}));
}

// With a stop and a change notice both waiting, either may win.
TEST(DeviceMonitor, StopAndChangeNoticeRaceFairly) {
  int change_first = 0;
  int stop_first = 0;
  // The seed goes to the monitor and is the only thing that differs between rounds. Both outcomes
  // must turn up somewhere in the 16 rounds, not in a set proportion.
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    Fixture f(true, seed);
    f.devices.set({"USB Mic"});
    f.devices.hold(true);
    ASSERT_TRUE(f.monitor->start_monitoring(f.mic("USB Mic"), nullptr));
    f.clock->wait_for_sleeper_after({});
    f.listener.fire();
    ASSERT_TRUE(f.devices.wait_entered(1));
    // The first notice started the check that is now blocked; this one stays pending, so that it
    // competes with the stop once the check ends.
    f.listener.fire();
    // A new sink each round, since the "Stopping device monitor" line of an earlier round would
    // end the wait below too soon.
    log::CaptureSink logs;
    auto stopping = f.runtime.spawn(f.monitor->stop());
    // stop() signals right after its first log line; the short pause only
    // makes sure it got that far before the check ends.
    for (int i = 0; i < 6000 && !logs.contains(log::Level::info, kTarget, "Stopping device monitor"); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);
    // Only now can the task go on, with the notice and the stop both waiting. If the notice wins,
    // a second listing runs before the stop and calls() is 2; if the stop wins, it remains 1.
    f.devices.hold(false);
    f.runtime.block_on(stopping.finished());
    (f.devices.calls() == 2 ? change_first : stop_first) += 1;
  }
  EXPECT_GT(change_first, 0);
  EXPECT_GT(stop_first, 0);
}

}  // namespace
