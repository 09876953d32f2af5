/*
 * Exercises the meetings repository against a real notebook database: creating, reading, renaming,
 * deleting, listing and searching. Rows are set up through the repository, or by raw SQL where a
 * test needs a stored form or a related table that the repository calls here do not write. Results
 * are checked both through the returned values and by reading the tables back, and some tests also
 * capture the log. The fixture supplies the connection, a second one without a schema for calls
 * that must not reach the database, and the pool used by the concurrent test.
 */
#include "database/repositories/meeting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "database/repositories/json_forms.h"
#include "repositories/notebook_fixture.h"

namespace app_lib::database::repositories {
namespace {

using common::log::CaptureSink;
using common::log::Level;

// The exact text matters, since the repository reports errors as plain strings and callers have
// nothing else to compare.
const std::string kEmptyIdText = "encountered unexpected or invalid data: meeting_id cannot be empty";

// The helpers use the fixture's leased connection. Their ASSERT macros return only from the helper
// itself, so a test goes on running after a failed setup step, though it is still marked as
// failed.
class MeetingsTest : public testing::NotebookTest {
 protected:
  // The result is dereferenced unchecked, so day and hour must form a real time in March 2025.
  DateTimeUtc time(unsigned day, unsigned hour = 9) { return *DateTimeUtc::from_civil(2025, 3, day, hour, 0, 0); }

  void create(const std::string& id, const std::string& title, DateTimeUtc at) {
    ASSERT_TRUE(MeetingsRepository::create_meeting(db(), id, title, at).has_value());
  }

  // A finished note run whose result document holds `markdown`.
  void notes(const std::string& id, const nlohmann::json& result) {
    // The run is inserted by plain SQL, with no start or completion step. The list test still
    // expects a preview for it, so previews must not depend on the summary repository having
    // written the row.
    auto statement = db().prepare(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
        "VALUES (?, 'completed', '2025-03-01T00:00:00+00:00', '2025-03-01T00:00:00+00:00', ?)");
    ASSERT_TRUE(statement.has_value());
    statement->bind(1, id).bind(2, result.dump());
    ASSERT_TRUE(statement->run().has_value());
  }
};

TEST_F(MeetingsTest, CreateThenReadBack) {
  // The sink has to exist before the call whose message it is to catch.
  CaptureSink logs;
  // The last argument is in nanoseconds: 123'456'000 is stored and printed as .123456, without the
  // trailing zeros.
  const DateTimeUtc at = *DateTimeUtc::from_civil(2025, 10, 20, 9, 15, 2, 123'456'000);
  create("meeting-1", "Design review", at);
  EXPECT_TRUE(logs.contains(Level::info, kMeetingLogTarget, "Created meeting meeting-1"));
  EXPECT_EQ(query_text("SELECT created_at || '|' || updated_at FROM meetings"),
            "2025-10-20T09:15:02.123456+00:00|2025-10-20T09:15:02.123456+00:00");

  const auto meeting = MeetingsRepository::get_meeting_metadata(db(), "meeting-1");
  ASSERT_TRUE(meeting.has_value()) << meeting.error();
  EXPECT_EQ(*meeting, (MeetingModel{"meeting-1", "Design review", at, at, std::nullopt}));

  const auto details = MeetingsRepository::get_meeting(db(), "meeting-1");
  ASSERT_TRUE(details.has_value()) << details.error();
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(to_ordered_json(*details).dump(),
            R"({"id":"meeting-1","title":"Design review","created_at":"2025-10-20T09:15:02.123456+00:00",)"
            R"("updated_at":"2025-10-20T09:15:02.123456+00:00"})");

  // A duplicate id is the database's own error.
  const auto again = MeetingsRepository::create_meeting(db(), "meeting-1", "x", at);
  ASSERT_FALSE(again.has_value());
  // Code 1555 is SQLite's extended code for a primary key violation. Only the start of the message
  // is compared.
  EXPECT_TRUE(again.error().starts_with("error returned from database: (code: 1555) UNIQUE constraint failed"))
      << again.error();
}

TEST_F(MeetingsTest, BlankIdsAreRefusedWithoutReading) {
  // The schema-less connection would fail any statement.
  for (const std::string_view id : {"", "   ", "\t\u3000"}) {
    EXPECT_EQ(MeetingsRepository::get_meeting_metadata(empty_db(), id).error(), kEmptyIdText);
    EXPECT_EQ(MeetingsRepository::get_meeting(empty_db(), id).error(), kEmptyIdText);
    EXPECT_EQ(MeetingsRepository::update_meeting_name(empty_db(), id, "t").error(), kEmptyIdText);
    EXPECT_EQ(MeetingsRepository::delete_meeting(empty_db(), id).error(), kEmptyIdText);
  }
}

TEST_F(MeetingsTest, MissingMeetings) {
  create("m1", "One", time(1));
  // Ids are looked up unchanged, blanks included.
  EXPECT_EQ(MeetingsRepository::get_meeting_metadata(db(), " m1 ").value(), std::nullopt);
  // value() throws if the call failed, so this also proves that a missing meeting is a successful
  // read with an empty answer.
  EXPECT_EQ(MeetingsRepository::get_meeting_metadata(db(), "nope").value(), std::nullopt);
  // Unlike the metadata read, get_meeting reports a missing row as an error, and callers have to
  // handle the two differently.
  EXPECT_EQ(MeetingsRepository::get_meeting(db(), "nope").error(),
            "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(MeetingsRepository::get_language_preferences(db(), "nope").value(), std::nullopt);
}

TEST_F(MeetingsTest, StoredTimesInOtherFormsAreReadAsUtc) {
  // The first time has no zone and is taken as UTC. The second is two hours ahead, so
  // 05:04:05.5+02:00 becomes 03:04:05.500, with its fraction written in three digits.
  exec("INSERT INTO meetings (id, title, created_at, updated_at) "
       "VALUES ('m1', 'Old', '2025-01-02 03:04:05', '2025-01-02T05:04:05.5+02:00')");
  const auto details = MeetingsRepository::get_meeting(db(), "m1");
  ASSERT_TRUE(details.has_value()) << details.error();
  EXPECT_EQ(details->created_at, "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(details->updated_at, "2025-01-02T03:04:05.500+00:00");

  // Neither time can be read here, and the error names created_at, the one holding a blob.
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m2', 'Bad', X'00', 'x')");
  EXPECT_EQ(MeetingsRepository::get_meeting(db(), "m2").error(),
            "error occurred while decoding column \"created_at\": expected a date-time, found BLOB");
}

TEST_F(MeetingsTest, LanguagePreferencesAndDuration) {
  create("m1", "One", time(1));
  // An existing meeting without preferences gives an empty LanguagePreferences, while an unknown
  // id gives nullopt.
  EXPECT_EQ(MeetingsRepository::get_language_preferences(db(), "m1").value(), LanguagePreferences{});
  // No WHERE is needed because m1 is the only meeting in the table.
  exec("UPDATE meetings SET summary_language = 'de', detected_summary_language = 'en'");
  EXPECT_EQ(MeetingsRepository::get_language_preferences(db(), "m1").value(), (LanguagePreferences{"de", "en"}));
  ASSERT_TRUE(MeetingsRepository::set_duration(db(), "m1", 1800.25).has_value());
  // 1800.25 has an exact binary form, so the stored number reads back as the same text.
  EXPECT_EQ(query_text("SELECT duration_seconds FROM meetings"), "1800.25");
}

TEST_F(MeetingsTest, RenameCountsChangedRows) {
  create("m1", "Old", time(1));
  const DateTimeUtc now = *DateTimeUtc::from_civil(2025, 4, 1, 12, 0, 0, 5'000'000);
  // An empty title is accepted; only the id is checked for blanks. The returned number is the
  // count of rows changed.
  EXPECT_EQ(MeetingsRepository::update_meeting_name(db(), "m1", "", now).value(), 1);
  EXPECT_EQ(query_text("SELECT title || '|' || updated_at FROM meetings"), "|2025-04-01T12:00:00.005+00:00");
  // The id is not trimmed before the lookup, so " m1" matches no row and gives 0, not an error.
  EXPECT_EQ(MeetingsRepository::update_meeting_name(db(), " m1", "New", now).value(), 0);
}

TEST_F(MeetingsTest, DeleteRemovesEverythingOfTheMeeting) {
  create("m1", "Doomed", time(1));
  create("m2", "Kept", time(2));
  // Both meetings get one row in each related table, so that a delete reaching too far would show
  // up on m2.
  for (const char* id : {"m1", "m2"}) {
    const std::string v = std::string("'") + id + "'";
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES (" + std::string("'t") + id + "', " +
         v + ", 'x', 'y')");
    exec("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES (" + v +
         ", 'x', 'm', 'n', 'c')");
    exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES (" + v +
         ", 'completed', 'a', 'b')");
    exec("INSERT INTO meeting_notes (meeting_id, created_at, updated_at) VALUES (" + v + ", 'a', 'b')");
  }
  CaptureSink logs;
  EXPECT_EQ(MeetingsRepository::delete_meeting(db(), "m1").value(), true);
  EXPECT_TRUE(logs.contains(Level::info, kMeetingLogTarget, "Successfully deleted meeting m1 and all associated data"));
  for (const char* table : {"transcripts", "transcript_chunks", "summary_processes", "meeting_notes"}) {
    EXPECT_EQ(query_int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = 'm1'"), 0) << table;
    // The row of m2 must survive, which shows that the delete is limited to one meeting.
    EXPECT_EQ(query_int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = 'm2'"), 1) << table;
  }
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM meetings"), 1);
  // The delete must have ended its transaction, or the next user of this connection would inherit
  // it.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(MeetingsTest, DeletingAMissingMeetingChangesNothing) {
  create("m1", "Kept", time(1));
  CaptureSink logs;
  EXPECT_EQ(MeetingsRepository::delete_meeting(db(), "m1 ").value(), false);
  // The two blanks in the message are intended: the id "m1 " is logged with its own trailing
  // blank. The caller gets false and not an error, although the log entry is at error level.
  EXPECT_TRUE(logs.contains(Level::error, kMeetingLogTarget, "Meeting m1  not found for deletion"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(MeetingsTest, AFailedDeleteRollsBackAndKeepsTheFirstError) {
  create("m1", "Kept", time(1));
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'x', 'a', 'b')");
  // The trigger fires for each deleted row, so it does nothing until the insert below gives m1 a
  // row in meeting_notes.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON meeting_notes BEGIN SELECT RAISE(ABORT, 'notes are pinned'); END");
  exec("INSERT INTO meeting_notes (meeting_id, created_at, updated_at) VALUES ('m1', 'a', 'b')");
  CaptureSink logs;
  const auto deleted = MeetingsRepository::delete_meeting(db(), "m1");
  ASSERT_FALSE(deleted.has_value());
  // 1811 is SQLite's extended code for a constraint raised by a trigger. The trigger's own text
  // must reach the caller and not be replaced by an error from the rollback.
  EXPECT_EQ(deleted.error(), "error returned from database: (code: 1811) notes are pinned");
  EXPECT_TRUE(logs.contains(Level::error, kMeetingLogTarget, "Failed to delete meeting m1: " + deleted.error()));
  // The run deleted before the failure is back.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM summary_processes"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM meetings"), 1);
  // A failed delete must close its transaction just as a successful one does.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(MeetingsTest, ConcurrentDeletesOfOneMeetingThroughThePool) {
  for (int i = 0; i < 5; ++i) create("race-" + std::to_string(i), "Race", time(1));
  lease_.reset();  // both pooled connections free, so the deletes really overlap
  // The vector gets its full size up front, so the threads write to separate elements and need no
  // lock. Thread 0 fills slots 0 to 4 and thread 1 fills 5 to 9, which puts the two outcomes for
  // meeting i at i and 5 + i.
  std::vector<std::expected<bool, std::string>> outcomes(10);
  {
    // The jthreads join when this block ends, so the outcomes are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          outcomes[static_cast<std::size_t>(t * 5 + i)] = notebook_->pool()->with_connection([&](Connection& c) {
            return MeetingsRepository::delete_meeting(c, "race-" + std::to_string(i));
          });
        }
      });
    }
  }
  for (int i = 0; i < 5; ++i) {
    const auto& a = outcomes[static_cast<std::size_t>(i)];
    const auto& b = outcomes[static_cast<std::size_t>(5 + i)];
    // The thread that comes second must get a plain false; a lock or busy error would fail here.
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_NE(*a, *b) << "meeting " << i << " must be deleted exactly once";
  }
  auto lease = notebook_->pool()->acquire();
  ASSERT_TRUE(lease.has_value());
  // The lease given up above is put back before query_int runs.
  lease_.emplace(std::move(*lease));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM meetings"), 0);
}

TEST_F(MeetingsTest, ListNewestFirstWithPreviews) {
  // The meetings are created oldest first, so a list in insertion order would fail the
  // newest-first check.
  create("m1", "Oldest", time(1));
  create("m2", "Middle", time(2));
  create("m3", "Newest", time(3));
  notes("m1", {{"markdown", "# Notes\n- **Budget** approved"}, {"cache", 1}});
  // This run has notes of the wrong type, so m2 is listed with a null preview, just like m3, which
  // has no run at all.
  notes("m2", {{"markdown", 7}});
  ASSERT_TRUE(MeetingsRepository::set_duration(db(), "m1", 1800.0).has_value());
  ASSERT_TRUE(MeetingsRepository::set_duration(db(), "m3", 61.5).has_value());

  const auto list = MeetingsRepository::list_meetings(db());
  ASSERT_TRUE(list.has_value()) << list.error();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : *list) out.push_back(to_ordered_json(item));
  // The preview of m1 skips the heading and loses its bullet and bold markers. The duration is
  // printed as 1800.0, so it stays a floating-point number in the JSON.
  EXPECT_EQ(out.dump(),
            R"([{"id":"m3","title":"Newest","created_at":"2025-03-03T09:00:00+00:00","duration_seconds":61.5,"preview":null},)"
            R"({"id":"m2","title":"Middle","created_at":"2025-03-02T09:00:00+00:00","duration_seconds":null,"preview":null},)"
            R"({"id":"m1","title":"Oldest","created_at":"2025-03-01T09:00:00+00:00","duration_seconds":1800.0,"preview":"Budget approved"}])");
}

TEST_F(MeetingsTest, SearchTitlesAndNotes) {
  create("m1", "Budget review", time(1));
  create("m2", "Standup", time(2));
  create("m3", "Retro", time(3));
  create("m4", "Planning", time(4));
  notes("m2", {{"markdown", "We agreed the BUDGET stays.\nMore text."}});
  // The word is only in another field of the document, so m3 is found but has no matching notes to
  // quote.
  notes("m3", {{"markdown", "Nothing here"}, {"cache", "budget in the cache only"}});
  // Stored in the SQLite form: search answers the stored text unchanged.
  exec("UPDATE meetings SET created_at = '2025-03-04 09:00:00' WHERE id = 'm4'");
  notes("m4", {{"markdown", "Le café du budget"}});

  // The blanks around the query must be trimmed, or the pattern would look for them in the text
  // too.
  const auto hits = MeetingsRepository::search_meetings(db(), "  Budget\t");
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 4u);
  // The time is stored with a blank in place of the T, but m4 still sorts first because its day
  // already differs from the others.
  EXPECT_EQ((*hits)[0], (TranscriptSearchResult{"m4", "Planning", "Le café du budget", "2025-03-04 09:00:00"}));
  // The match lies outside the notes, so the context falls back to the title.
  EXPECT_EQ((*hits)[1], (TranscriptSearchResult{"m3", "Retro", "Retro", "2025-03-03T09:00:00+00:00"}));
  // The notes are short enough to fit the window whole, so they come back with their line break,
  // their own capitals and no dots.
  EXPECT_EQ((*hits)[2], (TranscriptSearchResult{"m2", "Standup", "We agreed the BUDGET stays.\nMore text.",
                                                "2025-03-02T09:00:00+00:00"}));
  EXPECT_EQ((*hits)[3], (TranscriptSearchResult{"m1", "Budget review", "Budget review", "2025-03-01T09:00:00+00:00"}));
  EXPECT_EQ(to_ordered_json((*hits)[1]).dump(),
            R"({"id":"m3","title":"Retro","matchContext":"Retro","timestamp":"2025-03-03T09:00:00+00:00"})");

  // Non-ASCII lower-casing happens here; SQLite's LOWER only folds ASCII.
  const auto cafe = MeetingsRepository::search_meetings(db(), "CAFÉ");
  ASSERT_TRUE(cafe.has_value());
  ASSERT_EQ(cafe->size(), 1u);
  EXPECT_EQ((*cafe)[0].matchContext, "Le café du budget");

  // Wildcards typed by the user act as wildcards.
  EXPECT_EQ(MeetingsRepository::search_meetings(db(), "%").value().size(), 4u);
  // A blank query answers at once, without reading.
  EXPECT_EQ(MeetingsRepository::search_meetings(empty_db(), " \u3000 ").value(), std::vector<TranscriptSearchResult>{});
}

}  // namespace
}  // namespace app_lib::database::repositories
