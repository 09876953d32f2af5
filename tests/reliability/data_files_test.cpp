// The application's data files as a person, another program or a crash can
// leave them, through the real harness: a named pipe or a link in place of
// each file, damaged settings, temporary files of a killed writer that carry
// the harness's own process id (as every start in a container does), and
// large notes read back.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "database/sqlite.h"
#include "shell/operations.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string kHarness = HARNESS_PATH;
constexpr std::string_view kPassphrase = "correct horse battery staple";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// /proc/<pid>/status fields in kB.
std::optional<long> status_kb(pid_t pid, std::string_view field) {
  std::ifstream in(std::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

char process_state(pid_t pid) {
  std::ifstream in(std::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Starts the harness stopped: a shell stops itself, keeping its process id
// through the exec, until SIGCONT.
const std::vector<std::string> kStopFirst = {"/bin/sh", "-c", "kill -STOP $$; exec \"$0\" \"$@\""};

// The harness over `dir`/data, its log in `dir`/stderr.log.
class Harness : public fennelstow_test::JsonHarness {
 public:
  // `stopped`: the harness stops itself before it starts (its process id is
  // known then, and stays its own through the exec), until resume().
  explicit Harness(const fs::path& dir, bool stopped = false)
      : JsonHarness(kHarness, dir / "data", dir / "stderr.log",
                    {.command_prefix = stopped ? kStopFirst : std::vector<std::string>{}}) {
    if (!stopped) return;
    (void)eventually([&] { return process_state(pid()) == 'T'; });
    EXPECT_EQ(process_state(pid()), 'T');
  }

  void resume() { ::kill(pid(), SIGCONT); }

  // Ends the input and waits for the exit line; its code.
  std::optional<ordered_json> finish() {
    close_stdin();
    const auto line = exit_line();
    if (!line) return std::nullopt;
    return ordered_json::parse(*line)["exit"];
  }
};

std::string error_of(const ordered_json& answer) {
  return answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : answer.dump();
}

ordered_json unlock_args() { return {{"passphrase", kPassphrase}}; }

enum class Put { pipe, dangling_link };

// Each data file replaced by a named pipe or a link: the application
// starts, answers at once with an error that says what is there, leaves it
// where it is, and keeps answering. (A pipe used to be opened for reading,
// which waits for a writer for ever: at start-up for the window frame, on
// the main thread or under a store's lock for the others.)
TEST(DataFilesTest, SomethingOtherThanAFileNeverStopsTheApplication) {
  struct Case {
    std::string file;  // under the data folder
    Put put;
    std::string cmd;
    ordered_json args;
    std::string error_part;  // empty: the command succeeds
  };
  const Case cases[] = {
      {"lock-restart-window.json", Put::pipe, "plugin:os|platform", ordered_json::object(), ""},
      {"preferences.json", Put::pipe, "plugin:store|get",
       {{"path", shell::kPageStoreFile}, {"key", shell::kPageStoreKey}}, "a named pipe"},
      {"recording_preferences.json", Put::pipe, "set_recording_preferences",
       {{"preferences", ordered_json::object()}}, "a named pipe"},
      {"onboarding-status.json", Put::pipe, "get_onboarding_status", ordered_json::object(), "a named pipe"},
      {"onboarding-status.json", Put::dangling_link, "save_onboarding_status_cmd",
       {{"status",
         {{"version", "2.0"},
          {"completed", false},
          {"current_step", 2},
          {"model_status", {{"parakeet", "not_downloaded"}, {"summary", "not_downloaded"}}},
          {"last_updated", "2026-01-01T00:00:00Z"}}}},
       "a symbolic link"},
      {"config/fennelstow/notifications.json", Put::pipe, "get_notification_settings", ordered_json::object(),
       "a named pipe"},
      {std::string(database::kNotebookFileName), Put::pipe, "confidential_unlock_vault", unlock_args(),
       "a named pipe"},
      {std::string(database::kNotebookFileName), Put::dangling_link, "confidential_unlock_vault", unlock_args(),
       "a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.put == Put::pipe ? " (pipe)" : " (link)"));
    fennelstow_test::TempDir dir;
    const fs::path path = dir / "data" / c.file;
    fs::create_directories(path.parent_path());
    const fs::path target = dir / "elsewhere";
    if (c.put == Put::pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_symlink(target, path);
    }
    {
      Harness harness(dir.path());
      const ordered_json answer = harness.request(c.cmd, c.args);
      if (c.error_part.empty()) {
        EXPECT_EQ(answer["ok"], true) << answer.dump();
      } else {
        ASSERT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_NE(error_of(answer).find(c.error_part), std::string::npos) << error_of(answer);
        EXPECT_NE(error_of(answer).find(path.filename().string()), std::string::npos) << error_of(answer);
      }
      // The main thread and the stores are free.
      EXPECT_EQ(harness.request("plugin:os|platform")["result"], "linux");
      EXPECT_EQ(harness.request("plugin:store|get", {{"path", shell::kPageStoreFile}, {"key", shell::kPageStoreKey}})
                    .value("ok", false),
                c.file != "preferences.json");
      EXPECT_EQ(harness.finish(), ordered_json(0));
    }
    EXPECT_EQ(fs::symlink_status(path).type(), c.put == Put::pipe ? fs::file_type::fifo : fs::file_type::symlink);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "something was created through the link";
  }
}

// Every start in a container gets the same process id, so a killed
// writer's temporary files can carry the id of the next start: they are
// all removed at the first open, and saves never trip over one.
TEST(DataFilesTest, LeftoversCarryingTheHarnesssOwnProcessId) {
  fennelstow_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path config = data / "config" / "fennelstow";
  fs::create_directories(config);
  Harness harness(dir.path(), /*stopped=*/true);
  for (int n = 0; n < 64; ++n) {
    write_file(data / std::format(".preferences.json.tmp-{}-{}", harness.pid(), n), "{\"half");
    write_file(config / std::format(".notifications.json.tmp-{}-{}", harness.pid(), n), "{\"half");
  }
  harness.resume();
  for (int n = 0; n < 3; ++n) {
    const ordered_json saved = harness.request(
        "plugin:store|set",
        {{"path", shell::kPageStoreFile}, {"key", shell::kPageStoreKey}, {"value", std::format("save {}", n)}});
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    const ordered_json dnd = harness.request("set_manual_dnd", {{"enabled", n % 2 == 0}});
    EXPECT_EQ(dnd["ok"], true) << dnd.dump();
  }
  EXPECT_EQ(harness.finish(), ordered_json(0));
  EXPECT_EQ(names_starting(data, ".preferences.json.tmp-"), std::vector<std::string>{});
  EXPECT_EQ(names_starting(config, ".notifications.json.tmp-"), std::vector<std::string>{});
  auto prefs = common::parse_strict(read_file(data / "preferences.json"));
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ((*prefs)[std::string(shell::kPageStoreKey)], "save 2");
  EXPECT_NE(read_file(config / "notifications.json").find("\"manual_dnd_mode\": true"), std::string::npos);
}

// Damaged settings are kept aside, not reset in place: the application
// answers from the defaults, the next save writes a fresh private file, and
// what the user had stays in the kept file.
TEST(DataFilesTest, DamagedSettingsAreKeptAside) {
  fennelstow_test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path config = data / "config" / "fennelstow";
  const std::string onboarding = R"({"status":{"version":"2.0","completed":true,"completed":true}})";
  const std::string notifications = R"({"manual_dnd_mode": true, "notification_sound": fal)";
  write_file(data / "onboarding-status.json", onboarding);
  write_file(config / "notifications.json", notifications);
  {
    Harness harness(dir.path());
    const ordered_json status = harness.request("get_onboarding_status");
    EXPECT_EQ(status["ok"], true) << status.dump();
    EXPECT_EQ(status["result"], nullptr);
    const ordered_json settings = harness.request("get_notification_settings");
    ASSERT_EQ(settings["ok"], true) << settings.dump();
    EXPECT_EQ(settings["result"]["manual_dnd_mode"], false);
    EXPECT_EQ(settings["result"]["notification_sound"], true);
    const ordered_json saved = harness.request(
        "save_onboarding_status_cmd",
        {{"status",
          {{"version", "2.0"},
           {"completed", false},
           {"current_step", 3},
           {"model_status", {{"parakeet", "not_downloaded"}, {"summary", "not_downloaded"}}},
           {"last_updated", "2026-01-01T00:00:00Z"}}}});
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(harness.request("get_onboarding_status")["result"]["current_step"], 3);
    EXPECT_EQ(harness.finish(), ordered_json(0));
  }
  for (const auto& [folder, name, text] : {std::tuple{data, std::string("onboarding-status.json"), onboarding},
                                           std::tuple{config, std::string("notifications.json"), notifications}}) {
    const auto kept = names_starting(folder, name + ".corrupt-");
    ASSERT_EQ(kept.size(), 1u) << name;
    EXPECT_EQ(read_file(folder / kept[0]), text);
    struct stat info {};
    ASSERT_EQ(::stat((folder / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// --- Sizes ---------------------------------------------------------------

constexpr std::size_t kNotesBytes = 5u << 20;

// A notebook made by the harness, holding one meeting whose stored notes
// are a 5 MiB document.
void seed_large_notes(const fs::path& dir) {
  {
    Harness harness(dir);
    const ordered_json unlocked = harness.request("confidential_unlock_vault", unlock_args());
    ASSERT_EQ(unlocked["ok"], true) << unlocked.dump();
    ASSERT_EQ(harness.finish(), ordered_json(0));
  }
  auto db = database::Connection::open_keyed(
      dir / "data" / database::kNotebookFileName,
      std::as_bytes(std::span(kPassphrase.data(), kPassphrase.size())));
  ASSERT_TRUE(db) << db.error().text();
  // Many short lines and markup, as real notes have.
  std::string markdown = "# Notes\n\n";
  for (int i = 0; markdown.size() < kNotesBytes; ++i) markdown += std::format("- **point {}** said `x` by _someone_\n", i);
  const std::string result = common::dump_compact(ordered_json{{"markdown", markdown}});
  // Raw statements, on a connection of the application all the same: the
  // notebook's triggers keep the list preview for them as for any write.
  ASSERT_TRUE((*db)->execute(
      "INSERT INTO meetings (id, title, created_at, updated_at) VALUES "
      "('m-large', 'large notes', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"));
  auto insert = (*db)->prepare(
      "INSERT INTO summary_processes (meeting_id, status, result, created_at, updated_at) VALUES "
      "('m-large', 'completed', ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  ASSERT_TRUE(insert);
  insert->bind(1, result);
  ASSERT_TRUE(insert->run());
}

// How much the harness's resident memory rose at its peak during one
// request, above what it held just before.
long peak_rise_kb(Harness& harness, const std::string& cmd, const ordered_json& args, ordered_json& answer) {
  // "5" resets the peak to the memory held now (Linux 4.0 and later).
  std::ofstream(std::format("/proc/{}/clear_refs", harness.pid())) << "5";
  const long before = status_kb(harness.pid(), "VmRSS").value_or(0);
  EXPECT_LE(status_kb(harness.pid(), "VmHWM").value_or(0), before + 1024) << "the peak was not reset";
  answer = harness.request(cmd, args);
  return status_kb(harness.pid(), "VmHWM").value_or(0) - before;
}

// Reading back a large stored text costs a few copies of it, not dozens
// (it used to keep a record of every character: about 30 times its size).
// Memory, unlike time, does not depend on how busy the machine is.
TEST(DataFilesTest, LargeNotesReadBackWithinFourTimesTheirSize) {
  fennelstow_test::TempDir dir;
  seed_large_notes(dir.path());
  if (HasFatalFailure()) return;
  Harness harness(dir.path());
  ASSERT_EQ(harness.request("confidential_unlock_vault", unlock_args())["ok"], true);
  // Once first, so that what any first call sets up is in the baseline.
  ASSERT_EQ(harness.request("api_get_meetings")["ok"], true);
  ASSERT_EQ(harness.request("api_get_meeting", {{"meetingId", "m-large"}})["ok"], true);

  const long limit_kb = 4 * static_cast<long>(kNotesBytes / 1024);
  ordered_json answer;
  const long list_kb = peak_rise_kb(harness, "api_get_meetings", ordered_json::object(), answer);
  ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 500);
  ASSERT_EQ(answer["result"].size(), 1u);
  EXPECT_EQ(answer["result"][0]["preview"], "point 0 said x by someone");
  const long one_kb = peak_rise_kb(harness, "api_get_meeting", {{"meetingId", "m-large"}}, answer);
  ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 500);
  std::printf("peak memory above baseline for 5 MiB of notes: api_get_meetings %ld KiB, api_get_meeting %ld KiB\n",
              list_kb, one_kb);
  EXPECT_LE(list_kb, limit_kb);
  EXPECT_LE(one_kb, limit_kb);
  EXPECT_EQ(harness.finish(), ordered_json(0));
}

// A title has a bound, and so has a search text (one of about 50,000
// characters used to reach SQLite's own "LIKE or GLOB pattern too
// complex"); both are refused with the application's own words.
TEST(DataFilesTest, TitlesAndSearchTextsHaveABound) {
  fennelstow_test::TempDir dir;
  seed_large_notes(dir.path());
  if (HasFatalFailure()) return;
  Harness harness(dir.path());
  ASSERT_EQ(harness.request("confidential_unlock_vault", unlock_args())["ok"], true);

  std::string longest;
  for (std::size_t i = 0; i < database::repositories::kMaxTitleCharacters; ++i) longest += "é";
  const ordered_json kept = harness.request("api_save_meeting_title", {{"meetingId", "m-large"}, {"title", longest}});
  EXPECT_EQ(kept["ok"], true) << kept.dump().substr(0, 300);
  const ordered_json refused =
      harness.request("api_save_meeting_title", {{"meetingId", "m-large"}, {"title", longest + "e"}});
  EXPECT_EQ(error_of(refused), database::repositories::kTitleTooLong);
  EXPECT_EQ(harness.request("api_get_meeting", {{"meetingId", "m-large"}})["result"]["title"], longest);

  const ordered_json found = harness.request("api_search_transcripts", {{"query", "point 12345"}});
  ASSERT_EQ(found["ok"], true) << found.dump().substr(0, 300);
  EXPECT_EQ(found["result"].size(), 1u);
  for (const std::size_t length : {std::size_t{1001}, std::size_t{50'000}}) {
    const ordered_json searched = harness.request("api_search_transcripts", {{"query", std::string(length, 'a')}});
    EXPECT_EQ(error_of(searched), database::repositories::kSearchTooLong) << length;
  }
  EXPECT_EQ(harness.finish(), ordered_json(0));
}

}  // namespace
}  // namespace app_lib
