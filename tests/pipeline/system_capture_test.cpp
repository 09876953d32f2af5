// The self-contained system-audio capture and its two commands, on the
// simulated host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/capture/commands.h"
#include "audio/capture/system.h"
#include "audio/host/sim_host.h"
#include "common/json.h"
#include "pipeline/helpers.h"
#include "runtime/runtime.h"

namespace {

using namespace app_lib::audio;
using namespace pipeline_test;
using capture::system::SystemAudioCapture;
using capture::system::SystemAudioStream;
namespace runtime = app_lib::runtime;

// Runs the capture and its commands against a scripted host installed as the default, which is how
// code that takes no host argument finds the devices declared here. Tests add devices first, then
// run a command to its end on the runtime. A capture ends on its own task some time after its
// handle is gone, so the tests wait for the host's count of open streams to reach zero and don't
// expect it at once.
struct SystemCaptureTest : ::testing::Test {
  std::shared_ptr<host::SimHost> sim = host::SimHost::create();
  host::ScopedDefaultHost installed{sim};
  // Declared last, so it is destroyed first, while the simulated host is still installed.
  runtime::Runtime rt = runtime::Runtime::multi_thread({.worker_threads = 2});

  // With real_time pacing the host delivers by itself; with manual, the test calls deliver. One
  // channel makes a frame one sample, so a callback carries 1024 samples.
  void add_speakers(host::SimPacing pacing, std::vector<float> samples = {}) {
    host::SimSignal signal;
    // Without samples the signal keeps its default.
    if (!samples.empty()) signal = {.kind = host::SimSignal::Kind::samples, .samples = std::move(samples)};
    sim->add_device({.name = "Speakers",
                     .input = false,
                     .output = true,
                     .config = {48000, 1, host::SampleFormat::F32},
                     .signal = signal,
                     .pacing = pacing,
                     .callback_frames = 1024});
    sim->set_default_output("Speakers");
  }
};

TEST_F(SystemCaptureTest, ListsOutputsOnly) {
  sim->add_device({.name = "Desk Mic"});
  sim->add_device({.name = "Speakers", .input = false, .output = true});
  // A device whose name can't be read is left out and does not fail the whole list.
  sim->add_device({.name = "Broken", .name_error = "unreadable", .input = false, .output = true});
  // Being an input as well does not exclude a device; having an output is what counts.
  sim->add_device({.name = "Headset", .input = true, .output = true});
  auto answer = rt.block_on(capture::list_system_audio_devices_command());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(app_lib::common::dump_compact(*answer), R"(["Speakers","Headset"])");
}

TEST_F(SystemCaptureTest, NoOutputsIsAnEmptyListAndAFailedEnumerationIsExplained) {
  sim->add_device({.name = "Desk Mic"});
  auto answer = rt.block_on(capture::list_system_audio_devices_command());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(app_lib::common::dump_compact(*answer), "[]");

  // The same call now fails where it gave an empty list before, so a caller can tell "no outputs"
  // from "could not look".
  sim->script_enumeration({"Connection refused"});
  answer = rt.block_on(capture::list_system_audio_devices_command());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Failed to list system audio devices: Failed to enumerate output devices: Connection refused");
}

TEST_F(SystemCaptureTest, TheStartCommandConfirmsAndLeavesNothingRunning) {
  add_speakers(host::SimPacing::real_time);
  // The answer is just a message with no handle to the capture, so the command itself must let go
  // of the stream.
  auto answer = rt.block_on(capture::start_system_audio_capture_command());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(app_lib::common::dump_compact(*answer), R"("System audio capture started successfully")");
  // The monitor delivers silence all the time, so the forwarding task sees the stop.
  EXPECT_TRUE(wait_until([&] { return sim->open_stream_count("Speakers") == 0; }));
}

TEST_F(SystemCaptureTest, TheStartCommandExplainsAMissingOutput) {
  auto answer = rt.block_on(capture::start_system_audio_capture_command());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "Failed to start system audio capture: Failed to get default output device: no default output device");
}

TEST_F(SystemCaptureTest, SamplesArriveInOrderAndTheReleasedHandleStopsTheCapture) {
  std::vector<float> ramp(3000);
  // Dividing by a power of two keeps each value exact and distinct, so the comparison below
  // reveals a lost, repeated or swapped sample.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0f;
  add_speakers(host::SimPacing::manual, ramp);
  auto started = rt.block_on([&]() -> boost::asio::awaitable<std::expected<SystemAudioStream, std::string>> {
    co_return SystemAudioCapture::start_system_audio_capture();
  }());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->sample_rate(), 48000u);
  // Two callbacks of 1024 frames give 2048 samples, fewer than the ramp's 3000, so the comparison
  // stays within known values.
  ASSERT_EQ(sim->deliver("Speakers", 2), 2u);
  std::vector<float> got;
  // Reads exactly what was delivered; under manual pacing no more comes until the next deliver
  // call.
  for (int i = 0; i < 2048; ++i) {
    auto sample = rt.block_on(started->next());
    ASSERT_TRUE(sample.has_value());
    got.push_back(*sample);
  }
  EXPECT_EQ(got, std::vector<float>(ramp.begin(), ramp.begin() + 2048));

  { SystemAudioStream released = std::move(*started); }
  // The task looks for the stop before its next poll of the tap, which
  // follows the next sample.
  EXPECT_EQ(sim->open_stream_count("Speakers"), 1u);
  // This callback wakes the waiting task, which then notices the stop and closes the stream.
  // Without it the count would stay at 1 and the wait below would run out.
  sim->deliver("Speakers", 1);
  EXPECT_TRUE(wait_until([&] { return sim->open_stream_count("Speakers") == 0; }));
}

}  // namespace
