// Each settings file through the harness, run as a person (an unprivileged
// id, as CI runs as root): one the person may not read (mode 000, or owned
// by root with 0600) stays where it is byte for byte, every read and save of
// it answers an error that names it, and once it may be read again the
// person's settings come back. Damaged or too large content is kept aside
// and the defaults serve; a link, a folder or a named pipe in its place is
// reported on read and left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "notifications/types.h"
#include "shell/operations.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace app_lib::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string kHarness = HARNESS_PATH;
// The person the harness runs as when this test runs as root.
constexpr uid_t kPerson = 4711;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Same members, whatever their order.
bool same_json(const ordered_json& a, const ordered_json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::string error_of(const ordered_json& answer) {
  return answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : answer.dump();
}

struct Command {
  std::string cmd;
  ordered_json args = ordered_json::object();
};

// One settings file: where it is under the data folder, the person's
// content, the commands that read it (the last one's answer is the
// settings) and those that save over it, and its size limit.
struct SettingsFile {
  std::string path;
  std::string content;
  std::vector<Command> reads;
  ordered_json read_back;
  std::vector<Command> saves;
  std::uintmax_t max_bytes;
};

notifications::NotificationSettings chosen_notifications() {
  notifications::NotificationSettings settings;
  settings.consent_given = true;
  settings.system_permission_granted = true;
  settings.manual_dnd_mode = true;
  settings.notification_preferences.show_recording_started = true;
  settings.notification_preferences.meeting_reminder_minutes = {30};
  return settings;
}

std::vector<SettingsFile> settings_files() {
  const ordered_json status = {{"version", "2.0"},
                               {"completed", true},
                               {"current_step", 4},
                               {"model_status",
                                {{"parakeet", "downloaded"},
                                 {"summary", "downloaded"},
                                 {"selected_summary_model", "gemma3:1b"}}},
                               {"last_updated", "2026-01-01T00:00:00Z"},
                               {"system_audio_skipped", true}};
  ordered_json next_status = status;
  next_status["completed"] = false;
  next_status["current_step"] = 1;
  const ordered_json recording = {{"preferred_mic_device", "Desk (input)"},
                                  {"preferred_system_device", nullptr},
                                  {"use_microphone", false},
                                  {"capture_system_audio", true},
                                  {"system_audio_backend", "coreaudio"}};
  const ordered_json page_key = {{"path", kPageStoreFile}, {"key", kPageStoreKey}};
  ordered_json page_set = page_key;
  page_set["value"] = true;
  return {
      {"onboarding-status.json", ordered_json({{"status", status}}).dump(2), {{"get_onboarding_status"}}, status,
       {{"save_onboarding_status_cmd", {{"status", next_status}}}, {"reset_onboarding_status_cmd"}},
       common::kJsonDefaultMaxBytes},
      {std::string(kPageStoreFile), ordered_json({{kPageStoreKey, false}}).dump(2), {{"plugin:store|get", page_key}},
       false, {{"plugin:store|set", page_set}}, common::kJsonDefaultMaxBytes},
      {"recording_preferences.json", ordered_json({{"preferences", recording}}).dump(2),
       {{"get_recording_preferences"}}, recording,
       {{"set_recording_preferences", {{"preferences", {{"use_microphone", true}}}}}}, common::kJsonDefaultMaxBytes},
      {"config/fennelstow/notifications.json", notifications::settings_file_text(chosen_notifications()),
       {{"initialize_notification_manager_manual"}, {"get_notification_settings"}},
       chosen_notifications().to_json(),
       {{"initialize_notification_manager_manual"},
        {"set_notification_settings", {{"settings", notifications::NotificationSettings{}.to_json()}}},
        {"set_notification_consent", {{"consent", false}}}},
       1u << 20},
  };
}

enum class Put { no_read_permission, root_owned, damaged, too_large, link, folder, fifo };

const char* name_of(Put put) {
  switch (put) {
    case Put::no_read_permission: return "mode 000";
    case Put::root_owned: return "owned by root, 0600";
    case Put::damaged: return "damaged JSON";
    case Put::too_large: return "too large";
    case Put::link: return "a link";
    case Put::folder: return "a folder";
    case Put::fifo: return "a named pipe";
  }
  return "?";
}

// What the harness must say of it, and whether it is the content (kept
// aside) or something left where it is.
const char* error_part(Put put) {
  switch (put) {
    case Put::no_read_permission:
    case Put::root_owned: return "Permission denied";
    case Put::link: return "a symbolic link";
    case Put::folder: return "a folder";
    case Put::fifo: return "a named pipe";
    case Put::damaged:
    case Put::too_large: return nullptr;
  }
  return nullptr;
}

void own_tree(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// What lies beside `path` under a name made from its own: a file kept
// aside, a temporary file of a save.
std::vector<std::string> made_from(const fs::path& path) {
  const std::string name = path.filename().string();
  std::vector<std::string> names;
  for (const std::string& other : names_in(path.parent_path())) {
    if (other != name && (other.starts_with(name) || other.starts_with("." + name))) names.push_back(other);
  }
  return names;
}

class SettingsFilesHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    as_root_ = ::geteuid() == 0;
    person_ = as_root_ ? kPerson : ::geteuid();
  }

  fennelstow_test::HarnessOptions options(const fennelstow_test::TempDir& dir) const {
    fennelstow_test::HarnessOptions o;
    o.env = {"HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string()};
    if (as_root_) {
      o.command_prefix = {"/usr/bin/setpriv", std::format("--reuid={}", person_), std::format("--regid={}", person_),
                          "--clear-groups"};
    }
    return o;
  }

  void run(const SettingsFile& file, Put put);

  bool as_root_ = false;
  uid_t person_ = 0;
};

void SettingsFilesHarnessTest::run(const SettingsFile& file, Put put) {
  fennelstow_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path path = data / file.path;
  fs::create_directories(path.parent_path());
  fs::create_directory(dir / "home");
  fs::create_directory(dir / "runtime");
  ::chmod((dir / "runtime").c_str(), 0700);
  std::string bytes = file.content;
  if (put == Put::damaged) bytes = "{\"status\": {\"compl";
  std::ofstream(path, std::ios::binary) << bytes;
  if (put == Put::too_large) fs::resize_file(path, file.max_bytes + 1);
  if (put == Put::link || put == Put::folder || put == Put::fifo) {
    fs::remove(path);
    if (put == Put::link) fs::create_symlink(dir / "elsewhere.json", path);
    if (put == Put::folder) fs::create_directory(path);
    if (put == Put::fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
  }
  own_tree(dir.path(), person_);
  if (put == Put::no_read_permission) {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  }
  if (put == Put::root_owned) {
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  const std::uintmax_t size_before = fs::is_regular_file(fs::symlink_status(path)) ? fs::file_size(path) : 0;

  fennelstow_test::JsonHarness harness(kHarness, data, dir / "stderr.log", options(dir));
  const auto read_answer = [&] {
    ordered_json answer;
    for (const Command& c : file.reads) answer = harness.request(c.cmd, c.args);
    return answer;
  };
  const char* expected_error = error_part(put);
  if (expected_error != nullptr) {
    const ordered_json read = read_answer();
    ASSERT_EQ(read["ok"], false) << read.dump();
    EXPECT_NE(error_of(read).find(expected_error), std::string::npos) << error_of(read);
    EXPECT_NE(error_of(read).find(path.string()), std::string::npos) << error_of(read);
    for (const Command& save : file.saves) {
      const ordered_json saved = harness.request(save.cmd, save.args);
      EXPECT_EQ(saved["ok"], false) << save.cmd << ": " << saved.dump();
    }
    // Left where it is, as it was; nothing kept aside, nothing half-written.
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(read_text(path), bytes);
    }
    EXPECT_EQ(made_from(path), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "elsewhere.json"))) << "written through the link";

    if (put == Put::no_read_permission || put == Put::root_owned) {
      // The person may read it again: the same harness reads their settings.
      ASSERT_EQ(::chown(path.c_str(), person_, person_), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      const ordered_json again = read_answer();
      ASSERT_EQ(again["ok"], true) << again.dump();
      EXPECT_TRUE(same_json(again["result"], file.read_back)) << again.dump();
    }
  } else {
    // Damaged content: kept aside whole under a new name; the defaults serve
    // and a save writes a fresh file.
    const ordered_json read = read_answer();
    EXPECT_EQ(read["ok"], true) << read.dump();
    for (const Command& save : file.saves) {
      const ordered_json saved = harness.request(save.cmd, save.args);
      EXPECT_EQ(saved["ok"], true) << save.cmd << ": " << saved.dump();
    }
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      if (entry.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u) << testing::PrintToString(names_in(path.parent_path()));
    EXPECT_EQ(fs::file_size(kept[0]), size_before);
    if (put == Put::damaged) {
      EXPECT_EQ(read_text(kept[0]), bytes);
    }
  }
  const ordered_json platform = harness.request("plugin:os|platform");
  EXPECT_EQ(platform["result"], "linux") << platform.dump();
}

TEST_F(SettingsFilesHarnessTest, EachSettingsFileInEachState) {
  const Put puts[] = {Put::no_read_permission, Put::root_owned, Put::damaged, Put::too_large,
                      Put::link,               Put::folder,     Put::fifo};
  for (const SettingsFile& file : settings_files()) {
    for (Put put : puts) {
      if (put == Put::root_owned && !as_root_) continue;  // needs a file this user cannot own
      SCOPED_TRACE(file.path + ", " + name_of(put));
      run(file, put);
    }
  }
}

// The window frame a lock restart leaves is read once at start-up and then
// removed; one the person may not read is left where it is (a later start
// finds it too old) and the window shows as usual.
TEST_F(SettingsFilesHarnessTest, AWindowFrameThePersonCannotReadIsLeftInPlace) {
  fennelstow_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path frame = data / "lock-restart-window.json";
  fs::create_directories(data);
  fs::create_directory(dir / "home");
  fs::create_directory(dir / "runtime");
  const std::string bytes = R"({"maximized":true,"minimized":false,"visible":true,"saved_at":1})";
  std::ofstream(frame, std::ios::binary) << bytes;
  own_tree(dir.path(), person_);
  ASSERT_EQ(::chmod(frame.c_str(), 0), 0);
  {
    fennelstow_test::JsonHarness harness(kHarness, data, dir / "stderr.log", options(dir));
    const ordered_json platform = harness.request("plugin:os|platform");
    EXPECT_EQ(platform["result"], "linux") << platform.dump();
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(frame)));
  EXPECT_EQ(read_text(frame), bytes);
  EXPECT_NE(read_text(dir / "stderr.log").find("Permission denied"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::shell
