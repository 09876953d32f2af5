// The meeting commands on a real encrypted notebook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "api/meetings.h"
#include "api/support.h"
#include "common/log_capture.h"
#include "common/time_format.h"
#include "runtime/runtime.h"
#include "confidential/session_store.h"
#include "summary/commands.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace {

using api_test::text_of;
using app_lib::summary::commands::SUMMARY_START_LOCK;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace api = app_lib::api;
namespace log = app_lib::common::log;

// Log target of the meeting commands. Tests filter on it so that records from other layers, such
// as the repository, don't disturb the exact lists they compare.
constexpr std::string_view kApiTarget = "app_lib::api::api";
// The part of the refusal that the commands share; each puts its own "Failed to ..." text in
// front.
constexpr std::string_view kEmptyId = "encountered unexpected or invalid data: meeting_id cannot be empty";

// Three meetings with different gaps in their data, on top of the notebook that the base fixture
// opens. Many expected values below, such as row counts and list order, follow from this seed, so
// a change to it reaches most tests.
class MeetingsTest : public api_test::NotebookTest {
 protected:
  // The base SetUp has to run first, since exec needs an open notebook. By creation time the order
  // is m2 (March), m3 (February), m1 (January), which differs from the order of insertion, so a
  // list that merely kept insertion order would be noticed.
  void SetUp() override {
    NotebookTest::SetUp();
    // m1: stored in SQLite's own time form, no folder, a length and notes.
    // m2: RFC 3339 with a fraction, a folder, no length, notes whose
    // "markdown" does not hold the word "zebra" but the stored JSON does.
    // m3: no note run at all.
    exec(R"sql(
      INSERT INTO meetings (id, title, created_at, updated_at, folder_path, duration_seconds) VALUES
        ('m1', 'Budget review', '2025-01-02 03:04:05', '2025-01-02 03:04:05', NULL, 1800.5),
        ('m2', 'Standup', '2025-03-01T09:00:00.5+00:00', '2025-03-01T09:30:00+00:00', '/notes/standup', NULL),
        ('m3', 'Retro', '2025-02-01T10:00:00+00:00', '2025-02-01T10:00:00+00:00', NULL, 60);
      INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES
        ('m1', 'completed', '2025-01-02T04:00:00+00:00', '2025-01-02T04:00:00+00:00',
         '{"markdown":"# Notes\n\n- **Budget** approved for `Q3`\n"}'),
        ('m2', 'completed', '2025-03-01T10:00:00+00:00', '2025-03-01T10:00:00+00:00',
         '{"markdown":"Plain notes","tags":"zebra"}');
      INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'm1', 'x', 'now');
      INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at)
        VALUES ('m1', 'x', 'm', 'n', 'now');
      INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at) VALUES ('m1', 'n', 'a', 'b');
    )sql");
  }

  // Rows left for a meeting across every table that holds its data.
  std::int64_t rows_of(const std::string& id) {
    // With the seed, m1 gives 5, one row in each of the four tables plus its meetings row, and m2
    // gives 2, its note run and its meetings row. The id is pasted into the SQL text, so pass only
    // plain ids like those of the seed.
    std::int64_t total = 0;
    for (const char* table : {"transcript_chunks", "summary_processes", "transcripts", "meeting_notes"}) {
      total += count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = '" + id + "'");
    }
    return total + count("SELECT COUNT(*) FROM meetings WHERE id = '" + id + "'");
  }

  // The flag starts true and is only ever and-ed, so a single call without the lock turns it false
  // for good. It also stays true when no call came at all, so it means something only together
  // with a check of the calls.
  struct Recorded {
    std::vector<std::string> calls;
    bool lock_held_throughout = true;
  };
  // Effects that record their calls and whether the start lock was held.
  api::MeetingDeletionEffects recording(std::shared_ptr<Recorded> into) {
    // Both effects hold the shared pointer by value, so the record lives as long as they do, even
    // inside a task that outlasts the caller's expression. The test keeps its own pointer to read
    // the result.
    return {
        .discard_transcript =
            [into](const std::string& id) {
              into->calls.push_back("discard " + id);
              // is_locked tells that the lock is held, not by whom. In tests where nobody else
              // takes it, that can only be the delete itself.
              into->lock_held_throughout = into->lock_held_throughout && SUMMARY_START_LOCK.is_locked();
            },
        .cancel_note_run =
            [into](const std::string& id) {
              into->calls.push_back("cancel " + id);
              into->lock_held_throughout = into->lock_held_throughout && SUMMARY_START_LOCK.is_locked();
            },
    };
  }
};

// Both stored forms come out as RFC 3339. A fraction is written with three digits, so .5 becomes
// .500, while whole seconds get no fraction at all.
TEST_F(MeetingsTest, GetMeetingAnswersDetailsWithRfc3339Times) {
  EXPECT_EQ(text_of(run(api::api_get_meeting(state_, "m1", std::nullopt))),
            R"({"id":"m1","title":"Budget review","created_at":"2025-01-02T03:04:05+00:00",)"
            R"("updated_at":"2025-01-02T03:04:05+00:00"})");
  EXPECT_EQ(text_of(run(api::api_get_meeting(state_, "m2", std::nullopt))),
            R"({"id":"m2","title":"Standup","created_at":"2025-03-01T09:00:00.500+00:00",)"
            R"("updated_at":"2025-03-01T09:30:00+00:00"})");
}

// For m1, whose folder is NULL, the key is absent rather than null; m2 shows it as the last field.
TEST_F(MeetingsTest, MetadataLeavesOutAMissingFolderPath) {
  EXPECT_EQ(text_of(run(api::api_get_meeting_metadata(state_, "m1"))),
            R"({"id":"m1","title":"Budget review","created_at":"2025-01-02T03:04:05+00:00",)"
            R"("updated_at":"2025-01-02T03:04:05+00:00"})");
  EXPECT_EQ(text_of(run(api::api_get_meeting_metadata(state_, "m2"))),
            R"({"id":"m2","title":"Standup","created_at":"2025-03-01T09:00:00.500+00:00",)"
            R"("updated_at":"2025-03-01T09:30:00+00:00","folder_path":"/notes/standup"})");
}

// The same missing id gives two different texts: details pass on the storage layer's row-not-found
// error behind their prefix, while metadata names the id.
TEST_F(MeetingsTest, MissingMeetingIsRowNotFoundForDetailsButNotFoundForMetadata) {
  EXPECT_EQ(text_of(run(api::api_get_meeting(state_, "nope", std::nullopt))),
            "error: Failed to retrieve meeting: no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(text_of(run(api::api_get_meeting_metadata(state_, "nope"))), "error: Meeting not found: nope");
}

// Empty, spaces only, and tab with newline all count as blank. Each command must refuse them with
// its own prefix before the shared text.
TEST_F(MeetingsTest, BlankIdsAreRefusedByEverySingleMeetingCommand) {
  for (const std::string blank : {"", "   ", "\t\n"}) {
    SCOPED_TRACE("id '" + blank + "'");
    EXPECT_EQ(text_of(run(api::api_save_meeting_title(state_, blank, "T", std::nullopt))),
              "error: Failed to update meeting: " + std::string(kEmptyId));
    EXPECT_EQ(text_of(run(api::api_delete_meeting(state_, blank, std::nullopt))),
              "error: Failed to delete meeting: " + std::string(kEmptyId));
    EXPECT_EQ(text_of(run(api::api_get_meeting_metadata(state_, blank))),
              "error: Failed to retrieve meeting metadata: " + std::string(kEmptyId));
    EXPECT_EQ(text_of(run(api::api_get_meeting(state_, blank, std::nullopt))),
              "error: Failed to retrieve meeting: " + std::string(kEmptyId));
  }
  // The refused deletes must not leave the start lock held, or the next summary start would wait
  // on it.
  EXPECT_FALSE(SUMMARY_START_LOCK.is_locked());
}

// Trimming serves only the blank check. The lookup uses the id as given, so " m1 " matches no row,
// and the message repeats it with its spaces, which explains the double space in the expected
// text.
TEST_F(MeetingsTest, PaddedIdsAreLookedUpUnchangedAndMatchNothing) {
  EXPECT_EQ(text_of(run(api::api_save_meeting_title(state_, " m1 ", "T", std::nullopt))),
            "error: No meeting found with id  m1 ");
  EXPECT_EQ(text_of(run(api::api_delete_meeting(state_, " m1 ", std::nullopt))),
            "error: Meeting not found or could not be deleted:  m1 ");
  EXPECT_EQ(query_text("SELECT title FROM meetings WHERE id = 'm1'"), "Budget review");
  // All five rows of m1 are still there, so the padded delete did not fall back to the trimmed id.
  EXPECT_EQ(rows_of("m1"), 5);
}

// The title, unlike an id, is neither trimmed nor checked for blanks: both outer spaces of "  Q3
// budget  " must survive in the table.
TEST_F(MeetingsTest, RenameStoresTheTitleAsGivenAndTouchesUpdatedAt) {
  EXPECT_EQ(text_of(run(api::api_save_meeting_title(state_, "m1", "  Q3 budget  ", "token"))),
            R"({"message":"Meeting title saved successfully"})");
  EXPECT_EQ(query_text("SELECT title FROM meetings WHERE id = 'm1'"), "  Q3 budget  ");
  const auto updated = query_text("SELECT updated_at FROM meetings WHERE id = 'm1'");
  ASSERT_TRUE(updated);
  const auto when = app_lib::common::parse_stored_datetime(*updated);
  ASSERT_TRUE(when) << *updated;
  // Compared as points in time because the new value need not have the form of the old one. The
  // seed's updated_at is 2025-01-02 03:04:05, so anything later proves that the rename wrote it,
  // while created_at must keep even its stored form.
  EXPECT_GT(*when, *app_lib::common::DateTimeUtc::from_civil(2025, 1, 2, 3, 4, 5));
  EXPECT_EQ(query_text("SELECT created_at FROM meetings WHERE id = 'm1'"), "2025-01-02 03:04:05");

  // An empty title is a title too.
  EXPECT_TRUE(run(api::api_save_meeting_title(state_, "m1", "", std::nullopt)).has_value());
  EXPECT_EQ(query_text("SELECT title FROM meetings WHERE id = 'm1'"), "");
  // The renames of m1 must not spill over to other rows.
  EXPECT_EQ(query_text("SELECT title FROM meetings WHERE id = 'm2'"), "Standup");
}

// Three things are worked out here. The whole number 60 is answered as the real 60.0. The preview
// drops the heading and the Markdown marks, turning "- **Budget** approved for `Q3`" into "Budget
// approved for Q3". And m3, which has no note run, is listed with a null preview instead of being
// left out.
TEST_F(MeetingsTest, ListShowsEveryMeetingNewestFirstWithPreviewAndLength) {
  EXPECT_EQ(text_of(run(api::api_get_meetings(state_, std::nullopt))),
            R"([{"id":"m2","title":"Standup","created_at":"2025-03-01T09:00:00.500+00:00",)"
            R"("duration_seconds":null,"preview":"Plain notes"},)"
            R"({"id":"m3","title":"Retro","created_at":"2025-02-01T10:00:00+00:00",)"
            R"("duration_seconds":60.0,"preview":null},)"
            R"({"id":"m1","title":"Budget review","created_at":"2025-01-02T03:04:05+00:00",)"
            R"("duration_seconds":1800.5,"preview":"Budget approved for Q3"}])");
}

TEST_F(MeetingsTest, ListOfAnEmptyNotebookIsEmpty) {
  exec("DELETE FROM summary_processes; DELETE FROM meetings;");
  EXPECT_EQ(text_of(run(api::api_get_meetings(state_, std::nullopt))), "[]");
}

// The list adds no prefix to a storage error, unlike search, which puts "Failed to search
// transcripts: " before the same text.
TEST_F(MeetingsTest, ListFailureAnswersTheStorageTextAlone) {
  close_notebook();
  EXPECT_EQ(text_of(run(api::api_get_meetings(state_, std::nullopt))),
            "error: attempted to acquire a connection on a closed pool");
}

// Where the match lies decides what matchContext holds: the notes when their Markdown contains the
// query, otherwise the title.
TEST_F(MeetingsTest, SearchMatchesTitlesAndNotesAndShowsWhereItMatched) {
  struct Case {
    std::string query;
    std::string expected;
  };
  // "  BUDGET " also shows that the query is trimmed and that case is ignored. It occurs in both
  // title and notes of m1, and the notes win. The context keeps its Markdown marks, unlike the
  // preview in the list.
  const Case cases[] = {
      // Found in the notes' Markdown: a snippet of the notes (short notes
      // are shown whole), timestamp as stored.
      {"  BUDGET ", R"([{"id":"m1","title":"Budget review",)"
                    R"("matchContext":"# Notes\n\n- **Budget** approved for `Q3`\n",)"
                    R"("timestamp":"2025-01-02 03:04:05"}])"},
      // Found only outside "markdown" in the stored JSON: the title.
      {"zebra", R"([{"id":"m2","title":"Standup","matchContext":"Standup",)"
                R"("timestamp":"2025-03-01T09:00:00.5+00:00"}])"},
      // Found only in the title.
      {"retro", R"([{"id":"m3","title":"Retro","matchContext":"Retro","timestamp":"2025-02-01T10:00:00+00:00"}])"},
      {"nothing like this", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(text_of(run(api::api_search_transcripts(state_, c.query, std::nullopt))), c.expected);
  }
}

// A lone % works as the LIKE wildcard and matches all three meetings. No seeded title or note
// contains that character, so an escaped one would find nothing. The first and last entries show
// that search results are newest first too.
TEST_F(MeetingsTest, SearchWildcardsAreNotEscaped) {
  auto all = run(api::api_search_transcripts(state_, "%", std::nullopt));
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["id"], "m2");
  EXPECT_EQ((*all)[2]["id"], "m1");
}

// On a closed notebook any read fails, so an empty list proves that none was tried. The second
// search is the counter-check that reading really would fail here.
TEST_F(MeetingsTest, BlankSearchAnswersEmptyWithoutReading) {
  close_notebook();
  EXPECT_EQ(text_of(run(api::api_search_transcripts(state_, " \t ", std::nullopt))), "[]");
  EXPECT_EQ(text_of(run(api::api_search_transcripts(state_, "budget", std::nullopt))),
            "error: Failed to search transcripts: attempted to acquire a connection on a closed pool");
}

// Covers the successful and the failing path, since an error record could repeat the query as
// well. The loop looks at the records of every target, the exact list below only at those of the
// commands.
TEST_F(MeetingsTest, SearchTextNeverReachesTheLog) {
  log::CaptureSink sink;
  ASSERT_TRUE(run(api::api_search_transcripts(state_, "budget secret", "t")).has_value());
  close_notebook();
  ASSERT_FALSE(run(api::api_search_transcripts(state_, "budget secret", std::nullopt)).has_value());
  for (const auto& record : sink.records()) EXPECT_THAT(record.message, ::testing::Not(HasSubstr("secret")));
  // No seeded text contains "budget secret" as one phrase, hence 0 results. Only the presence of a
  // token is logged: true for "t", false for none.
  EXPECT_EQ(sink.messages(kApiTarget),
            (std::vector<std::string>{
                "api_search_transcripts called with query: '[redacted]', auth_token: true",
                "Search completed successfully with 0 results.",
                "api_search_transcripts called with query: '[redacted]', auth_token: false",
                "Error searching transcripts for query '[redacted]': attempted to acquire a connection on a closed pool",
            }));
}

// Pins the order of the delete: rows first, then the transcript, then the note run, with the start
// lock held during both effects and free once the answer is there.
TEST_F(MeetingsTest, DeleteRemovesEveryRowThenDropsTranscriptAndCancelsNotes) {
  auto recorded = std::make_shared<Recorded>();
  log::CaptureSink sink;
  EXPECT_EQ(text_of(run(api::api_delete_meeting(state_, "m1", std::nullopt, recording(recorded)))),
            R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_EQ(rows_of("m1"), 0);
  // The note run and the meetings row of m2 are untouched.
  EXPECT_EQ(rows_of("m2"), 2);
  EXPECT_EQ(recorded->calls, (std::vector<std::string>{"discard m1", "cancel m1"}));
  EXPECT_TRUE(recorded->lock_held_throughout);
  EXPECT_FALSE(SUMMARY_START_LOCK.is_locked());
  EXPECT_EQ(sink.messages(kApiTarget),
            (std::vector<std::string>{"api_delete_meeting called for meeting_id(native): m1, auth_token: false",
                                      "Successfully deleted meeting m1"}));
  EXPECT_EQ(sink.messages("app_lib::database::repositories::meeting"),
            (std::vector<std::string>{"Successfully deleted meeting m1 and all associated data"}));
}

// Runs the delete without passing effects, so the application's own ones are used, and judges them
// by the state they leave behind rather than by recorded calls.
TEST_F(MeetingsTest, TheApplicationsDeleteDropsTheTranscriptAndCancelsTheRunAndApproval) {
  namespace confidential = app_lib::confidential;
  namespace summary = app_lib::summary;
  using summary::service::SummaryService;
  const api::MeetingDeletionEffects effects = api::default_deletion_effects();
  EXPECT_TRUE(effects.discard_transcript);
  EXPECT_TRUE(effects.cancel_note_run);

  // A segment needs an open session, and finalizing files the session's transcript under m1. That
  // gives the delete something to discard.
  ASSERT_TRUE(confidential::begin_session().has_value());
  ASSERT_TRUE(confidential::record_segment({"held words", 1, 0.0, 1.0}).has_value());
  confidential::finalize_active_session("m1");
  const auto run_start = app_lib::common::DateTimeUtc::now();
  // Registers a run for m1 so that the delete has something to cancel. The token is kept to see
  // the cancellation from the side of the running job.
  const auto token = SummaryService::register_cancellation_token("m1", run_start, "builtin-ai");
  // The approvals are taken below with the same options, provider and model they were recorded
  // with, so a mismatch in these can't be the reason why the one for m1 is missing.
  const app_lib::confidential::ScrubOptions reduced{.emails = false};
  for (const char* id : {"m1", "m2"}) summary::commands::record_scrub_approval(id, reduced, "nearai", "model");

  EXPECT_EQ(text_of(run(api::api_delete_meeting(state_, "m1", std::nullopt))),
            R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_FALSE(confidential::has_transcript("m1"));
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(SummaryService::has_active_generation("m1"));
  EXPECT_FALSE(summary::commands::take_scrub_approval("m1", reduced, "nearai", "model"));
  // Another meeting's approval stays.
  EXPECT_TRUE(summary::commands::take_scrub_approval("m2", reduced, "nearai", "model"));
  // This state lives outside the fixture, so it is emptied by hand to keep it from later tests.
  confidential::discard_all();
}

// The effects depend on a row having been deleted. An unknown id must not discard a transcript or
// cancel a run.
TEST_F(MeetingsTest, DeletingAMissingMeetingChangesAndCancelsNothing) {
  auto recorded = std::make_shared<Recorded>();
  EXPECT_EQ(text_of(run(api::api_delete_meeting(state_, "gone", std::nullopt, recording(recorded)))),
            "error: Meeting not found or could not be deleted: gone");
  EXPECT_TRUE(recorded->calls.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 3);
}

TEST_F(MeetingsTest, AFailingDeleteRollsBackAndCancelsNothing) {
  // The last table to empty is gone: the statements before it must be undone.
  exec("DROP TABLE meeting_notes");
  // From here on, deleting m1 fails on the dropped table. The effects must not run, because the
  // meeting is still there.
  auto recorded = std::make_shared<Recorded>();
  const auto answer = text_of(run(api::api_delete_meeting(state_, "m1", std::nullopt, recording(recorded))));
  EXPECT_THAT(answer, StartsWith("error: Failed to delete meeting: error returned from database: "));
  // The table's name in the error shows that the delete got as far as that statement, so the rows
  // counted below were restored and not merely never reached.
  EXPECT_THAT(answer, HasSubstr("meeting_notes"));
  EXPECT_TRUE(recorded->calls.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes WHERE meeting_id = 'm1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), 1);
  // The lock is given back on the failing path too.
  EXPECT_FALSE(SUMMARY_START_LOCK.is_locked());
}

// Holds the lock by hand, starts a delete behind it, and looks at the notebook while the delete is
// waiting. Everything runs on one thread, so the delete advances only when this coroutine
// suspends, and the checks in between can't race with it.
TEST_F(MeetingsTest, DeleteWaitsForTheSummaryStartLock) {
  auto runtime = app_lib::runtime::Runtime::current_thread();
  auto recorded = std::make_shared<Recorded>();
  // Empty until the task has stored its answer, so the outer optional tells whether the delete
  // finished and the inner result whether it succeeded.
  auto answer = std::make_shared<std::optional<api::JsonResult>>();
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    // Taken before the delete is spawned, so the delete can't get there first.
    auto held = SUMMARY_START_LOCK.try_lock();
    EXPECT_TRUE(held.has_value());
    // Named, so its captures outlive the task (awaited below).
    auto deleting = [&]() -> boost::asio::awaitable<void> {
      *answer = co_await api::api_delete_meeting(state_, "m1", std::nullopt, recording(recorded));
    };
    // Spawning alone doesn't bring the delete to the lock. The loop below hands the thread back
    // through post until one waiter is counted; only then do the checks say anything about a
    // delete that is blocked.
    auto task = runtime.spawn(deleting());
    auto executor = co_await boost::asio::this_coro::executor;
    while (SUMMARY_START_LOCK.waiting() == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // Queued behind the holder: nothing deleted, nothing dropped.
    EXPECT_EQ(rows_of("m1"), 5);
    EXPECT_TRUE(recorded->calls.empty());
    // The release has to come before the wait for the task: awaiting first would leave both sides
    // waiting for each other.
    held->unlock();
    co_await task.finished();
  }());
  // An ASSERT, because the next line reads the optional's value.
  ASSERT_TRUE(answer->has_value());
  EXPECT_TRUE(answer->value().has_value());
  EXPECT_EQ(rows_of("m1"), 0);
  EXPECT_EQ(recorded->calls.size(), 2u);
}

// The answers are dropped on purpose; only the records count. Two calls pass a token and one
// passes none, while metadata takes no token and so logs no such field.
TEST_F(MeetingsTest, FirstLogRecordsSayOnlyWhetherATokenCame) {
  log::CaptureSink sink;
  (void)run(api::api_get_meetings(state_, "secret-token"));
  (void)run(api::api_get_meeting(state_, "m1", std::nullopt));
  (void)run(api::api_save_meeting_title(state_, "m1", "Renamed", "secret-token"));
  (void)run(api::api_get_meeting_metadata(state_, "nope"));
  EXPECT_EQ(sink.messages(kApiTarget), (std::vector<std::string>{
                                           "api_get_meetings called with auth_token(native) : true",
                                           "Successfully got 3 meetings",
                                           "api_get_meeting called(native) for meeting_id: m1, auth_token: false",
                                           "Successfully retrieved meeting m1",
                                           "api_save_meeting_title called for meeting_id: m1, auth_token: true",
                                           "Successfully saved meeting title",
                                           "api_get_meeting_metadata called for meeting_id: nope",
                                           "Meeting not found: nope",
                                       }));
  // The list above compares texts only, so the level is checked here: a missing meeting is a
  // warning.
  EXPECT_TRUE(sink.contains(log::Level::warn, kApiTarget, "Meeting not found: nope"));
}

}  // namespace
