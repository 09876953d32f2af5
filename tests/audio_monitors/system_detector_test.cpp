// The system-audio activity detector and its commands on the simulated
// host, with the debounce clock stepped by hand.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/host/sim_host.h"
#include "audio/monitors/system_audio_commands.h"
#include "audio/monitors/system_detector.h"
#include "audio_monitors/manual_clock.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "runtime/runtime.h"
#include "state.h"

namespace {

namespace sd = app_lib::audio::system_detector;
namespace cmd = app_lib::audio::system_audio_commands;
namespace host = app_lib::audio::host;
namespace log = app_lib::common::log;
using monitors_test::kPatience;
using monitors_test::ManualClock;
using namespace std::chrono_literals;

// Drives the detector through its start, stop and status commands against a simulated host and
// compares the events a front end would receive. Fixture owns the host, the clock, the runtime,
// the detector slot and the recorder; a test calls start(), then alternates moving the clock with
// changing the simulated output. Each change is flushed through the host's listeners before the
// test looks at the recorder, so an empty list means the change was refused or ignored, not merely
// late. The acceptance rule and the application list are also tested directly, without a running
// detector.
constexpr std::string_view kTarget = "app_lib::audio::system_detector";

// The events as the front end would receive them: "name payload".
class Events {
 public:
  // The returned function keeps a raw pointer to this recorder, so the recorder must outlive
  // whatever still holds the sender.
  cmd::EventSender sender() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(event) + " " + app_lib::common::dump_compact(payload));
      cv_.notify_all();
    };
  }
  // Returns everything recorded since construction, not just the new events, and does so on a
  // timeout too. A missing event therefore shows up as a short list in the caller's comparison,
  // and a surplus one as a long list.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kPatience, [&] { return events_.size() >= count; });
    return events_;
  }
  // Takes a snapshot without waiting. It can only prove that nothing happened once the host's
  // events have been flushed.
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

host::SimDevice output(std::string name, bool running) {
  host::SimDevice device;
  device.name = std::move(name);
  device.input = false;
  device.output = true;
  device.running = running;
  return device;
}

// Starts with Speakers as the default output, playing or silent as the test asks, and Headphones
// always silent.
struct Fixture {
  explicit Fixture(bool playing_at_start)
      : sim(host::SimHost::create({.devices = {output("Speakers", playing_at_start), output("Headphones", false)},
                                   .default_output = "Speakers"})) {
    // Music is attached to Speakers, which is why a start announced while Speakers is the default
    // carries ["Music"]. The id is looked up from the host, so the host has to exist first.
    sim->set_playback_clients({{"Music", std::nullopt, speakers_id(), false}});
  }
  // Stops the detector before any member is destroyed, since its sender points into events, the
  // first member to go. The result is dropped because a test may have stopped it already, which is
  // an error.
  ~Fixture() { (void)cmd::stop_system_audio_monitoring(slot); }

  // Needs a default output to be set, as the device is dereferenced unchecked.
  std::string speakers_id() { return sim->default_output_device()->id(); }

  void start() {
    // Without this, a second start in the same test would match the success line of the first one
    // and return too early.
    logs.clear();
    ASSERT_TRUE(cmd::start_system_audio_monitoring(slot, events.sender(),
                                                   sd::DetectorEnvironment{sim, clock, runtime.handle()}));
    // Ready once the device listener is in place.
    for (int i = 0; i < 6000 && !logs.contains(log::Level::info, kTarget, "adding_device_listener_success"); ++i) {
      // Waits in real time, at most 6000 x 5 ms = 30 s; the manual clock stays put, so the
      // debounce interval has not begun to run down when start() returns.
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(logs.contains(log::Level::info, kTarget, "adding_device_listener_success"));
  }

  // Changes the simulated output and waits until the listeners have seen it.
  void set_running(std::string_view name, bool running) {
    sim->set_output_running(name, running);
    sim->flush_events();
  }
  void set_default(std::string name) {
    sim->set_default_output(std::move(name));
    sim->flush_events();
  }

  log::CaptureSink logs{log::Level::info};
  std::shared_ptr<host::SimHost> sim;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  app_lib::runtime::Runtime runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  app_lib::SystemAudioDetectorSlot slot;
  Events events;
};

TEST(SystemAudioDetector, AcceptanceRule) {
  const auto t0 = monitors_test::MonotonicClock::time_point{} + 10s;
  // Last accepted change at t0, a 500 ms interval, and currently inactive.
  sd::ListenerState state{t0, 500ms, false};
  EXPECT_FALSE(state.accept(true, t0 + 499ms)) << "too soon";
  // The limit is inclusive: exactly 500 ms is enough. The interval now counts from t0 + 500 ms.
  EXPECT_TRUE(state.accept(true, t0 + 500ms));
  EXPECT_FALSE(state.accept(true, t0 + 2s)) << "no change";
  EXPECT_FALSE(state.accept(false, t0 + 999ms)) << "too soon after the last accepted change";
  EXPECT_TRUE(state.audio_active) << "a rejected reading changes nothing";
  // 500 ms after the change accepted at t0 + 500 ms. Had the refused reading at t0 + 2s moved the
  // interval, this one would be refused as well.
  EXPECT_TRUE(state.accept(false, t0 + 1000ms));
  EXPECT_FALSE(state.audio_active);
}

TEST(SystemAudioDetector, CommandsTrackTheSlot) {
  Fixture f(false);
  EXPECT_EQ(cmd::get_system_audio_monitoring_status(f.slot), nlohmann::ordered_json(false));
  auto stopped = cmd::stop_system_audio_monitoring(f.slot);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "System audio monitoring is not active");
  f.start();
  EXPECT_EQ(cmd::get_system_audio_monitoring_status(f.slot), nlohmann::ordered_json(true));
  // The refused second start must leave the running detector in the slot, as the stop below still
  // succeeds.
  auto again = cmd::start_system_audio_monitoring(f.slot, f.events.sender(), sd::DetectorEnvironment{f.sim, f.clock, f.runtime.handle()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "System audio monitoring is already active");
  EXPECT_EQ(cmd::stop_system_audio_monitoring(f.slot), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(cmd::get_system_audio_monitoring_status(f.slot), nlohmann::ordered_json(false));
}

TEST(SystemAudioDetector, AlreadyPlayingAtStartIsNotAnnounced) {
  Fixture f(true);
  f.start();
  f.set_running("Speakers", true);  // a notice with no change
  f.clock->advance(499ms);
  f.set_running("Speakers", false);  // too soon after the thread started
  EXPECT_TRUE(f.events.now().empty());
  f.clock->advance(1ms);
  // Speakers is silent already; setting it again gives the listener a fresh reading, now at 499 +
  // 1 = 500 ms, the first moment a change is accepted.
  f.set_running("Speakers", false);
  EXPECT_EQ(f.events.now(), std::vector<std::string>{"system-audio-stopped null"});
  EXPECT_TRUE(f.logs.contains(log::Level::info, kTarget, "detected=SystemAudioStopped"));
  EXPECT_TRUE(f.logs.contains(log::Level::info, "app_lib::audio::system_audio_commands", "System audio stopped"));
}

TEST(SystemAudioDetector, QuickStopAfterAStartIsRejected) {
  Fixture f(false);
  f.start();
  f.clock->advance(500ms);
  f.set_running("Speakers", true);
  EXPECT_EQ(f.events.wait_for(1), std::vector<std::string>{R"(system-audio-started ["Music"])"});
  f.clock->advance(200ms);
  f.set_running("Speakers", false);
  f.clock->advance(400ms);
  // Only 400 ms after the refused stop, so this passes only because a refusal does not restart the
  // interval.
  f.set_running("Speakers", false);  // 600 ms after the start: now it counts
  EXPECT_EQ(f.events.wait_for(2),
            (std::vector<std::string>{R"(system-audio-started ["Music"])", "system-audio-stopped null"}));
  EXPECT_TRUE(f.logs.contains(log::Level::info, kTarget, R"(detect_system_audio_listener: ["Music"])"));
  EXPECT_TRUE(f.logs.contains(log::Level::info, "app_lib::audio::system_audio_commands",
                              R"(System audio started by apps: ["Music"])"));
}

TEST(SystemAudioDetector, SwitchingTheDefaultOutput) {
  Fixture f(true);
  f.start();
  f.clock->advance(500ms);
  f.set_default("Headphones");  // playing -> silent: inactive, but nothing is announced
  EXPECT_TRUE(f.events.now().empty());
  // No time has passed since the accepted switch, so the start is refused, and the stop then
  // matches the inactive state.
  f.set_running("Headphones", true);
  f.set_running("Headphones", false);
  f.clock->advance(100ms);
  f.set_default("Speakers");  // too soon after the switch
  EXPECT_TRUE(f.events.now().empty());
  // The refused switch did change the host's default, so it is put back to make the next switch a
  // real one from a silent output to a playing one.
  f.set_default("Headphones");
  f.clock->advance(400ms);
  f.set_default("Speakers");  // silent -> playing, 500 ms after the accepted switch
  EXPECT_EQ(f.events.wait_for(1), std::vector<std::string>{R"(system-audio-started ["Music"])"});
  EXPECT_TRUE(f.logs.contains(log::Level::info, kTarget, R"(detect_system_listener: ["Music"])"));
}

TEST(SystemAudioDetector, NothingArrivesAfterStop) {
  Fixture f(false);
  f.start();
  EXPECT_EQ(cmd::stop_system_audio_monitoring(f.slot), nlohmann::ordered_json(nullptr));
  // Well past the 500 ms interval, so the silence below comes from the stop and not from the
  // debounce.
  f.clock->advance(1s);
  f.set_running("Speakers", true);
  f.set_default("Headphones");
  EXPECT_TRUE(f.events.now().empty());
  // A second start has one listener again, not two.
  f.start();
  f.clock->advance(1s);
  // Speakers was left running while the detector was stopped, so this switch goes from silent
  // Headphones to a playing output.
  f.set_default("Speakers");
  EXPECT_EQ(f.events.wait_for(1), std::vector<std::string>{R"(system-audio-started ["Music"])"});
  f.clock->advance(1s);
  f.set_running("Speakers", false);
  EXPECT_EQ(f.events.wait_for(2),
            (std::vector<std::string>{R"(system-audio-started ["Music"])", "system-audio-stopped null"}));
}

TEST(SystemAudioDetector, ApplicationNames) {
  auto sim = host::SimHost::create({.devices = {output("Speakers", true), output("Headphones", false)},
                                    .default_output = "Speakers"});
  const std::string speakers = sim->default_output_device()->id();
  // Each client is a name, a process id, the output it plays on and whether it is paused.
  sim->set_playback_clients({
      {"Music", 10, speakers, false},
      {std::nullopt, 42, speakers, false},
      {std::nullopt, std::nullopt, speakers, false},
      {"Paused Player", 11, speakers, true},
      {"Elsewhere", 12, "not-the-default", false},
      {"Music", 13, speakers, false},
  });
  // Host order is kept and duplicates stay. An unnamed client falls back to its process id; one
  // with neither is left out, as are paused clients and those on another output.
  EXPECT_EQ(sd::list_system_audio_using_apps(*sim), (std::vector<std::string>{"Music", "Process 42", "Music"}));
  EXPECT_EQ(sd::debug_form(sd::SystemAudioStarted{{"a \"b\""}}), R"(SystemAudioStarted(["a \"b\""]))");
}

TEST(SystemAudioDetector, NoDefaultOutputAtStart) {
  // Built by hand because Fixture needs a default output in its constructor.
  auto sim = host::SimHost::create({.devices = {output("Speakers", false)}});
  log::CaptureSink logs;
  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  auto clock = std::make_shared<ManualClock>();
  app_lib::SystemAudioDetectorSlot slot;
  Events events;
  ASSERT_TRUE(cmd::start_system_audio_monitoring(slot, events.sender(), sd::DetectorEnvironment{sim, clock, runtime.handle()}));
  for (int i = 0; i < 6000 && !logs.contains(log::Level::warn, kTarget, "no_default_output_device_found"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "adding_system_listener_success"));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "no_default_output_device_found"));
  // Until a default output appears, running changes are not followed.
  clock->advance(1s);
  sim->set_output_running("Speakers", true);
  sim->flush_events();
  EXPECT_TRUE(events.now().empty());
  // Speakers is already running, so becoming the default is itself the change to active. No
  // playback clients were set, hence the empty list.
  sim->set_default_output("Speakers");
  sim->flush_events();
  EXPECT_EQ(events.wait_for(1), std::vector<std::string>{"system-audio-started []"});
  // There is no Fixture destructor here, so the stop has to come before events goes out of scope.
  EXPECT_EQ(cmd::stop_system_audio_monitoring(slot), nlohmann::ordered_json(nullptr));
}

}  // namespace
