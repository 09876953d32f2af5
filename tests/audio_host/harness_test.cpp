// The device and permission commands as the front end sees them: the real
// harness executable against a PulseAudio daemon of the test's own, then
// with that daemon gone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "app/support.h"
#include "audio_host/pulse_daemon.h"
#include "common/json.h"

namespace {

using audio_host_test::have_program;
using audio_host_test::PulseDaemon;

const std::string kHarness = HARNESS_PATH;

using app_test::answer_failed;
using app_test::answer_ok;

TEST(AudioDeviceCommandsHarness, AnswerFromTheAudioServer) {
  if (!have_program("pulseaudio")) GTEST_SKIP() << "PulseAudio is not installed";
  app_test::TempDir dir;
  PulseDaemon daemon(dir / "pulse");
  ASSERT_TRUE(daemon.running()) << daemon.log();
  // The harness inherits our environment; libpulse finds the server there.
  ASSERT_EQ(setenv("PULSE_SERVER", daemon.server().c_str(), 1), 0);
  app_test::HarnessSession harness(kHarness, dir.path());

  EXPECT_EQ(harness.request("get_audio_devices"),
            answer_ok(R"([{"name":"FifoMic","device_type":"Input"},{"name":"AppOut","device_type":"Output"},)"
                      R"({"name":"Desk Speakers","device_type":"Output"}])"));
  EXPECT_EQ(harness.request("has_microphone_device"), answer_ok("true"));
  EXPECT_EQ(harness.request("get_active_audio_output"),
            answer_ok(R"({"device_name":"AppOut","is_bluetooth":false,"sample_rate":48000,"device_type":"Unknown"})"));
  EXPECT_EQ(harness.request("check_microphone_permission_command"), answer_ok(R"("authorized")"));
  EXPECT_EQ(harness.request("request_microphone_permission"), answer_ok(R"("authorized")"));
  EXPECT_EQ(harness.request("check_screen_recording_permission_command"), answer_ok("true"));

  daemon.stop();
  const std::string failed = harness.request("get_audio_devices");
  // Whether or not the shared connection has seen the server go yet, the
  // answer is about the server as it is now.
  EXPECT_TRUE(
      failed.starts_with(R"({"ok":false,"error":"Failed to list audio devices: Failed to connect to the audio server: )"))
      << failed;
  EXPECT_EQ(harness.request("has_microphone_device"), answer_ok("false"));
  EXPECT_EQ(harness.request("get_active_audio_output"),
            answer_failed("Failed to get audio output info: No default output device found"));
  // Nobody can be asked about the microphone without the server.
  EXPECT_EQ(harness.request("check_microphone_permission_command"), answer_ok(R"("unavailable")"));
  EXPECT_EQ(harness.request("request_microphone_permission"),
            answer_failed("Could not ask the sound server for microphone access"));

  EXPECT_EQ(harness.finish(), 0);
  unsetenv("PULSE_SERVER");
  const auto messages = harness.log_messages("app_lib::audio::permissions");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_TRUE(messages[3].starts_with("Could not read microphone authorization status: Failed to connect to the audio server: "))
      << messages[3];
  EXPECT_TRUE(messages[4].starts_with("Microphone access request failed: Failed to connect to the audio server: "))
      << messages[4];
}

}  // namespace
