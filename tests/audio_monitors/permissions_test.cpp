// The permission answers on this platform: the system-audio tap prompt and
// the settings opener, with the simulated host standing in for a refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio/devices/permissions.h"
#include "audio/host/sim_host.h"
#include "audio/monitors/system_audio_commands.h"
#include "common/log_capture.h"
#include "console_utils.h"

namespace {

namespace perm = app_lib::audio::permissions;
namespace host = app_lib::audio::host;
namespace log = app_lib::common::log;
using namespace std::chrono_literals;

// The permission functions are called directly, with a simulated host or a fake launcher in place
// of the real system, and judged by their answer together with the log lines they leave. For
// system audio, the default output's monitor is opened, held while a sleep function supplied by
// the caller runs, and released again. The settings opener first looks up a program and then
// starts it, and both steps go through the launcher. The remaining tests cover how the host's
// microphone status and its device listing turn into answers.
constexpr std::string_view kTarget = "app_lib::audio::permissions";

// An output without an input side. A `build_error` leaves the device listed but makes opening a
// stream on it fail with that text.
host::SimDevice speakers(std::optional<std::string> build_error = std::nullopt) {
  host::SimDevice device;
  device.name = "Speakers";
  device.input = false;
  device.output = true;
  device.build_error = std::move(build_error);
  return device;
}

TEST(AudioPermissions, TriggerOpensAndReleasesTheTap) {
  log::CaptureSink logs;
  auto sim = host::SimHost::create({.devices = {speakers()}, .default_output = "Speakers"});
  std::vector<std::chrono::milliseconds> slept;
  // The wait is passed in as a function, so the test takes no real time and can look at the host
  // in the middle of the call, while the stream is open.
  EXPECT_TRUE(perm::trigger_system_audio_permission(*sim, [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    EXPECT_EQ(sim->open_stream_count("Speakers"), 1u) << "the tap is open while waiting";
  }));
  // One single wait of 500 ms; a wait split into several would fail here.
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{500ms});
  // The stream belongs to the call: nothing stays open once it has returned.
  EXPECT_EQ(sim->open_stream_count("Speakers"), 0u);
  EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{"🔐 Checking that the default output's monitor can be recorded...",
                                                              "✅ Opened the default output's monitor",
                                                              "✅ System audio can be recorded"}));
}

// The wording of the host's error decides how a failure is logged. A text that speaks of
// permission, in upper or lower case, or of denied access counts as a refusal and gives two info
// lines with advice. Other failures give one warning that carries the error. The answer is false
// in all four cases.
TEST(AudioPermissions, TriggerFailuresAnswerFalse) {
  struct Case {
    std::string label;
    host::SimConfig config;
    // Expected records after the opening line, which is common to all cases and removed before
    // comparing.
    std::vector<log::Record> records;
  };
  const std::vector<Case> cases = {
      {"refused (any case)",
       {.devices = {speakers("PERMISSION refused by policy")}, .default_output = "Speakers"},
       {{log::Level::info, std::string(kTarget), "🔐 The sound server refused the output's monitor"},
        {log::Level::info, std::string(kTarget), "👉 Check that this program may connect to the sound server (PulseAudio or PipeWire)"}}},
      {"access denied",
       {.devices = {speakers("Access denied")}, .default_output = "Speakers"},
       {{log::Level::info, std::string(kTarget), "🔐 The sound server refused the output's monitor"},
        {log::Level::info, std::string(kTarget), "👉 Check that this program may connect to the sound server (PulseAudio or PipeWire)"}}},
      {"other failure",
       {.devices = {speakers("Device busy")}, .default_output = "Speakers"},
       {{log::Level::warn, std::string(kTarget), "⚠️ Failed to open the output's monitor: Failed to create process tap: Device busy"}}},
      {"no output device",
       {.devices = {speakers()}},
       {{log::Level::warn, std::string(kTarget),
         "⚠️ Failed to open the output's monitor: Failed to get default output device: no default output device"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log::CaptureSink logs;
    auto sim = host::SimHost::create(c.config);
    // Stays false if the function gives up before its wait, as it must when no stream was opened.
    bool slept = false;
    EXPECT_FALSE(perm::trigger_system_audio_permission(*sim, [&](std::chrono::milliseconds) { slept = true; }));
    EXPECT_FALSE(slept);
    std::vector<log::Record> records = logs.records();
    // Guards the `erase` below, which needs at least one element.
    ASSERT_FALSE(records.empty());
    records.erase(records.begin());  // the opening line
    EXPECT_EQ(records, c.records);
  }
}

// Programs found on a pretend PATH; starts are recorded or fail.
class FakeLauncher final : public app_lib::console_utils::Launcher {
 public:
  // Only these names are found; left empty, the lookup fails for every program.
  std::vector<std::string> installed;
  // When set, starting fails with this text and nothing is added to `started`.
  std::optional<std::string> spawn_error;
  std::vector<std::vector<std::string>> started;

  std::optional<std::filesystem::path> find_program(std::string_view name) const override {
    for (const std::string& program : installed) {
      // The path is put together without looking at the disk, so the result does not depend on
      // what the machine has installed.
      if (program == name) return std::filesystem::path("/usr/bin") / program;
    }
    return std::nullopt;
  }
  std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) override {
    if (spawn_error) return std::unexpected(*spawn_error);
    started.push_back(argv);
    return {};
  }
  // Always fails, so a settings opener that tried to track its program would not get the success
  // expected below.
  std::expected<pid_t, std::string> spawn_tracked(const std::vector<std::string>&) override {
    return std::unexpected(std::string("not used"));
  }
  bool is_running(pid_t) override { return false; }
  std::expected<void, std::string> terminate(pid_t) override { return {}; }
};

TEST(AudioPermissions, SettingsOpener) {
  {
    log::CaptureSink logs;
    FakeLauncher launcher;
    launcher.installed = {"pavucontrol"};
    // The program is found and started. The recorded command begins with the full path from the
    // lookup, not with the bare name.
    EXPECT_TRUE(perm::request_screen_recording_permission(launcher));
    EXPECT_EQ(launcher.started, (std::vector<std::vector<std::string>>{{"/usr/bin/pavucontrol", "--tab=3"}}));
    EXPECT_EQ(logs.messages(kTarget),
              (std::vector<std::string>{"🔐 Opening the sound settings for system audio...",
                                        "✅ Opened the sound settings - system audio follows the default output",
                                        "👉 Choose the output whose sound should be recorded there"}));
  }
  {
    log::CaptureSink logs;
    FakeLauncher launcher;
    launcher.installed = {"gnome-control-center"};
    // Here the lookup succeeds and the start fails. The launcher's reason is passed on behind a
    // fixed prefix, and the same text is logged as an error.
    launcher.spawn_error = "Permission denied (os error 13)";
    auto opened = perm::request_screen_recording_permission(launcher);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Failed to open the sound settings: Permission denied (os error 13)");
    EXPECT_TRUE(logs.contains(log::Level::error, kTarget, "❌ Failed to open the sound settings: Permission denied (os error 13)"));
  }
  {
    // With nothing installed the opener fails at the lookup. Only the beginning of the message is
    // compared; the whole text is printed if that fails.
    FakeLauncher launcher;
    auto opened = perm::request_screen_recording_permission(launcher);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Failed to open the sound settings: no settings program found")) << opened.error();
  }
}

TEST(AudioPermissions, MicrophoneAnswersFromTheHost) {
  struct Case {
    host::PermissionStatus status;
    // Whether the simulated user agrees when asked. It shows in the `not_determined` case, the one
    // where checking and requesting give different answers.
    bool grant;
    std::string checked;
    std::string requested;
  };
  // Four host statuses become three texts, since `restricted` is reported as "denied" just like a
  // plain refusal.
  for (const Case& c : {Case{host::PermissionStatus::authorized, true, "authorized", "authorized"},
                        Case{host::PermissionStatus::not_determined, true, "not_determined", "authorized"},
                        Case{host::PermissionStatus::restricted, false, "denied", "denied"},
                        Case{host::PermissionStatus::denied, false, "denied", "denied"}}) {
    SCOPED_TRACE(c.checked);
    auto sim = host::SimHost::create({.microphone_permission = c.status, .grant_on_request = c.grant});
    EXPECT_EQ(perm::check_microphone_permission(*sim), c.checked);
    EXPECT_FALSE(perm::has_microphone_device(*sim)) << "no input device, whatever the permission";
    // `value()` throws if the request itself returned an error, which also fails the test.
    EXPECT_EQ(perm::request_microphone_permission(*sim).value(), c.requested);
  }
  EXPECT_TRUE(perm::check_screen_recording_permission());
}

TEST(AudioPermissions, SystemAudioCheckIsWhetherDevicesCanBeListed) {
  // No default output is named, so the true answer below rests on the listing alone.
  auto sim = host::SimHost::create({.devices = {speakers()}});
  // The script is used up in order: the first listing fails with "server gone", and the empty
  // second entry lets the next one succeed. The two answers differ, so the check asks the host
  // anew and does not keep the earlier failure.
  sim->script_enumeration({std::string("server gone"), std::nullopt});
  EXPECT_FALSE(app_lib::audio::system_audio_commands::check_system_audio_permissions(*sim));
  EXPECT_TRUE(app_lib::audio::system_audio_commands::check_system_audio_permissions(*sim));
}

}  // namespace
