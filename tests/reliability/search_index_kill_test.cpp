// The search index's migration killed with SIGKILL: a notebook made before
// the index, large enough that filling it takes a while, is unlocked by the
// real harness and killed at points spread over the unlock (fixed seed).
// Whatever the kill hit, the notebook then passes SQLite's integrity check,
// holds the migration either whole (its record, the index and its triggers)
// or not at all, opens again through the harness, and lists and searches
// exactly as before.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/manager.h"
#include "database/migrations.h"
#include "database/repositories/json_forms.h"
#include "database/repositories/meeting.h"
#include "database/sqlite.h"
#include "repositories/full_scan_search.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
namespace repo = database::repositories;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kHarness = HARNESS_PATH;
constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::int64_t kIndexVersion = 20261218000001;
// Enough meetings that the migration takes a while, so kills spread over the
// measured unlock land inside it; the sanitized build runs each step many
// times slower, so a fifth of them gives it as long a migration.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kMeetings = 500;
#else
constexpr int kMeetings = 2500;
#endif

const std::vector<std::string> kQueries = {"milestone", "MileStone", "sync 12", "ÉCOLE", "école", "%", "zz",
                                           "decision_", "zeppelin", "Weekly sync 1%9", "🚀"};

std::span<const std::byte> passphrase_bytes() { return std::as_bytes(std::span(kPassphrase.data(), kPassphrase.size())); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What list and search answer, as the commands put it.
struct Answers {
  ordered_json list = ordered_json::array();
  std::vector<ordered_json> searches;
  bool operator==(const Answers&) const = default;
};

// Meeting notes of about 5 KB from a small vocabulary, some with accents,
// some with a word in every third meeting.
std::string notes_for(int meeting, std::mt19937& random) {
  static const char* const words[] = {"release", "Budget", "école", "ÉCOLE", "roadmap", "decision", "🚀",
                                      "question", "follow-up", "agreed", "Straße", "pilot"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::string md = std::format("# Weekly meeting {}\n\n", meeting);
  if (meeting % 3 == 0) md += "- The milestone was agreed.\n";
  while (md.size() < 5000) {
    md += "- ";
    for (int i = 0; i < 10; ++i) md += std::string(words[pick(random)]) + " ";
    md += "\n";
  }
  return md;
}

// A notebook with every migration before the index, filled, and what list
// and search answer on it.
Answers make_old_notebook(const fs::path& file) {
  auto db = database::Connection::open_keyed(file, passphrase_bytes());
  EXPECT_TRUE(db) << db.error().text();
  const auto migrations = database::notebook_migrations();
  EXPECT_EQ(migrations.back().version, kIndexVersion);
  EXPECT_TRUE(database::run_migrations(**db, migrations.first(migrations.size() - 1)));
  std::mt19937 random(1218);
  EXPECT_TRUE((*db)->execute("BEGIN"));
  for (int i = 0; i < kMeetings; ++i) {
    const std::string id = std::format("meeting-{:05}", i);
    auto meeting = (*db)->prepare("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)");
    const std::string at = std::format("2026-01-{:02}T{:02}:00:00+00:00", 1 + i / 240 % 28, i % 24);
    meeting->bind(1, id).bind(2, std::format("Weekly sync {}", i)).bind(3, at).bind(4, at);
    EXPECT_TRUE(meeting->run());
    if (i % 5 == 4) continue;  // no notes
    auto notes = (*db)->prepare(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
        "VALUES (?, 'completed', ?, ?, ?)");
    notes->bind(1, id).bind(2, at).bind(3, at).bind(4, ordered_json{{"markdown", notes_for(i, random)}}.dump());
    EXPECT_TRUE(notes->run());
  }
  EXPECT_TRUE((*db)->execute("COMMIT"));

  Answers answers;
  auto list = repo::MeetingsRepository::list_meetings(**db);
  EXPECT_TRUE(list) << list.error();
  for (const auto& item : *list) answers.list.push_back(repo::to_ordered_json(item));
  for (const std::string& query : kQueries) {
    auto hits = repo::testing::full_scan_search(**db, query);
    EXPECT_TRUE(hits) << hits.error();
    ordered_json out = ordered_json::array();
    for (const auto& hit : *hits) out.push_back(repo::to_ordered_json(hit));
    answers.searches.push_back(std::move(out));
  }
  return answers;
}

// Whether the migration is there: nothing of it, or all of it.
enum class Applied { no, yes, torn };

Applied inspect(const fs::path& file, std::string& problem) {
  auto db = database::Connection::open_keyed(file, passphrase_bytes());
  if (!db) {
    problem = "the notebook does not open: " + db.error().text();
    return Applied::torn;
  }
  const auto text = [&](std::string_view sql) -> std::string {
    auto statement = (*db)->prepare(sql);
    if (!statement) return "error: " + statement.error();
    auto row = statement->step();
    if (!row || !*row) return "no row";
    return statement->column_text(0).value_or("NULL");
  };
  if (const std::string integrity = text("PRAGMA integrity_check"); integrity != "ok") {
    problem = "integrity check: " + integrity;
    return Applied::torn;
  }
  const std::string recorded = text(std::format("SELECT count(*) FROM _sqlx_migrations WHERE version = {}", kIndexVersion));
  const std::string clean = text("SELECT count(*) FROM _sqlx_migrations WHERE success = false");
  const std::string objects = text("SELECT count(*) FROM sqlite_master WHERE name LIKE 'meeting_search%'");
  // The index's own check: its contents agree with its structure.
  if (recorded == "1" && clean == "0" && objects != "0") {
    auto check = (*db)->execute("INSERT INTO meeting_search (meeting_search, rank) VALUES ('integrity-check', 0)");
    if (!check) {
      problem = "the index fails its check: " + check.error();
      return Applied::torn;
    }
    return Applied::yes;
  }
  if (recorded == "0" && clean == "0" && objects == "0") return Applied::no;
  problem = std::format("record {}, unfinished {}, index objects {}", recorded, clean, objects);
  return Applied::torn;
}

// Unlocks through the harness and asks list and each search.
Answers ask(const fs::path& dir) {
  fennelstow_test::HarnessClient harness(kHarness, dir / "data", dir / "stderr.log");
  Answers answers;
  const auto unlocked = harness.call("confidential_unlock_vault", {{"passphrase", kPassphrase}});
  EXPECT_TRUE(unlocked.ok()) << unlocked.text << "\n" << read_file(dir / "stderr.log");
  const auto list = harness.call("api_get_meetings");
  EXPECT_TRUE(list.ok()) << list.text;
  answers.list = list.value();
  for (const std::string& query : kQueries) {
    const auto found = harness.call("api_search_transcripts", {{"query", query}});
    EXPECT_TRUE(found.ok()) << found.text;
    answers.searches.push_back(found.value());
  }
  return answers;
}

TEST(SearchIndexKill, AMigrationKilledAtAnyPointIsWholeOrAbsentAndSearchAnswersAsBefore) {
  fennelstow_test::TempDir pristine_dir;
  const fs::path pristine = pristine_dir.path() / "old.sqlite";
  const Answers before = make_old_notebook(pristine);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(before.list.size(), static_cast<std::size_t>(kMeetings));
  ASSERT_GT(before.searches[0].size(), 100u);  // "milestone"

  std::mt19937 random(20261218);
  milliseconds whole_unlock{0};
  int applied = 0, absent = 0;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(std::format("round {}", round));
    fennelstow_test::TempDir dir;
    fs::create_directories(dir.path() / "data");
    const fs::path file = dir.path() / "data" / database::kNotebookFileName;
    fs::copy_file(pristine, file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    {
      fennelstow_test::HarnessClient harness(kHarness, dir.path() / "data", dir.path() / "stderr.log");
      const auto started = Clock::now();
      (void)harness.send_command("confidential_unlock_vault", {{"passphrase", kPassphrase}});
      // The first round runs the unlock to its end and measures it; the others
      // are killed at points spread over that time and a little past it.
      const auto kill_at =
          round == 0 ? started + std::chrono::minutes(4)
                     : started + milliseconds(std::uniform_int_distribution<long>(
                                     whole_unlock.count() * (round - 1) / (kRounds - 1),
                                     whole_unlock.count() * round / (kRounds - 1) + 20)(random));
      auto answer = harness.next(kill_at);
      if (round == 0) {
        ASSERT_TRUE(answer) << read_file(dir.path() / "stderr.log");
        ASSERT_TRUE(answer->ok()) << answer->text;
        whole_unlock = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      }
      harness.kill();
      (void)harness.exit_code();
    }
    std::string problem;
    const Applied state = inspect(file, problem);
    ASSERT_NE(state, Applied::torn) << problem;
    (state == Applied::yes ? applied : absent) += 1;

    // Opened again: the migration completes if it had not, and the answers
    // are those of the notebook before it.
    EXPECT_EQ(ask(dir.path()), before) << read_file(dir.path() / "stderr.log");
    EXPECT_EQ(inspect(file, problem), Applied::yes) << problem;
  }
  std::cout << std::format("a whole unlock took {} ms; after the kills the index was there {} times, absent {} times\n",
                           whole_unlock.count(), applied, absent);
}

}  // namespace
}  // namespace app_lib
