// The meetings list reads each preview from the meeting's list_preview. Its
// answer is compared, byte for byte, with the answer of the query it
// replaced (which read every note run's whole result and cut the preview
// from it) on notebooks written through every path that writes a note run,
// and on a notebook written before the previews existed.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "database/migrations.h"
#include "database/repositories/json_forms.h"
#include "database/repositories/meeting.h"
#include "database/repositories/meeting_preview.h"
#include "database/repositories/query.h"
#include "database/repositories/summary.h"
#include "repositories/notebook_fixture.h"

namespace app_lib::database::repositories {
namespace {

using ordered_json = nlohmann::ordered_json;

// The list statement that read the notes: the reference.
constexpr std::string_view kListReadingNotes =
    "SELECT m.id, m.title, m.created_at, m.duration_seconds, p.result\n"
    "             FROM meetings m\n"
    "             LEFT JOIN summary_processes p ON p.meeting_id = m.id\n"
    "             ORDER BY m.created_at DESC";

std::string dump(const std::vector<MeetingListItem>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_ordered_json(item));
  return out.dump();
}

// The list's answer as the reference query and notes_preview give it.
std::string reference_answer(Connection& db) {
  auto statement = db.prepare(kListReadingNotes);
  EXPECT_TRUE(statement) << statement.error();
  if (!statement) return {};
  auto items = fetch_all(*statement, [](const RowReader& r) -> std::expected<MeetingListItem, std::string> {
    MeetingListItem item;
    DateTimeUtc created_at;
    std::optional<std::string> result;
    std::string error;
    if (!(assign(item.id, r.text("id"), error) && assign(item.title, r.text("title"), error) &&
          assign(created_at, r.datetime("created_at"), error) &&
          assign(item.duration_seconds, r.optional_real("duration_seconds"), error) &&
          assign(result, r.optional_text("result"), error))) {
      return std::unexpected(std::move(error));
    }
    item.created_at = common::format_rfc3339(created_at);
    if (result) item.preview = notes_preview(*result);
    return item;
  });
  EXPECT_TRUE(items) << items.error();
  return items ? dump(*items) : std::string();
}

std::string list_answer(Connection& db) {
  auto items = MeetingsRepository::list_meetings(db);
  EXPECT_TRUE(items) << items.error();
  return items ? dump(*items) : std::string();
}

const std::vector<std::string> kTitles = {
    "Budget review", "ÉTÉ : réunion à Zürich", "会议记录 第三季度", "Встреча команды", "🎉 Launch 🚀 party",
    "100% done_now", R"(it's "quoted" \ too)", "مراجعة الميزانية", "", "a_b%c", "Ångström ﬁ ß",
    "e\u0301 combining",
};

std::string long_line() {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "é日🎉_%";
  return s;  // 300 characters
}

// Notes as Markdown: qualifying lines in many scripts, lines that never
// qualify, and lines whose markup is stripped.
std::vector<std::string> markdown_cases() {
  std::string with_nul = "nul ";
  with_nul.push_back('\0');
  with_nul += " inside";
  std::string huge = "# Huge\n\n";
  while (huge.size() < 300'000) huge += "| row | of | a | table |\n";
  huge += "```\nfenced\n```\n- **the** line after 300 KB\n";
  return {
      "# Notes\n---\n| a | b |\n- **Budget** approved for `Q3`",
      "```\n# code\nline\n```\nAfter the fence",
      "~~~\n~~~\n> 1. [x] Ship it",
      "2024 was a year",
      "# Only\n## headings\n***\n| table |\n\n```\nfenced\n",
      "",
      "   \n\t\n",
      "Ligne avec accents : été, déjà, Noël",
      "第一行：预算已批准",
      "Строка на русском языке",
      "🎉🚀 emoji first ✨",
      "100% of _tasks_ done_now and 50%_off",
      "He said \"yes\" and 'no' \\ back",
      "line with CRLF\r\nsecond",
      with_nul,
      "* * *\n+ plus bullet",
      "- [ ] open task",
      std::string(300, 'x'),
      long_line(),
      "   ***bold italic***   ",
      huge,
  };
}

// Result documents: notes as a note run stores them, and texts that are
// not such a document.
std::vector<std::string> result_cases() {
  std::vector<std::string> out;
  for (const auto& md : markdown_cases()) {
    out.push_back(ordered_json{{"markdown", md}, {"reasoning_stripped", false}}.dump());
    out.push_back(ordered_json{{"english_cache", {{"markdown", "English " + md}}}, {"markdown", md}}.dump());
  }
  for (std::string raw : {
           "not json {", "", "[1, 2]", R"({"markdown": 7})", R"({"other": "Not the notes"})",
           R"({"markdown": "First", "markdown": "Second wins"})", R"({"markdown": "Shown", "markdown": null})",
           R"({"markdown": "a"} trailing)", "null", R"("just a string")", R"({"nested": {"markdown": "Deep"}})",
           R"({"markdown": "Escaped \u00e9t\u00e9 \ud83c\udf89 line"})", R"({"markdown": "bad \ud800 surrogate"})",
       }) {
    out.push_back(raw);
  }
  return out;
}

class MeetingListTest : public testing::NotebookTest {
 protected:
  void SetUp() override {
    NotebookTest::SetUp();
    // Answers are compared, not durability: no sync after each of the
    // many small transactions.
    exec("PRAGMA synchronous = OFF");
    results_ = result_cases();
  }

  const std::string& pick_result() { return results_[std::uniform_int_distribution<std::size_t>(0, results_.size() - 1)(random_)]; }
  const std::string& pick_title() { return kTitles[std::uniform_int_distribution<std::size_t>(0, kTitles.size() - 1)(random_)]; }
  // A result document holding notes, as the save command takes it.
  ordered_json pick_document() {
    for (;;) {
      auto parsed = ordered_json::parse(pick_result(), nullptr, false);
      if (parsed.is_object()) return parsed;
    }
  }

  DateTimeUtc at(std::size_t meeting, int offset = 0) {
    // Three meetings share each start time, so the order of equal times
    // is compared too.
    return *DateTimeUtc::from_unix(1'760'000'000 + static_cast<std::int64_t>(meeting / 3) * 3600 + offset);
  }

  void run(Connection& db, std::string_view sql, std::string_view a, std::string_view b = {}) {
    auto statement = db.prepare(sql);
    ASSERT_TRUE(statement) << statement.error();
    statement->bind(1, a);
    if (!b.empty()) statement->bind(2, b);
    ASSERT_TRUE(statement->run()) << sql;
  }

  void completed(Connection& db, const std::string& id, DateTimeUtc start, std::string_view result) {
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db, id, start));
    auto done = SummaryProcessesRepository::update_process_completed(db, id, start, result, 1, 2.5, "builtin-ai", start);
    ASSERT_TRUE(done && *done) << id;
  }

  // Meetings written through every path that writes, regenerates or
  // removes a note run, through raw statements as a repair would, and with
  // foreign keys off as older builds wrote.
  void fill(Connection& db, std::size_t meetings) {
    for (std::size_t i = 0; i < meetings; ++i) {
      const std::string id = std::format("meeting-{:04}", i);
      const DateTimeUtc start = at(i);
      ASSERT_TRUE(MeetingsRepository::create_meeting(db, id, pick_title(), start));
      if (i % 4 != 0) {
        ASSERT_TRUE(MeetingsRepository::set_duration(db, id, 60.0 * static_cast<double>(i) + 0.25));
      }
      const DateTimeUtc later = at(i, 60);
      switch (i % 16) {
        case 0:  // never had a note run
          break;
        case 1:  // a run that never finished: no result
          ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db, id, start));
          break;
        case 2:
          completed(db, id, start, pick_result());
          break;
        case 3: {  // notes saved by hand during a run that then failed: the old notes are back
          completed(db, id, start, pick_result());
          ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db, id, later));
          auto saved = SummaryProcessesRepository::update_meeting_summary(db, id, pick_document(), later);
          ASSERT_TRUE(saved && *saved);
          auto failed = SummaryProcessesRepository::update_process_failed(db, id, later, "model failed", later);
          ASSERT_TRUE(failed && *failed);
          break;
        }
        case 4: {  // a regeneration cancelled
          completed(db, id, start, pick_result());
          ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db, id, later));
          auto cancelled = SummaryProcessesRepository::update_process_cancelled(db, id, later, later);
          ASSERT_TRUE(cancelled && *cancelled);
          break;
        }
        case 5: {  // notes edited and saved
          completed(db, id, start, pick_result());
          auto saved = SummaryProcessesRepository::update_meeting_summary(db, id, pick_document(), later);
          ASSERT_TRUE(saved && *saved);
          break;
        }
        case 6:  // deleted
          completed(db, id, start, pick_result());
          ASSERT_TRUE(MeetingsRepository::delete_meeting(db, id).value_or(false));
          break;
        case 7:  // deleted, then made again under the same id with other notes
          completed(db, id, start, pick_result());
          ASSERT_TRUE(MeetingsRepository::delete_meeting(db, id).value_or(false));
          ASSERT_TRUE(MeetingsRepository::create_meeting(db, id, pick_title(), start));
          completed(db, id, later, pick_result());
          break;
        case 8:  // renamed after its notes
          completed(db, id, start, pick_result());
          ASSERT_TRUE(MeetingsRepository::update_meeting_name(db, id, pick_title(), later));
          break;
        case 9:  // regenerated with new notes
          completed(db, id, start, pick_result());
          completed(db, id, later, pick_result());
          break;
        case 10:  // result replaced by a raw statement
          completed(db, id, start, pick_result());
          run(db, "UPDATE summary_processes SET result = ?1 WHERE meeting_id = ?2", pick_result(), id);
          break;
        case 11:  // note run removed, then its result cleared on a new one
          completed(db, id, start, pick_result());
          run(db, "DELETE FROM summary_processes WHERE meeting_id = ?1", id);
          ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db, id, later));
          run(db, "UPDATE summary_processes SET result = NULL WHERE meeting_id = ?1", id);
          break;
        case 12: {  // a note run moved to another meeting
          const std::string other = id + "-other";
          ASSERT_TRUE(MeetingsRepository::create_meeting(db, other, pick_title(), later));
          completed(db, id, start, pick_result());
          run(db, "UPDATE summary_processes SET meeting_id = ?1 WHERE meeting_id = ?2", other, id);
          break;
        }
        case 13:  // meeting removed by a raw statement: its rows go by cascade
          completed(db, id, start, pick_result());
          run(db, "DELETE FROM meetings WHERE id = ?1", id);
          break;
        case 14: {  // with foreign keys off, as older builds wrote: the note run stored before its meeting
          const std::string late = id + "-late";
          ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF"));
          ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db, late, start));
          auto done = SummaryProcessesRepository::update_process_completed(db, late, start, pick_result(), 1, 2.5,
                                                                           "builtin-ai", start);
          ASSERT_TRUE(done && *done);
          ASSERT_TRUE(MeetingsRepository::create_meeting(db, late, pick_title(), later));
          ASSERT_TRUE(db.execute("PRAGMA foreign_keys = ON"));
          break;
        }
        case 15: {  // the same, and a meeting renumbered onto that note run
          const std::string target = id + "-renumbered";
          ASSERT_TRUE(db.execute("PRAGMA foreign_keys = OFF"));
          ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process(db, target, start));
          auto done = SummaryProcessesRepository::update_process_completed(db, target, start, pick_result(), 1, 2.5,
                                                                           "builtin-ai", start);
          ASSERT_TRUE(done && *done);
          run(db, "UPDATE meetings SET id = ?1 WHERE id = ?2", target, id);
          ASSERT_TRUE(db.execute("PRAGMA foreign_keys = ON"));
          break;
        }
      }
    }
  }

  std::vector<std::string> results_;
  std::mt19937 random_{20261218};
};

TEST_F(MeetingListTest, TheListAnswersAsTheNotesWouldOnEveryWritePath) {
  fill(db(), 280);
  if (HasFatalFailure()) return;
  const std::string expected = reference_answer(db());
  ASSERT_GT(expected.size(), 1000u);
  EXPECT_EQ(list_answer(db()), expected);
  // Meetings without a note run have no preview, whatever happened to them.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM meetings m WHERE m.list_preview IS NOT NULL AND NOT EXISTS "
                      "(SELECT 1 FROM summary_processes p WHERE p.meeting_id = m.id)"),
            0);
}

// A damaged notes record (a blob, or text that is not UTF-8) used to fail
// the whole list; the preview is now cut when the record is written, so
// the meeting is listed without one and the others stay reachable.
TEST_F(MeetingListTest, ADamagedNotesRecordGivesNoPreviewInsteadOfFailingTheList) {
  ASSERT_TRUE(MeetingsRepository::create_meeting(db(), "blob", "Blob", at(0)));
  ASSERT_TRUE(MeetingsRepository::create_meeting(db(), "latin1", "Latin-1", at(3)));
  ASSERT_TRUE(MeetingsRepository::create_meeting(db(), "fine", "Fine", at(6)));
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
       "('blob', 'completed', 'c', 'u', CAST('{\"markdown\":\"Blob notes\"}' AS BLOB)), "
       "('latin1', 'completed', 'c', 'u', CAST(X'7B226D61726B646F776E223A22E9746522207D' AS TEXT)), "
       "('fine', 'completed', 'c', 'u', '{\"markdown\":\"Fine notes\"}')");
  EXPECT_EQ(list_answer(db()),
            R"([{"id":"fine","title":"Fine","created_at":"2025-10-09T10:53:20+00:00","duration_seconds":null,"preview":"Fine notes"},)"
            R"({"id":"latin1","title":"Latin-1","created_at":"2025-10-09T09:53:20+00:00","duration_seconds":null,"preview":null},)"
            R"({"id":"blob","title":"Blob","created_at":"2025-10-09T08:53:20+00:00","duration_seconds":null,"preview":"Blob notes"}])");
}

TEST_F(MeetingListTest, ANotebookWrittenBeforeThePreviewsIsFilledWhenOpened) {
  const auto path = dir_ / "older.sqlite";
  const std::string_view key = "older key";
  const auto bytes = std::as_bytes(std::span(key.data(), key.size()));
  std::string before;
  {
    auto old = Connection::open_keyed(path, bytes);
    ASSERT_TRUE(old) << old.error().text();
    ASSERT_TRUE((*old)->execute("PRAGMA synchronous = OFF"));
    // Every migration before the one that adds the previews.
    const auto migrations = notebook_migrations();
    const auto previews = std::ranges::find(migrations, 20261218000000, &Migration::version);
    ASSERT_NE(previews, migrations.end());
    ASSERT_TRUE(run_migrations(**old, migrations.first(static_cast<std::size_t>(previews - migrations.begin()))));
    ASSERT_FALSE((*old)->prepare("SELECT list_preview FROM meetings")) << "made with the previews";
    fill(**old, 280);
    if (HasFatalFailure()) return;
    before = reference_answer(**old);
  }
  ASSERT_GT(before.size(), 1000u);
  // Opened the way the unlock opens it: the manager runs the migrations.
  auto opened = DatabaseManager::open_encrypted(path, bytes);
  ASSERT_TRUE(opened) << opened.error().text;
  {
    auto lease = opened->pool()->acquire();
    ASSERT_TRUE(lease) << lease.error().text;
    EXPECT_EQ(list_answer(lease->get()), before);
    EXPECT_EQ(reference_answer(lease->get()), before);
  }
  opened->cleanup();
}

}  // namespace
}  // namespace app_lib::database::repositories
