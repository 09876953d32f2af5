/*
 * Runs the summary cancel command against a notebook database and a registered cancellation token,
 * then checks the reply, the token and the stored row. The process row, the token and the process
 * ID in the request are tied together by the run's start time, `start_`. The fixture puts a newer
 * run on top of a finished one, so a cancellation has an earlier result to bring back. The tests
 * then vary who gets there first, which run is named and whether storage still works.
 */
#include <gtest/gtest.h>

#include "../api/support.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "summary/cancel_command.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace {

namespace sc = app_lib::summary::commands;
namespace repo = app_lib::database::repositories;
using app_lib::common::DateTimeUtc;
using app_lib::summary::service::SummaryService;

class CancelCommandTest : public api_test::NotebookTest {
 protected:
  void SetUp() override {
    api_test::NotebookTest::SetUp();
    // 2030-01-02T03:04:05.5Z, with earlier notes stored from a first run.
    start_ = DateTimeUtc::from_civil(2030, 1, 2, 3, 4, 5, 500'000'000).value();
    auto done = state_->db_manager.pool()->with_connection(
        [&](app_lib::database::Connection& db) -> std::expected<void, std::string> {
          if (auto m = repo::MeetingsRepository::create_meeting(db, "cc-1", "Weekly", DateTimeUtc::now()); !m) return m;
          // This is 03:02:25Z, 100.5 seconds before `start_`, so the two runs of the one meeting
          // can be told apart by start time.
          const DateTimeUtc first{start_.seconds - 100, 0};
          if (auto r = repo::SummaryProcessesRepository::create_or_reset_process(db, "cc-1", first); !r) return r;
          if (auto c = repo::SummaryProcessesRepository::update_process_completed(db, "cc-1", first,
                                                                                   R"({"markdown":"old"})", 1, 1.0,
                                                                                   "builtin-ai");
              !c) {
            return std::unexpected(c.error());
          }
          // The reset must follow the completion: the old result has to be stored before the run
          // at `start_` takes over the row, or a cancel would have nothing to restore.
          return repo::SummaryProcessesRepository::create_or_reset_process(db, "cc-1", start_);
        });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  void TearDown() override {
    // The token is registered through a static function and not held by the fixture, so the
    // session is ended here. GoogleTest calls this even after a failed ASSERT.
    SummaryService::cancel_session("cc-1");
    api_test::NotebookTest::TearDown();
  }
  // Folds success and failure into one string, so a test can compare the whole reply, including
  // its exact JSON, in one expectation.
  std::string cancel(std::string process_id) {
    auto out = run(sc::api_cancel_summary(state_, "cc-1", std::move(process_id)));
    return out ? out->dump() : "error: " + out.error();
  }
  DateTimeUtc start_;
};

TEST_F(CancelCommandTest, CancelsTheNamedRunAndRestoresTheEarlierNotes) {
  auto token = SummaryService::register_cancellation_token("cc-1", start_, "builtin-ai");
  const app_lib::confidential::ScrubOptions options{true, true, true, true, false};
  // Recorded with the same four arguments that are taken back below, so a failed take means the
  // approval is gone and not that the key differs.
  sc::record_scrub_approval("cc-1", options, "builtin-ai", "m");
  // One nanosecond off names another run.
  EXPECT_EQ(cancel("2030-01-02T03:04:05.500000001Z"),
            R"({"cancelled":false,"message":"No active summary generation to cancel","meeting_id":"cc-1"})");
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(sc::take_scrub_approval("cc-1", options, "builtin-ai", "m"));  // cleared regardless
  // The same instant in another offset.
  EXPECT_EQ(cancel("2030-01-02T05:04:05.5+02:00"),
            R"({"cancelled":true,"message":"Summary generation cancelled successfully","meeting_id":"cc-1"})");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(query_text("SELECT status FROM summary_processes WHERE meeting_id = 'cc-1'"), "cancelled");
  EXPECT_EQ(query_text("SELECT error FROM summary_processes WHERE meeting_id = 'cc-1'"),
            "Generation was cancelled by user");
  EXPECT_EQ(query_text("SELECT result FROM summary_processes WHERE meeting_id = 'cc-1'"), R"({"markdown":"old"})");
  // The job has not cleaned up yet: a second cancel finds the row terminal.
  EXPECT_EQ(cancel("2030-01-02T03:04:05.500000000Z"),
            R"({"cancelled":false,"message":"Summary generation was already terminal","meeting_id":"cc-1"})");
}

// The job wakes on the token and can store the cancellation before the
// command does; the request that fired the token still ended the run.
TEST_F(CancelCommandTest, TheJobStoringTheCancellationFirstStillAnswersCancelled) {
  // The row is already terminal when the command runs, as in the repeated cancel above. The
  // difference is the token: here it has not fired yet, so this request still counts as the one
  // that cancelled.
  auto token = SummaryService::register_cancellation_token("cc-1", start_, "builtin-ai");
  auto stored = state_->db_manager.pool()->with_connection([&](app_lib::database::Connection& db) {
    return repo::SummaryProcessesRepository::update_process_cancelled(db, "cc-1", start_);
  });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(cancel("2030-01-02T03:04:05.5Z"),
            R"({"cancelled":true,"message":"Summary generation cancelled successfully","meeting_id":"cc-1"})");
  EXPECT_TRUE(token.is_cancelled());
}

TEST_F(CancelCommandTest, RefusesABadProcessIdAndReportsStorageErrors) {
  EXPECT_EQ(cancel("yesterday"), "error: Invalid summary process ID");
  // With a token matching the requested start time, the request names a running job, and the error
  // comes from the storage update.
  SummaryService::register_cancellation_token("cc-1", start_, "builtin-ai");
  close_notebook();
  EXPECT_TRUE(cancel("2030-01-02T03:04:05.5Z").starts_with("error: Failed to update cancellation status: "));
}

}  // namespace
