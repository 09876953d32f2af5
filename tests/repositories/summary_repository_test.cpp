/*
 * Follows the single summary row of a meeting through its runs: started, completed, failed or
 * cancelled, and started again. A run is known by its start time, which the ending calls pass
 * back; they change the row only while it is pending and that time still matches, and return false
 * otherwise. Starting again copies the earlier notes to a backup, which a cancelled run puts back
 * and a completed one drops. The tests use fixed instants from at() as both clock and run
 * identity, and re-read the row through run() after each step.
 */
#include "database/repositories/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/log_capture.h"
#include "database/repositories/meeting.h"
#include "repositories/notebook_fixture.h"

namespace app_lib::database::repositories {
namespace {

using common::log::CaptureSink;
using common::log::Level;
using Repo = SummaryProcessesRepository;

// Adds the meeting "m1", created at at(0), to the notebook database; the run tests hang their rows
// on it.
class RunsTest : public testing::NotebookTest {
 protected:
  void SetUp() override {
    NotebookTest::SetUp();
    ASSERT_TRUE(MeetingsRepository::create_meeting(db(), "m1", "Weekly", at(0)).has_value());
  }

  // Distinct instants a second apart, with a sub-second part so the stored
  // text carries a fraction.
  static DateTimeUtc at(unsigned second) { return *DateTimeUtc::from_civil(2025, 5, 6, 7, 8, second, 250'000'000); }

  // Reads the row afresh on each call, so results reflect the database and not an earlier copy. A
  // read error or a missing row is recorded as a failure and an empty process is returned, which
  // lets the test go on without dereferencing nothing.
  SummaryProcess run() {
    auto row = Repo::get_summary_data_for_meeting(db(), "m1");
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row.value_or(std::nullopt).value_or(SummaryProcess{});
  }
};

TEST_F(RunsTest, LifeCycleKeepsThePreviousNotesUntilANewRunCompletes) {
  // Without a run both questions are answered normally: no row, and no saved notes.
  EXPECT_EQ(Repo::get_summary_data_for_meeting(db(), "m1").value(), std::nullopt);
  EXPECT_EQ(Repo::has_saved_notes(db(), "m1").value(), false);

  // Must exist before the call whose messages it collects.
  CaptureSink logs;
  ASSERT_TRUE(Repo::create_or_reset_process(db(), "m1", at(1)));
  // The whole list is compared, so both messages are expected in this order even on a first run.
  EXPECT_EQ(logs.messages(kSummaryLogTarget),
            (std::vector<std::string>{"Creating or resetting summary process for meeting_id: m1",
                                      "Backed up existing summary before regeneration for meeting_id: m1"}));
  SummaryProcess first = run();
  EXPECT_EQ(first.status, "PENDING");
  EXPECT_EQ(first.created_at, at(1));
  EXPECT_EQ(first.updated_at, at(1));
  EXPECT_EQ(first.start_time, at(1));
  EXPECT_EQ(first.result, std::nullopt);
  // Reads the raw column to pin the stored text: at(1) is 07:08:01 plus 250 ms, written with three
  // fraction digits and a numeric offset.
  EXPECT_EQ(query_text("SELECT start_time FROM summary_processes"), "2025-05-06T07:08:01.250+00:00");

  // The first time is the run's start and must equal the one given when it was created; the last
  // is when it ended. True means a row was changed.
  EXPECT_EQ(Repo::update_process_completed(db(), "m1", at(1), R"({"markdown":"A"})", 3, 12.5, "builtin-ai", at(2))
                .value(),
            true);
  SummaryProcess done = run();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.result, R"({"markdown":"A"})");
  EXPECT_EQ(done.chunk_count, 3);
  EXPECT_EQ(done.processing_time, 12.5);
  EXPECT_EQ(done.notes_provider, "builtin-ai");
  EXPECT_EQ(done.end_time, at(2));
  EXPECT_EQ(done.created_at, at(1));
  EXPECT_EQ(Repo::has_saved_notes(db(), "m1").value(), true);

  // A new run keeps the notes in result and backs them up.
  ASSERT_TRUE(Repo::create_or_reset_process(db(), "m1", at(3)));
  SummaryProcess reset = run();
  // From here the row mixes two runs: status and start time belong to the new one, while the
  // creation time, the result and the chunk count of 3 are carried over.
  EXPECT_EQ(reset.status, "PENDING");
  EXPECT_EQ(reset.result, R"({"markdown":"A"})");
  EXPECT_EQ(reset.result_backup, R"({"markdown":"A"})");
  EXPECT_EQ(reset.result_backup_timestamp, at(3));
  EXPECT_EQ(reset.start_time, at(3));
  EXPECT_EQ(reset.created_at, at(1));
  EXPECT_EQ(reset.chunk_count, 3);
  // The old notes are still in result, yet the answer is false: notes do not count as saved while
  // a run is pending.
  EXPECT_EQ(Repo::has_saved_notes(db(), "m1").value(), false);

  // Notes edited meanwhile are replaced by the backup when the run is cancelled.
  ASSERT_TRUE(Repo::update_meeting_summary(db(), "m1", nlohmann::ordered_json{{"markdown", "edited"}}, at(4)).value());
  // The start is now at(3), the time of the second run; at(1) would no longer match.
  EXPECT_EQ(Repo::update_process_cancelled(db(), "m1", at(3), at(5)).value(), true);
  SummaryProcess cancelled = run();
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(cancelled.error, "Generation was cancelled by user");
  // The edit made at at(4) is gone, because the backup taken at at(3) was written over it.
  EXPECT_EQ(cancelled.result, R"({"markdown":"A"})");
  // The backup is used once and cleared together with its timestamp.
  EXPECT_EQ(cancelled.result_backup, std::nullopt);
  EXPECT_EQ(cancelled.result_backup_timestamp, std::nullopt);
  EXPECT_EQ(cancelled.end_time, at(5));
  EXPECT_EQ(cancelled.updated_at, at(5));
  // The provider still describes the restored notes, which came from the first run.
  EXPECT_EQ(cancelled.notes_provider, "builtin-ai");
  EXPECT_EQ(Repo::has_saved_notes(db(), "m1").value(), true);
}

TEST_F(RunsTest, FailureRestoresTheBackupOrKeepsTheResult) {
  ASSERT_TRUE(Repo::create_or_reset_process(db(), "m1", at(1)));
  EXPECT_EQ(Repo::update_process_failed(db(), "m1", at(1), "model crashed", at(2)).value(), true);
  SummaryProcess failed = run();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "model crashed");
  // With neither a backup nor a result there is nothing to restore, so the result stays empty.
  EXPECT_EQ(failed.result, std::nullopt);
  EXPECT_EQ(failed.end_time, at(2));
  EXPECT_EQ(Repo::has_saved_notes(db(), "m1").value(), false);

  // A failed run is no longer pending: ending it again changes nothing.
  EXPECT_EQ(Repo::update_process_cancelled(db(), "m1", at(1), at(3)).value(), false);
  EXPECT_EQ(Repo::update_process_completed(db(), "m1", at(1), "late", 1, 1.0, "nearai", at(3)).value(), false);
  // Comparing the whole row also shows that the two refused calls left the update and end times
  // alone.
  EXPECT_EQ(run(), failed);
}

TEST_F(RunsTest, StaleWritersCannotTouchANewerRun) {
  ASSERT_TRUE(Repo::create_or_reset_process(db(), "m1", at(1)));
  ASSERT_TRUE(Repo::update_process_completed(db(), "m1", at(1), "first", 1, 1.0, "nearai", at(2)).value());
  // The start time is right, but the run has already completed, so the status alone is enough to
  // refuse the call.
  EXPECT_EQ(Repo::update_process_failed(db(), "m1", at(1), "too late", at(3)).value(), false);
  EXPECT_EQ(run().result, "first");

  ASSERT_TRUE(Repo::create_or_reset_process(db(), "m1", at(4)));
  // A snapshot of the run started at at(4); its result and backup both hold "first" at this point.
  const SummaryProcess newer = run();
  // Now the status is pending, but the start at(1) belongs to the earlier run. All three endings
  // are tried because each has to make this check itself.
  EXPECT_EQ(Repo::update_process_failed(db(), "m1", at(1), "old run", at(5)).value(), false);
  EXPECT_EQ(Repo::update_process_cancelled(db(), "m1", at(1), at(5)).value(), false);
  EXPECT_EQ(Repo::update_process_completed(db(), "m1", at(1), "stale", 1, 1.0, "nearai", at(5)).value(), false);
  EXPECT_EQ(run(), newer);

  // Status is compared without regard to case.
  exec("UPDATE summary_processes SET status = 'Pending'");
  EXPECT_EQ(Repo::update_process_completed(db(), "m1", at(4), "second", 2, 2.0, "builtin-ai", at(6)).value(), true);
  EXPECT_EQ(run().result, "second");
  // Completion replaces the notes and discards the backup of "first" that the reset had made.
  EXPECT_EQ(run().result_backup, std::nullopt);
}

TEST_F(RunsTest, SavingNotesKeepsMemberOrder) {
  ASSERT_TRUE(Repo::create_or_reset_process(db(), "m1", at(1)));
  // An ordered_json keeps members as written; the plain json type would sort them and store "a"
  // before "markdown".
  const auto doc = nlohmann::ordered_json::parse(R"({"markdown": "Notes é", "z": 1, "a": [true, null]})");
  CaptureSink logs;
  EXPECT_EQ(Repo::update_meeting_summary(db(), "m1", doc, at(9)).value(), true);
  EXPECT_TRUE(logs.contains(Level::info, kSummaryLogTarget, "Successfully updated summary and timestamp for meeting_id: m1"));
  // The blanks between members are gone, and é is stored as itself rather than as an escape.
  EXPECT_EQ(run().result, R"({"markdown":"Notes é","z":1,"a":[true,null]})");
  EXPECT_EQ(run().updated_at, at(9));
  // Saving notes is not a way to end a run: the status is untouched.
  EXPECT_EQ(run().status, "PENDING");
  // The meeting's own time moves along with its summary, here from at(0) to at(9).
  EXPECT_EQ(query_text("SELECT updated_at FROM meetings"), "2025-05-06T07:08:09.250+00:00");
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(RunsTest, NotesAreNotSavedWithoutAMeetingOrARun) {
  CaptureSink logs;
  // An unknown meeting gives false with a log line, not an error, so callers have to look at the
  // value as well as the success of the call.
  EXPECT_EQ(Repo::update_meeting_summary(db(), "ghost", nlohmann::ordered_json{{"markdown", "x"}}, at(9)).value(),
            false);
  EXPECT_TRUE(logs.contains(Level::info, kSummaryLogTarget, "Attempted to save summary for a non-existent meeting_id: ghost"));

  // The meeting exists but has no run: nothing is written, not even its time.
  EXPECT_EQ(Repo::update_meeting_summary(db(), "m1", nlohmann::ordered_json{{"markdown", "x"}}, at(9)).value(), false);
  EXPECT_EQ(query_text("SELECT updated_at FROM meetings"), "2025-05-06T07:08:00.250+00:00");

  ASSERT_TRUE(Repo::create_or_reset_process(db(), "m1", at(1)));
  // The byte 0xFF is not valid UTF-8, so the JSON library refuses to turn this document into text.
  // It is reported like the other refusals: false and a log line.
  EXPECT_EQ(Repo::update_meeting_summary(db(), "m1", nlohmann::ordered_json{{"markdown", "bad\xff"}}, at(9)).value(),
            false);
  EXPECT_TRUE(logs.contains(Level::error, kSummaryLogTarget, "Can't convert the json to string for saving to Database"));
  EXPECT_EQ(run().result, std::nullopt);
  // An early exit must still close its transaction; SQLite cannot begin another one on the same
  // connection while one is open.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(RunsTest, UndecodableRunNamesTheColumn) {
  // Both other times are readable in the blank-separated form without an offset, so "soon" is the
  // value that stops the decoding.
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time) "
       "VALUES ('m1', 'PENDING', '2025-01-01 00:00:00', '2025-01-01 00:00:00', 'soon')");
  EXPECT_EQ(Repo::get_summary_data_for_meeting(db(), "m1").error(),
            "error occurred while decoding column \"start_time\": not a valid date-time");
}

}  // namespace
}  // namespace app_lib::database::repositories
