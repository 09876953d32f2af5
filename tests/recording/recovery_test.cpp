// The automatic microphone fallback and the route wake, against the
// simulated audio host.
#include <gtest/gtest.h>

#include <thread>

#include "audio/recording/mic_recovery.h"
#include "audio/recording/route_wake.h"
#include "common/log_capture.h"
#include "support.h"

namespace {

namespace rec = app_lib::audio::recording;
namespace host = app_lib::audio::host;
using recording_test::mic_only;
using recording_test::Session;
using recording_test::SimDevice;

// The tests call the fallback directly instead of waiting for a device monitor to notice a loss,
// so each decides when it runs and for which session.
class Recovery : public Session {
 protected:
  // Needs a started session, since the manager is dereferenced as it stands. The shared pointer
  // keeps the state alive after its session has stopped, which the ended-session test depends on.
  std::shared_ptr<app_lib::audio::recording_state::RecordingState> live_state() {
    // Held only while the pointer is copied. In fallback() the argument is evaluated before
    // block_on runs, so the fallback does not start with this mutex held by the test.
    std::lock_guard lock(rec::RECORDING_MANAGER.mutex);
    return rec::RECORDING_MANAGER.manager->state();
  }
  // Blocks until the fallback has finished, so events and counters can be checked right after it
  // returns.
  void fallback(const std::string& lost) {
    app_.runtime().block_on(rec::trigger_mic_fallback_to_default(app_.handle(), lost, live_state()));
  }
};

TEST_F(Recovery, ALostMicrophoneMovesToTheDefaultInput) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  SimDevice spare;
  spare.name = "Spare Mic";
  sim_->add_device(spare);
  // The default has to name another device than the lost one; a default still called "Sim Mic"
  // would count as a failure, as the next test shows.
  sim_->set_default_input("Spare Mic");
  sim_->unplug("Sim Mic");
  // Two failures are one short of the three that end the fallback. Starting from 2 shows both that
  // an attempt is still made and that success sets the count back to 0.
  rec::MIC_FALLBACK_FAILED_ATTEMPTS.store(2);
  fallback("Sim Mic");
  EXPECT_EQ(payloads("mic-device-switched"), std::vector<std::string>{R"({"device_name":"Spare Mic"})"});
  EXPECT_EQ((*call("get_recording_state"))["microphone"], "Spare Mic");
  EXPECT_EQ(sim_->open_stream_count("Spare Mic"), 1u);
  EXPECT_EQ(rec::MIC_FALLBACK_FAILED_ATTEMPTS.load(), 0u);
  // The flag must be down again after a swap, not only after a failed one.
  EXPECT_FALSE(rec::MIC_SWAP_IN_PROGRESS.load());
}

// Four calls give three failures: each of the first three raises the count and sends
// mic-swap-failed, and the fourth finds the count at 3 and adds nothing. The exhausted event comes
// once in all.
TEST_F(Recovery, ThreeCountedFailuresEndTheFallbackForTheSession) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  // The system keeps naming the vanished device as its default input.
  for (int i = 0; i < 4; ++i) fallback("Sim Mic");
  EXPECT_EQ(payloads("mic-swap-failed"),
            std::vector<std::string>(
                3, R"({"error":"System default input still reports disconnected device after retry","device_name":"Sim Mic"})"));
  EXPECT_EQ(payloads("mic-recovery-exhausted"), std::vector<std::string>{R"({"device_name":"Sim Mic"})"});
  EXPECT_EQ(rec::MIC_FALLBACK_FAILED_ATTEMPTS.load(), 3u);
  // The next session starts over.
  ASSERT_TRUE(call("stop_recording", {{"args", {{"save_path", ""}}}}).has_value());
  // Starting a session clears the count, so it goes from 3 to 0 without any successful swap.
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  EXPECT_EQ(rec::MIC_FALLBACK_FAILED_ATTEMPTS.load(), 0u);
}

TEST_F(Recovery, AFallbackForAnEndedSessionDoesNothing) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  // Taken before the stop, so it belongs to the first session while the second one is running when
  // it is used.
  auto old = live_state();
  ASSERT_TRUE(call("stop_recording", {{"args", {{"save_path", ""}}}}).has_value());
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  // "Sim Mic" is still the default input here, so a fallback that went ahead would send
  // mic-swap-failed and raise the count. Both staying empty shows that it left at the session
  // check.
  app_.runtime().block_on(rec::trigger_mic_fallback_to_default(app_.handle(), "Sim Mic", old));
  EXPECT_TRUE(payloads("mic-swap-failed").empty());
  EXPECT_EQ(rec::MIC_FALLBACK_FAILED_ATTEMPTS.load(), 0u);
  // The swap itself does report the mismatch as an error; the fallback above ends quietly, with no
  // event and no count.
  EXPECT_EQ(app_.runtime().block_on(rec::do_mic_swap("Sim Mic", old)).error(),
            "Session changed before hot-swap — aborting");
}

TEST(RouteWake, FindsTheOutputByExactNameAndChecksItsFormat) {
  host::SimConfig config;
  // Listed before the output of the same name, so a search by name alone would meet this input
  // first.
  SimDevice input_only;
  input_only.name = "Desk";
  SimDevice desk;
  desk.name = "Desk";
  desk.input = false;
  desk.output = true;
  SimDevice wide;
  wide.name = "Wide";
  wide.input = false;
  wide.output = true;
  wide.config = {48000, 2, host::SampleFormat::I32};
  config.devices = {input_only, desk, wide};
  config.default_output = "Desk";
  auto sim = host::SimHost::create(config);
  const auto hold = std::chrono::milliseconds(1);
  // The first of the two wakes that play. The next three calls fail on the name or the format and
  // must leave no playback behind.
  EXPECT_TRUE(rec::wake_audio_connection_sync(*sim, "Desk", hold).has_value());
  EXPECT_EQ(rec::wake_audio_connection_sync(*sim, "Nowhere", hold).error(), "Output device 'Nowhere' not found");
  EXPECT_EQ(rec::wake_audio_connection_sync(*sim, "Wide", hold).error(), "Unsupported sample format: I32");
  EXPECT_EQ(rec::wake_audio_connection_for_swap_sync(*sim, "Wide", hold).error(),
            "Unsupported sample format for wake: I32");
  // The swap wake falls back to the default output, and fails without one.
  EXPECT_TRUE(rec::wake_audio_connection_for_swap_sync(*sim, "Nowhere", hold).has_value());
  // Done only after the successful fallback to "Desk", because from here an unknown name has
  // nothing left to fall back to.
  sim->set_default_output(std::nullopt);
  EXPECT_EQ(rec::wake_audio_connection_for_swap_sync(*sim, "Nowhere", hold).error(),
            "No output device available for wake");
  // Both successful wakes have closed their streams by the time they return.
  EXPECT_EQ(sim->open_stream_count("Desk"), 0u);
  // Two wakes played on the output "Desk" (not its recording namesake), in
  // its own format, nothing but silence; the refused formats played nothing.
  const auto played = sim->playbacks();
  ASSERT_EQ(played.size(), 2u);
  for (const host::SimPlayback& p : played) {
    EXPECT_EQ(p.device, "Desk");
    EXPECT_EQ(p.config, (host::StreamConfig{48000, 1, host::SampleFormat::F32}));
    EXPECT_TRUE(p.started);
    EXPECT_EQ(p.nonzero_samples, 0u);
  }
}

TEST(RouteWake, AnOutputLostMidWakeIsLoggedAndTheWakeStillSucceeds) {
  host::SimConfig config;
  SimDevice desk;
  desk.name = "Desk";
  desk.input = false;
  desk.output = true;
  desk.pacing = host::SimPacing::manual;
  config.devices = {desk};
  config.default_output = "Desk";
  auto sim = host::SimHost::create(config);
  app_lib::common::log::CaptureSink logs;
  // One pass for each wake function, on the same host, so the list of playbacks grows from one
  // pass to the next.
  for (const bool swap : {false, true}) {
    // The first pass ended with "Desk" unplugged, so it is plugged in again for the second.
    if (swap) sim->add_device(desk);
    // Waits for this pass's own playback, the first or the second in the list, to have started
    // before pulling the device. The size is tested first, so back() is not called on an empty
    // list. The jthread joins at the end of the pass, so the unplug is over before the device is
    // added again.
    std::jthread unplug([&] {
      while (sim->playbacks().size() < (swap ? 2u : 1u) || !sim->playbacks().back().started) std::this_thread::yield();
      sim->unplug("Desk");
    });
    // Long enough for the unplug to land while the silence plays.
    const auto hold = std::chrono::milliseconds(200);
    auto woken = swap ? rec::wake_audio_connection_for_swap_sync(*sim, "Desk", hold)
                      : rec::wake_audio_connection_sync(*sim, "Desk", hold);
    // Losing the output midway does not turn the result into an error; the log is where it shows.
    EXPECT_TRUE(woken.has_value());
  }
  // The two wakes log different texts, so each check proves that its own pass met the loss.
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::error, "app_lib::audio::recording_manager",
                            "[AUDIO_WAKE] Output stream error: " + std::string(host::kDeviceGoneText)));
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::error, "app_lib::audio::recording_manager",
                            "[AUDIO_WAKE] Hot-swap wake error: " + std::string(host::kDeviceGoneText)));
}

}  // namespace
