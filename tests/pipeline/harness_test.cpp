// The two system-audio capture commands as the front end sees them: the
// real harness executable against a PulseAudio daemon of the test's own,
// then with that daemon gone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <string>

#include "app/support.h"
#include "audio_host/pulse_daemon.h"
#include "common/json.h"
#include "pipeline/helpers.h"

namespace {

namespace fs = std::filesystem;
using audio_host_test::have_program;
using audio_host_test::PulseDaemon;

const std::string kHarness = HARNESS_PATH;

class Harness {
 public:
  explicit Harness(const fs::path& dir)
      : child_({kHarness, "--data-dir", (dir / "data").string()}, dir / "stderr.log") {}

  std::string request(int id, const std::string& command) {
    child_.write_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"("})");
    if (auto it = early_.find(id); it != early_.end()) return it->second;
    while (auto line = child_.read_line()) {
      auto parsed = app_lib::common::parse_strict(*line);
      if (!parsed || !parsed->is_object() || !parsed->contains("id")) continue;  // events
      const int got = (*parsed)["id"].get<int>();
      if (got == id) return *line;
      early_[got] = *line;
    }
    ADD_FAILURE() << "no answer to request " << id;
    return {};
  }

  int finish() {
    child_.close_stdin();
    child_.read_all_lines();
    const int status = child_.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  app_test::Child child_;
  std::map<int, std::string> early_;
};

using app_test::answers::ok;

TEST(SystemAudioCaptureCommandsHarness, ListAndStartAgainstTheAudioServer) {
  if (!have_program("pulseaudio") || !have_program("pactl")) GTEST_SKIP() << "PulseAudio is not installed";
  app_test::TempDir dir;
  PulseDaemon daemon(dir / "pulse");
  ASSERT_TRUE(daemon.running()) << daemon.log();
  ASSERT_EQ(setenv("PULSE_SERVER", daemon.server().c_str(), 1), 0);
  Harness harness(dir.path());

  EXPECT_EQ(harness.request(1, "list_system_audio_devices_command"), ok(1, R"(["AppOut","Desk Speakers"])"));
  EXPECT_EQ(harness.request(2, "start_system_audio_capture_command"),
            ok(2, R"("System audio capture started successfully")"));
  // The capture it started is gone again shortly after the answer: the
  // server lists no recording of the monitor.
  EXPECT_TRUE(pipeline_test::wait_until(
      [&] { return daemon.tool({"pactl", "list", "short", "source-outputs"}).out.empty(); }));

  daemon.stop();
  const std::string listed = harness.request(3, "list_system_audio_devices_command");
  EXPECT_TRUE(listed.starts_with(
      R"({"id":3,"ok":false,"error":"Failed to list system audio devices: Failed to enumerate output devices: )"))
      << listed;
  EXPECT_EQ(harness.request(4, "start_system_audio_capture_command"),
            R"({"id":4,"ok":false,"error":"Failed to start system audio capture: Failed to get default output )"
            R"(device: no default output device"})");
  EXPECT_EQ(harness.finish(), 0);
  unsetenv("PULSE_SERVER");
}

}  // namespace
