// The settings file and the notification records: the exact bytes written,
// the strict readers, the read-modify-write setters, and a writer killed
// mid-save (a real child process) leaving the old settings or the new ones.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "common/json.h"
#include "common/log_capture.h"
#include "notifications/settings.h"
#include "notifications/types.h"
#include "support/temp_dir.h"
#include "vault/support.h"

// Drives the settings store through ConsentManager and calls the strict parser and the record
// decoders directly. The fixture points its managers at a config folder inside its own temporary
// directory; the tests place damaged or unusual content at the settings path, wait for each
// operation with block_on, and then compare both the answer and what is left on disk. The kill
// test starts this same test binary again with an environment variable set, which turns one
// otherwise skipped test into an endless writer. environ is declared here because posix_spawn
// takes the child's environment as an explicit argument.
extern char** environ;

namespace app_lib::notifications {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vault_test::block_on;

// Compared byte for byte, so the key order, the two-space indent, the one-number-per-line array
// and the absence of a final newline all count.
constexpr char kDefaultsFile[] = R"({
  "recording_notifications": true,
  "time_based_reminders": true,
  "meeting_reminders": true,
  "respect_do_not_disturb": true,
  "notification_sound": true,
  "system_permission_granted": false,
  "consent_given": false,
  "manual_dnd_mode": false,
  "notification_preferences": {
    "show_recording_started": false,
    "show_recording_stopped": false,
    "show_recording_paused": true,
    "show_recording_resumed": true,
    "show_transcription_complete": true,
    "show_meeting_reminders": true,
    "show_system_errors": true,
    "meeting_reminder_minutes": [
      15,
      5
    ]
  }
})";

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes when the file itself is missing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next call reads it. It replaces earlier content but does not create the folder.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
// A second name for read(), for the place where a local variable called read hides the function
// within its own initialiser.
std::string notifications_read(const fs::path& path) { return read(path); }

class SettingsFileTest : public ::testing::Test {
 protected:
  // The path is captured by value, so the callable stays usable independently of the fixture.
  ConfigDir config() {
    return [dir = dir_.path() / "config"]() -> std::expected<fs::path, std::string> { return dir; };
  }
  // Creating the manager also makes the fennelstow folder, so tests call this before they put
  // anything at file().
  std::shared_ptr<ConsentManager> consent() {
    auto made = ConsentManager::create(config());
    EXPECT_TRUE(made) << made.error();
    return *made;
  }
  fs::path file() const { return dir_.path() / "config" / "fennelstow" / "notifications.json"; }

  fennelstow_test::TempDir dir_;
  common::log::CaptureSink sink_;
};

// Creating the manager makes only the folder; the file appears when the migration call finds none
// and writes the defaults.
TEST_F(SettingsFileTest, FirstMigrationWritesTheDefaultsInTheFixedLayout) {
  auto manager = consent();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "config" / "fennelstow"));
  EXPECT_FALSE(fs::exists(file()));
  auto settings = block_on(manager->get_settings_with_migration());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, NotificationSettings{});
  const std::string text = read(file());
  EXPECT_EQ(text, kDefaultsFile);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(sink_.contains(common::log::Level::info, "app_lib::notifications::settings",
                             "No notification settings file found, using defaults"));
  // Nothing but the file is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

// The provider's own text, "none", does not reach the caller; the fixed message replaces it.
TEST_F(SettingsFileTest, NoConfigFolderIsTheFixedError) {
  auto made = ConsentManager::create([]() -> std::expected<fs::path, std::string> { return std::unexpected("none"); });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Could not find config directory");
}

// The user's choices in a file that does not read are not silently lost:
// the file is kept aside under a new name with a warning, the defaults serve
// until the next save, and that save writes a fresh private file.
TEST_F(SettingsFileTest, ADamagedFileIsKeptAsideAndTheDefaultsServe) {
  // Valid JSON that lacks one required key. Two other values differ from the defaults, so a reader
  // that kept what it could would fail the comparison with the defaults below.
  ordered_json missing_key = NotificationSettings{}.to_json();
  missing_key["manual_dnd_mode"] = true;
  missing_key["notification_preferences"]["show_recording_started"] = true;
  missing_key.erase("consent_given");
  const std::string whole = [] {
    ordered_json chosen = NotificationSettings{}.to_json();
    chosen["manual_dnd_mode"] = true;
    chosen["notification_sound"] = false;
    return chosen.dump(2);
  }();
  // Four kinds of damage: a missing key, a file cut off halfway, bytes that are not JSON, and
  // 1048577 spaces, one byte more than 1 MiB.
  const std::string damages[] = {missing_key.dump(), whole.substr(0, whole.size() / 2), "\x01\xff junk",
                                 std::string((1u << 20) + 1, ' ')};
  // One manager serves all the rounds, so the consent saved in one round must not reappear when
  // the next damaged file is loaded.
  auto manager = consent();
  for (const std::string& damaged : damages) {
    write(file(), damaged);
    // Without this, a warning from an earlier round would satisfy the check below.
    sink_.clear();
    auto load = block_on(manager->load_settings());
    ASSERT_TRUE(load) << load.error();
    EXPECT_EQ(*load, NotificationSettings{});
    // The load itself moves the damaged file away; it does not wait for a save.
    EXPECT_FALSE(fs::exists(file()));
    bool warned = false;
    for (const auto& r : sink_.records()) warned |= r.level == common::log::Level::warn;
    EXPECT_TRUE(warned);

    // With the damaged file gone the setter starts from the defaults and changes one field. The
    // first file's manual_dnd_mode of true must therefore not come back in the saved text.
    ASSERT_TRUE(block_on(manager->set_consent(true)));
    NotificationSettings expected;
    expected.consent_given = true;
    EXPECT_EQ(read(file()), settings_file_text(expected));
    // The mask keeps only the read, write and execute bits, which must be exactly 0600.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Leaves just the set-aside copies in the folder, so the listing after the loop needs no
    // exception for the live file.
    fs::remove(file());
  }
  // Each damaged file is kept, none over another.
  std::multiset<std::string> kept;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("notifications.json.corrupt-")) << entry.path();
    kept.insert(read(entry.path()));
  }
  // A multiset ignores the order of the directory listing but still counts entries: if two rounds
  // chose the same name, one text would be missing here.
  EXPECT_EQ(kept, std::multiset<std::string>(std::begin(damages), std::end(damages)));
}

// A named pipe or a link in place of the file: every operation answers an
// error at once (nothing waits on the pipe) and nothing replaces it.
TEST_F(SettingsFileTest, SomethingOtherThanAFileIsAnErrorAndLeftAlone) {
  auto manager = consent();
  // Nobody opens the other end, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto load = block_on(manager->load_settings());
  ASSERT_FALSE(load);
  EXPECT_NE(load.error().find("a named pipe"), std::string::npos) << load.error();
  // Saving by renaming a new file into place would succeed over a pipe, so the setter and the
  // migration have to refuse before they write.
  EXPECT_FALSE(block_on(manager->set_manual_dnd(true)));
  EXPECT_FALSE(block_on(manager->get_settings_with_migration()));
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::fifo);

  fs::remove(file());
  // The link's target does not exist. Code that follows links would take this for a missing file
  // and could create elsewhere.json through it; the checks below rule out both that and replacing
  // the link.
  fs::create_symlink(dir_.path() / "elsewhere.json", file());
  auto linked = block_on(manager->set_consent(true));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("a symbolic link"), std::string::npos) << linked.error();
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.json"));
  // symlink_status looks at the link itself, where status would follow it and report that nothing
  // is there.
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::symlink);
}

// Unknown keys are accepted on reading but not carried along, so a setter's save writes only the
// known fields.
TEST_F(SettingsFileTest, ExtraKeysReadAndVanishAtTheNextSave) {
  auto manager = consent();
  ordered_json extra = NotificationSettings{}.to_json();
  extra["future_switch"] = {1, 2};
  extra["notification_preferences"]["also_new"] = "x";
  write(file(), extra.dump());
  ASSERT_TRUE(block_on(manager->load_settings()));
  ASSERT_TRUE(block_on(manager->set_manual_dnd(true)));
  EXPECT_EQ(read(file()).find("future_switch"), std::string::npos);
  EXPECT_EQ(read(file()).find("also_new"), std::string::npos);
  // Also proves that the save took place, since the two searches above would pass on a missing
  // file as well.
  EXPECT_TRUE(block_on(manager->load_settings())->manual_dnd_mode);
}

// The four values checked all differ from the defaults, so an answer that fell back to the
// defaults would fail. The empty reminder list must stay empty and not become 15 and 5.
TEST_F(SettingsFileTest, CompactJsonInAnyKeyOrderReads) {
  auto manager = consent();
  write(file(),
        R"({"notification_preferences":{"meeting_reminder_minutes":[],"show_system_errors":false,)"
        R"("show_meeting_reminders":true,"show_transcription_complete":true,"show_recording_resumed":true,)"
        R"("show_recording_paused":true,"show_recording_stopped":true,"show_recording_started":true},)"
        R"("manual_dnd_mode":true,"consent_given":true,"system_permission_granted":true,"notification_sound":false,)"
        R"("respect_do_not_disturb":false,"meeting_reminders":false,"time_based_reminders":false,"recording_notifications":false})");
  auto load = block_on(manager->load_settings());
  ASSERT_TRUE(load) << load.error();
  EXPECT_TRUE(load->manual_dnd_mode);
  EXPECT_FALSE(load->notification_preferences.show_system_errors);
  EXPECT_TRUE(load->notification_preferences.meeting_reminder_minutes.empty());
  EXPECT_FALSE(load->recording_notifications);
}

// Calls the parser directly because load_settings answers damaged text with defaults, which would
// hide the error message.
TEST_F(SettingsFileTest, ReaderRefusals) {
  const ordered_json good = NotificationSettings{}.to_json();
  struct Case {
    std::string text;
    std::string error_part;
  };
  ordered_json negative = good;
  negative["notification_preferences"]["meeting_reminder_minutes"] = {15, -1};
  ordered_json fraction = good;
  fraction["notification_preferences"]["meeting_reminder_minutes"] = {1.5};
  ordered_json wrong = good;
  wrong["consent_given"] = "true";
  // Spliced as text because a JSON object value cannot hold a key twice. substr(1) drops the
  // opening brace, so the result starts with consent_given and meets the same key again later on.
  const std::string dup = R"({"consent_given":true,)" + good.dump().substr(1);
  const Case cases[] = {
      {negative.dump(), "-1"},
      {fraction.dump(), "1.5"},
      {wrong.dump(), "expected a boolean"},
      {dup, "duplicate field `consent_given`"},
      {"[]", "struct NotificationSettings"},
      {good.dump().substr(0, 40), "line 1"},
  };
  for (const Case& c : cases) {
    auto read = parse_settings_file(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }
}

TEST(NotificationCodecTest, Table) {
  struct Case {
    ordered_json type;
    std::string expected;  // debug form, or the error's start
    bool ok;
  };
  // Variants without a value are plain strings, and those with one are objects with a single key:
  // {{"MeetingReminder", 5}} builds {"MeetingReminder": 5}. Names are case-sensitive, a negative
  // number of minutes is refused, and so is an object with two keys.
  const Case cases[] = {
      {"RecordingPaused", "RecordingPaused", true},
      {{{"SystemError", "any"}}, "SystemError(\"any\")", true},
      {{{"MeetingReminder", 5}}, "MeetingReminder(5)", true},
      {"Test", "Test", true},
      {"recordingPaused",
       "unknown variant `recordingPaused`, expected one of `RecordingStarted`, `RecordingStopped`, "
       "`RecordingPaused`, `RecordingResumed`, `TranscriptionComplete`, `MeetingReminder`, `SystemError` or `Test`",
       false},
      {{{"MeetingReminder", -1}}, "invalid value", false},
      {{{"SystemError", "a"}, {"Test", nullptr}}, "invalid type", false},
  };
  for (const Case& c : cases) {
    auto type = decode_type(c.type);
    if (c.ok) {
      ASSERT_TRUE(type) << c.type.dump() << " " << type.error();
      EXPECT_EQ(debug_form(*type), c.expected);
    } else {
      ASSERT_FALSE(type) << c.type.dump();
      EXPECT_TRUE(type.error().starts_with(c.expected)) << type.error();
    }
  }
}

// A null id and a missing icon both read as absent, whereas leaving out sound or title is an
// error.
TEST(NotificationCodecTest, NotificationRecords) {
  ordered_json base = {{"id", nullptr},          {"title", "T"},
                       {"body", "B"},            {"notification_type", "Test"},
                       {"priority", "Critical"}, {"timeout", {{"Seconds", 5}}},
                       {"sound", false},         {"actions", ordered_json::array()}};
  auto read = Notification::decode(base);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->priority, NotificationPriority::Critical);
  EXPECT_EQ(read->timeout.kind, NotificationTimeout::Kind::Seconds);
  EXPECT_EQ(read->timeout.seconds, 5u);
  EXPECT_FALSE(read->id);
  EXPECT_FALSE(read->icon);

  ordered_json no_sound = base;
  no_sound.erase("sound");
  EXPECT_EQ(Notification::decode(no_sound).error(), "missing field `sound`");
  // With both title and sound gone, the one error names title, which fixes the order in which
  // missing fields are reported.
  ordered_json neither = no_sound;
  neither.erase("title");
  EXPECT_EQ(Notification::decode(neither).error(), "missing field `title`");

  ordered_json rich = base;
  rich["timeout"] = "Never";
  rich["icon"] = "bell";
  rich["actions"] = {{{"id", "a"}, {"title", "Open"}, {"action_type", "Reply"}}};
  auto full = Notification::decode(rich);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->actions.at(0).action_type, NotificationActionType::Reply);
  // Only the action type changes, so the error from the nested action must come out with no text
  // put before it.
  rich["actions"] = {{{"id", "a"}, {"title", "Open"}, {"action_type", "Swipe"}}};
  EXPECT_TRUE(Notification::decode(rich).error().starts_with("unknown variant `Swipe`"));
}

TEST(NotificationCodecTest, SessionStartedBodies) {
  const auto plain = Notification::recording_started(std::nullopt);
  EXPECT_EQ(plain.body.size(), 88u);
  EXPECT_EQ(plain.body, "A session has started. Let others in the meeting know it is being transcribed for notes.");
  EXPECT_EQ(plain.title, "Fennelstow");
  EXPECT_EQ(plain.priority, NotificationPriority::High);
  EXPECT_EQ(plain.timeout.seconds, 5u);
  // An empty name still counts as a name, unlike nullopt, and leaves "started: ." in the body.
  // Markup in a name is passed through unchanged, as the next check shows.
  EXPECT_EQ(Notification::recording_started("").body,
            "Session started: . Let others know the meeting is being transcribed.");
  EXPECT_EQ(Notification::recording_started("<b>Q3</b>").body,
            "Session started: <b>Q3</b>. Let others know the meeting is being transcribed.");
}

// --- A writer killed mid-save ------------------------------------------------------

constexpr char kChildVariable[] = "FENNELSTOW_NOTIFY_SAVE_CHILD";

// Runs only in the child started below: saves two alternating records
// until it is killed.
TEST(SettingsSaveChild, SavesUntilKilled) {
  // The variable is both the switch and the folder to write in. An ordinary run has it unset and
  // skips, since the loop below has no end.
  const char* dir = std::getenv(kChildVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of KilledWriterLeavesOldOrNew";
  auto manager = ConsentManager::create([d = fs::path(dir)]() -> std::expected<fs::path, std::string> { return d; });
  ASSERT_TRUE(manager);
  NotificationSettings a;
  NotificationSettings b;
  b.consent_given = true;
  // The records differ in length, so writing one over the other in place could leave a mixture
  // that equals neither.
  b.notification_preferences.meeting_reminder_minutes.assign(2000, 7);  // a longer write
  // Written once the manager is ready, because the parent times its kill from this marker. It lies
  // outside the fennelstow folder, whose content the parent checks at the end.
  std::ofstream(fs::path(dir) / "started") << "1";
  for (unsigned i = 0;; ++i) {
    (void)(*manager)->save_blocking(i % 2 == 0 ? a : b);
  }
}

TEST(SettingsKillTest, KilledWriterLeavesOldOrNew) {
  fennelstow_test::TempDir dir;
  const fs::path file = dir.path() / "fennelstow" / "notifications.json";
  // These must match the two records in the child, as nothing else tells the parent what was being
  // saved.
  NotificationSettings a;
  NotificationSettings b;
  b.consent_given = true;
  b.notification_preferences.meeting_reminder_minutes.assign(2000, 7);
  // The fixed seed repeats the same sequence of waits, each from 1000 to 20999 microseconds, in
  // every run.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // A marker left from the previous round would end the wait below before the new child has
    // started saving. The settings file itself stays, so later rounds begin with what the last
    // kill left.
    fs::remove(dir.path() / "started");
    // The running binary's own path, whatever the working directory or the way it was started.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=SettingsSaveChild.SavesUntilKilled"};
    // Holds pointers into the strings of args, which must stay unchanged until the spawn. The list
    // has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv(kChildVariable, dir.path().c_str(), 1);
    pid_t pid = 0;
    // posix_spawn returns the error number itself. The child receives the variable through
    // environ; it is removed from this process straight afterwards.
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    ::unsetenv(kChildVariable);
    while (!fs::exists(dir.path() / "started")) ::usleep(1000);
    ::usleep(1000 + random() % 20000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit would mean the child skipped or failed its test, so the round would have
    // interrupted no save.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    if (!fs::exists(file)) continue;  // killed before its first rename
    // The strict parser reports a torn file as an error, where a manager would set it aside and
    // answer with defaults.
    auto read = parse_settings_file(notifications_read(file));
    ASSERT_TRUE(read) << "round " << round << ": " << read.error();
    EXPECT_TRUE(*read == a || *read == b) << "round " << round;
  }
  // The next start clears what a killed writer left half-written.
  auto manager = ConsentManager::create([&]() -> std::expected<fs::path, std::string> { return dir.path(); });
  // Creating the manager is what does the clearing, so it has to come before the folder is listed.
  ASSERT_TRUE(manager);
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "notifications.json");
  }
}

}  // namespace
}  // namespace app_lib::notifications
