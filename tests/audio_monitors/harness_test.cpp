// The level meter, the permission commands and the system-audio detector as
// the front end sees them: the real harness executable against a
// PulseAudio daemon of the test's own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/support.h"
#include "audio_host/pulse_daemon.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using audio_host_test::have_program;
using audio_host_test::PulseDaemon;
using nlohmann::ordered_json;

// Each test runs the harness executable as a child process, with its data directory and stderr log
// inside the fixture's temporary directory. Commands go out through `request`, and their answers
// are compared as whole JSON values once the id is removed; what the monitors push by themselves
// is read through `events`. The fixture has to start the PulseAudio daemon and set `PULSE_SERVER`
// before a harness is constructed, because the child takes its environment at launch. A test ends
// with `finish()`, whose 0 shows that the process also shut down in order.
const std::string kHarness = HARNESS_PATH;

// One harness process; answers by id, events in arrival order.
using Harness = fennelstow_test::JsonHarness;

// `ordered_json` keeps insertion order and compares objects in that order, so "ok" has to be set
// before "result" for an answer to match.
ordered_json ok(ordered_json result) {
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["result"] = std::move(result);
  return out;
}
// Works on its own copy, so the caller's answer keeps its id.
ordered_json without_id(ordered_json answer) {
  answer.erase("id");
  return answer;
}

// One second of a 440 Hz tone, 16-bit mono at 48 kHz.
void write_tone(const fs::path& path) {
  constexpr std::uint32_t kRate = 48000;
  std::vector<std::int16_t> samples(kRate);
  // Exactly 440 periods fit into the 48000 samples, and the amplitude of 8000 is about a quarter
  // of 16-bit full scale.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  }
  std::ofstream out(path, std::ios::binary);
  // Both helpers copy the integer's memory as it lies, which gives the little-endian fields WAV
  // wants on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. With 48000 samples of 2 bytes, that is 36 + 96000 = 96036.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

// The member order matters: `daemon_` is declared after `dir_`, so it is destroyed first, while
// the directory it works in still exists.
class MonitorsHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so the bodies may use `daemon_` without
    // checking that it holds a value.
    if (!have_program("pulseaudio")) GTEST_SKIP() << "PulseAudio is not installed";
    daemon_.emplace(dir_ / "pulse");
    ASSERT_TRUE(daemon_->running()) << daemon_->log();
    // The harness inherits our environment; libpulse finds the server there.
    ASSERT_EQ(setenv("PULSE_SERVER", daemon_->server().c_str(), 1), 0);
  }
  // Runs after a skipped or failed `SetUp` too; removing a variable that was never set does no
  // harm.
  void TearDown() override { unsetenv("PULSE_SERVER"); }

  app_test::TempDir dir_;
  std::optional<PulseDaemon> daemon_;
};

TEST_F(MonitorsHarness, LevelMeterTicksAndStops) {
  Harness harness(kHarness, dir_ / "data", dir_ / "stderr.log");
  // "Nope" matches no device, yet the start succeeds because "default" opens. That is why the
  // updates below carry one level, not two.
  EXPECT_EQ(without_id(harness.request("start_audio_level_monitoring", {{"deviceNames", {"default", "Nope"}}})),
            ok(nullptr));
  EXPECT_EQ(without_id(harness.request("is_audio_level_monitoring")), ok(true));
  const std::vector<ordered_json> updates = harness.events("audio-levels", 5);
  ASSERT_GE(updates.size(), 5u);
  for (const ordered_json& update : updates) {
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(update.begin().key(), "timestamp");
    // The bound tells milliseconds since the epoch from seconds, which would be about a thousand
    // times smaller.
    EXPECT_GT(update["timestamp"].get<std::uint64_t>(), 1'600'000'000'000u);
    ASSERT_EQ(update["levels"].size(), 1u) << update.dump();
    const ordered_json& level = update["levels"][0];
    EXPECT_EQ(level["device_name"], "default");
    EXPECT_EQ(level["device_type"], "input");
    // The keys are gathered in iteration order, so the check covers their order as well as their
    // names.
    std::vector<std::string> keys;
    for (auto it = level.begin(); it != level.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_name", "device_type", "rms_level", "peak_level", "is_active"}));
  }
  EXPECT_EQ(without_id(harness.request("stop_audio_level_monitoring")), ok(nullptr));
  EXPECT_EQ(without_id(harness.request("is_audio_level_monitoring")), ok(false));
  // The thread notices within a tick and closes the microphone.
  EXPECT_TRUE(app_test::eventually([&] {
    return app_test::read_file(dir_ / "stderr.log").contains("Audio level monitoring thread ended");
  }));

  auto failed = without_id(harness.request("start_audio_level_monitoring", {{"deviceNames", ordered_json::array()}}));
  EXPECT_EQ(failed["error"], "Failed to start audio level monitoring: No microphone could be opened for level monitoring");
  EXPECT_EQ(without_id(harness.request("is_audio_level_monitoring")), ok(false));
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(MonitorsHarness, PermissionAnswers) {
  Harness harness(kHarness, dir_ / "data", dir_ / "stderr.log");
  EXPECT_EQ(without_id(harness.request("trigger_system_audio_permission_command")), ok(true));
  EXPECT_EQ(without_id(harness.request("check_system_audio_permissions_command")), ok(true));
  // The same harness goes on running without its server. The answers turning from true to false
  // show that an earlier success is not remembered.
  daemon_->stop();
  EXPECT_EQ(without_id(harness.request("trigger_system_audio_permission_command")), ok(false));
  EXPECT_EQ(without_id(harness.request("check_system_audio_permissions_command")), ok(false));
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(MonitorsHarness, SystemAudioStartAndStopEvents) {
  if (!have_program("paplay")) GTEST_SKIP() << "paplay is not installed";
  write_tone(dir_ / "tone.wav");
  Harness harness(kHarness, dir_ / "data", dir_ / "stderr.log");
  EXPECT_EQ(without_id(harness.request("get_system_audio_monitoring_status")), ok(false));
  EXPECT_EQ(without_id(harness.request("start_system_audio_monitoring")), ok(nullptr));
  // The refused second start leaves the first one running, as the status request after it
  // confirms.
  EXPECT_EQ(without_id(harness.request("start_system_audio_monitoring"))["error"],
            "System audio monitoring is already active");
  EXPECT_EQ(without_id(harness.request("get_system_audio_monitoring_status")), ok(true));
  // Transitions within 500 ms of the start are not accepted: let that pass first.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The exit status is known only once paplay has ended, so the tone is already over when the two
  // events are read.
  const auto played = daemon_->tool({"paplay", (dir_ / "tone.wav").string()});
  ASSERT_EQ(played.status, 0);
  const auto started = harness.events("system-audio-started", 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], ordered_json::array({"paplay"}));
  const auto stopped = harness.events("system-audio-stopped", 1);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(stopped[0].is_null());
  EXPECT_EQ(without_id(harness.request("stop_system_audio_monitoring")), ok(nullptr));
  EXPECT_EQ(without_id(harness.request("stop_system_audio_monitoring"))["error"], "System audio monitoring is not active");
  EXPECT_EQ(without_id(harness.request("get_system_audio_monitoring_status")), ok(false));
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
