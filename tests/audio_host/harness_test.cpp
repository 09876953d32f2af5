// The device and permission commands as the front end sees them: the real
// harness executable against a PulseAudio daemon of the test's own, then
// with that daemon gone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/support.h"
#include "audio_host/pulse_daemon.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using audio_host_test::have_program;
using audio_host_test::PulseDaemon;

const std::string kHarness = HARNESS_PATH;

// One harness process; answers are matched to requests by id.
class Harness {
 public:
  explicit Harness(const fs::path& dir)
      : dir_(dir), child_({kHarness, "--data-dir", (dir / "data").string()}, dir / "stderr.log") {}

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

  std::vector<std::string> log(std::string_view target) const {
    std::vector<std::string> out;
    const std::string marker = " " + std::string(target) + "] ";
    std::istringstream in(app_test::read_file(dir_ / "stderr.log"));
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

 private:
  fs::path dir_;
  app_test::Child child_;
  std::map<int, std::string> early_;
};

using app_test::answers::ok;
using app_test::answers::error;
TEST(AudioDeviceCommandsHarness, AnswerFromTheAudioServer) {
  if (!have_program("pulseaudio")) GTEST_SKIP() << "PulseAudio is not installed";
  app_test::TempDir dir;
  PulseDaemon daemon(dir / "pulse");
  ASSERT_TRUE(daemon.running()) << daemon.log();
  // The harness inherits our environment; libpulse finds the server there.
  ASSERT_EQ(setenv("PULSE_SERVER", daemon.server().c_str(), 1), 0);
  Harness harness(dir.path());

  EXPECT_EQ(harness.request(1, "get_audio_devices"),
            ok(1, R"([{"name":"FifoMic","device_type":"Input"},{"name":"AppOut","device_type":"Output"},)"
                  R"({"name":"Desk Speakers","device_type":"Output"}])"));
  EXPECT_EQ(harness.request(2, "has_microphone_device"), ok(2, "true"));
  EXPECT_EQ(harness.request(3, "get_active_audio_output"),
            ok(3, R"({"device_name":"AppOut","is_bluetooth":false,"sample_rate":48000,"device_type":"Unknown"})"));
  EXPECT_EQ(harness.request(4, "check_microphone_permission_command"), ok(4, R"("authorized")"));
  EXPECT_EQ(harness.request(5, "request_microphone_permission"), ok(5, R"("authorized")"));
  EXPECT_EQ(harness.request(6, "check_screen_recording_permission_command"), ok(6, "true"));

  daemon.stop();
  const std::string failed = harness.request(7, "get_audio_devices");
  // Whether the shared connection has already seen the server go decides
  // which of the two texts answers.
  EXPECT_TRUE(
      failed.starts_with(
          R"({"id":7,"ok":false,"error":"Failed to list audio devices: Failed to connect to the audio server: )") ||
      failed.starts_with(R"({"id":7,"ok":false,"error":"Failed to list audio devices: Failed to reach the audio server: )"))
      << failed;
  EXPECT_EQ(harness.request(8, "has_microphone_device"), ok(8, "false"));
  EXPECT_EQ(harness.request(9, "get_active_audio_output"),
            error(9, "Failed to get audio output info: No default output device found"));

  EXPECT_EQ(harness.finish(), 0);
  unsetenv("PULSE_SERVER");
  EXPECT_EQ(harness.log("app_lib::audio::permissions").size(), 3u);
}

}  // namespace
