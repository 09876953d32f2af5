// The two system-audio capture commands as the front end sees them: the
// real harness executable against a PulseAudio daemon of the test's own,
// then with that daemon gone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "app/support.h"
#include "audio_host/pulse_daemon.h"
#include "common/json.h"
#include "pipeline/helpers.h"

namespace {

using audio_host_test::have_program;
using audio_host_test::PulseDaemon;

const std::string kHarness = HARNESS_PATH;

using app_test::answer_ok;

TEST(SystemAudioCaptureCommandsHarness, ListAndStartAgainstTheAudioServer) {
  if (!have_program("pulseaudio") || !have_program("pactl")) GTEST_SKIP() << "PulseAudio is not installed";
  app_test::TempDir dir;
  PulseDaemon daemon(dir / "pulse");
  ASSERT_TRUE(daemon.running()) << daemon.log();
  ASSERT_EQ(setenv("PULSE_SERVER", daemon.server().c_str(), 1), 0);
  app_test::HarnessSession harness(kHarness, dir.path());

  EXPECT_EQ(harness.request("list_system_audio_devices_command"), answer_ok(R"(["AppOut","Desk Speakers"])"));
  EXPECT_EQ(harness.request("start_system_audio_capture_command"),
            answer_ok(R"("System audio capture started successfully")"));
  // The capture it started is gone again shortly after the answer: the
  // server lists no recording of the monitor.
  EXPECT_TRUE(pipeline_test::wait_until(
      [&] { return daemon.tool({"pactl", "list", "short", "source-outputs"}).out.empty(); }));

  daemon.stop();
  const std::string listed = harness.request("list_system_audio_devices_command");
  EXPECT_TRUE(listed.starts_with(
      R"({"ok":false,"error":"Failed to list system audio devices: Failed to enumerate output devices: )"))
      << listed;
  EXPECT_EQ(harness.request("start_system_audio_capture_command"),
            R"({"ok":false,"error":"Failed to start system audio capture: Failed to get default output )"
            R"(device: no default output device"})");
  EXPECT_EQ(harness.finish(), 0);
  unsetenv("PULSE_SERVER");
}

}  // namespace
