/*
 * Checks what happens when the user quits while notes are still being written or waiting. Pending
 * work comes from two places, the runs registered with SummaryService and the queue set through
 * notes_set_queued_jobs, and the guard turns it into one question. ASKING marks a question as open
 * and QUIT_CONFIRMED records consent; both are process-wide, like the run registry and the queue,
 * so the fixture clears all four around each test. The later tests drive a headless application,
 * from menu choice through dialog and scripted answer to the end of its loop.
 */
#include <gtest/gtest.h>

#include "../app/support.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "lib.h"
#include "state.h"
#include "summary/quit_guard.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace {

using app_lib::ASKING;
using app_lib::QUIT_CONFIRMED;
using app_lib::common::DateTimeUtc;
using app_lib::summary::service::SummaryService;
namespace qg = app_lib::summary::quit_guard;
namespace sc = app_lib::summary::commands;

class QuitGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    QUIT_CONFIRMED.store(false);
    ASKING.store(false);
    (void)qg::notes_set_queued_jobs({});
    // Runs registered by a test have no job behind them to finish, so they would stay pending
    // until cancelled here.
    for (const auto& id : SummaryService::active_generation_ids()) SummaryService::cancel_session(id);
  }
};

TEST_F(QuitGuardTest, Headings) {
  EXPECT_EQ(qg::heading_for(std::string("  Weekly sync \n"), 0),
            "Notes are still being written for \u201CWeekly sync\u201D. Quit anyway?");
  // The number counts the sessions besides the named one: 1 gives "1 other session", 2 gives the
  // plural, and 0 above drops the phrase.
  EXPECT_EQ(qg::heading_for(std::string("A"), 1),
            "Notes are still being written for \u201C" "A\u201D and 1 other session. Quit anyway?");
  EXPECT_EQ(qg::heading_for(std::string("A"), 2),
            "Notes are still being written for \u201C" "A\u201D and 2 other sessions. Quit anyway?");
  // A title of nothing but whitespace is treated like a missing one, so the quotation marks never
  // enclose an empty name.
  EXPECT_EQ(qg::heading_for(std::string(" \t"), 0), "Notes are still being written for this session. Quit anyway?");
  EXPECT_EQ(qg::heading_for(std::nullopt, 0), "Notes are still being written for this session. Quit anyway?");
}

TEST_F(QuitGuardTest, PendingListsJobsThenDistinctQueuedIds) {
  SummaryService::register_cancellation_token("A", DateTimeUtc{1, 0}, "builtin-ai");
  (void)qg::notes_set_queued_jobs({"A", "B", "B"});
  // A is both running and queued, and B is queued twice, yet each appears once. Running meetings
  // come first, which decides the one a heading can name.
  EXPECT_EQ(qg::pending_meeting_ids(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(QuitGuardTest, LeavingTheQueueClearsApprovalsAndReportsIdleMeetings) {
  const app_lib::confidential::ScrubOptions options{true, true, true, true, false};
  for (bool c_running : {false, true}) {
    // Both rounds share one test body, so the second would otherwise begin with the queue {A, B}
    // left by the first.
    reset();
    (void)qg::notes_set_queued_jobs({"B", "C"});
    for (const char* id : {"A", "B", "C"}) sc::record_scrub_approval(id, options, "builtin-ai", "m");
    if (c_running) SummaryService::register_cancellation_token("C", DateTimeUtc{2, 0}, "builtin-ai");
    // The queue goes from {B, C} to {A, B}, so C is the one that left. It is reported only when it
    // has no active run; in the second round its run is still going and the list is empty.
    const auto left = qg::notes_set_queued_jobs({"A", "B"});
    EXPECT_EQ(left, c_running ? std::vector<std::string>{} : std::vector<std::string>{"C"});
    // C's approval is gone in both rounds, even while it is running. A and B are in the new queue,
    // so theirs can still be taken.
    EXPECT_FALSE(sc::take_scrub_approval("C", options, "builtin-ai", "m"));
    EXPECT_TRUE(sc::take_scrub_approval("A", options, "builtin-ai", "m"));
    EXPECT_TRUE(sc::take_scrub_approval("B", options, "builtin-ai", "m"));
  }
}

TEST_F(QuitGuardTest, ADroppedAnswerNeverKeepsTheApplicationOpen) {
  app_test::HeadlessApp app;
  app.build(app_lib::default_services());
  ASKING.store(true);
  {
    // Neither the callback nor its copy is ever called. When both are destroyed at the brace,
    // ASKING must drop, or later quits would be held as if a dialog were still open.
    auto callback = qg::quit_answer_callback(app.handle());
    auto copy = callback;  // copies share the one reset
  }
  EXPECT_FALSE(ASKING.load());
  EXPECT_FALSE(QUIT_CONFIRMED.load());
}

TEST_F(QuitGuardTest, OneQuestionPerQuitAndConsentQuits) {
  app_test::HeadlessApp app;
  app.build(app_lib::default_services());
  // An open notebook holding the meeting whose notes are being written.
  std::filesystem::create_directories(app.data_dir());
  const std::string passphrase = "correct horse battery";
  auto manager = app_lib::database::DatabaseManager::open_encrypted(app.data_dir() / "nb.sqlite",
                                                                    std::as_bytes(std::span(passphrase)));
  ASSERT_TRUE(manager.has_value()) << manager.error().text;
  // Ownership is shared with the application, so the test can still close the database through its
  // own pointer after the loop has ended.
  auto state = std::make_shared<app_lib::database::AppState>(app_lib::database::AppState{std::move(*manager)});
  ASSERT_TRUE(state->db_manager.pool()
                  ->with_connection([](app_lib::database::Connection& db) {
                    return app_lib::database::repositories::MeetingsRepository::create_meeting(
                        db, "qm-1", "  Weekly sync ", DateTimeUtc::now());
                  })
                  .has_value());
  app.handle().manage(state);
  // One running meeting and two queued ones make three pending, which yields the title's "Weekly
  // sync" and 2 other sessions.
  SummaryService::register_cancellation_token("qm-1", DateTimeUtc{3, 0}, "builtin-ai");
  (void)qg::notes_set_queued_jobs({"qm-2", "qm-3"});

  // First dialog held open, then "Keep writing", then "Quit anyway".
  app.backend().script_dialog_answers({std::nullopt, true});
  app.start();
  app.sync();
  app.backend().simulate_menu("app-quit");
  ASSERT_TRUE(app_test::eventually([&] { return app.backend().dialogs().size() == 1; }));
  app.backend().simulate_menu("app-quit");  // while asking: held, no second dialog
  // Lets the second quit be handled before counting, since the count would be 1 anyway if it were
  // still waiting.
  app.sync();
  EXPECT_EQ(app.backend().dialogs().size(), 1u);
  EXPECT_FALSE(app.loop_ended());
  const auto first = app.backend().dialogs()[0].dialog;
  EXPECT_EQ(first.title,
            "Notes are still being written for \u201CWeekly sync\u201D and 2 other sessions. Quit anyway?");
  EXPECT_EQ(first.message, qg::kQuitMessage);
  EXPECT_EQ(first.kind, app_lib::shell::DialogKind::warning);
  EXPECT_EQ(first.ok_label, "Quit anyway");
  EXPECT_EQ(first.cancel_label, "Keep writing");

  app.backend().answer_held_dialogs(false);
  // The next quit must wait for this flag to fall. Sent earlier, it would be swallowed as a repeat
  // of the open question, and the second dialog would never appear.
  ASSERT_TRUE(app_test::eventually([&] { return !ASKING.load(); }));
  EXPECT_FALSE(app.loop_ended());
  app.backend().simulate_menu("app-quit");  // asks again; this time consent
  auto outcome = app.finish();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(QUIT_CONFIRMED.load());
  // Three quit choices produced two dialogs, because the one made during the first question added
  // none.
  EXPECT_EQ(app.backend().dialogs().size(), 2u);
  state->db_manager.cleanup();
}

TEST_F(QuitGuardTest, LockedNotebookTitlesThisSession) {
  app_test::HeadlessApp app;
  app.build(app_lib::default_services());
  (void)qg::notes_set_queued_jobs({"ql-1"});
  app.backend().script_dialog_answers({true});
  app.start();
  app.sync();
  app.backend().simulate_menu("app-quit");
  // No notebook is managed here, so the queued id has no title to look up, but it still counts as
  // pending and the question is asked.
  auto outcome = app.finish();
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(app.backend().dialogs().size(), 1u);
  EXPECT_EQ(app.backend().dialogs()[0].dialog.title,
            "Notes are still being written for this session. Quit anyway?");
}

}  // namespace

namespace {

// The bodies are reached through the real command table.
TEST_F(QuitGuardTest, CommandsAnswerThroughTheTable) {
  app_test::HeadlessApp app;
  app.build(app_lib::default_services());
  app.start();
  app.sync();
  auto queued = app.call("notes_set_queued_jobs", {{"meetingIds", {"t-1", "t-2"}}});
  ASSERT_TRUE(queued.has_value()) << queued.error();
  EXPECT_EQ(queued->dump(), "[]");
  // The array is spelled out because bare braces would not produce an empty JSON array. Emptying
  // the queue returns both ids, as neither has a run.
  queued = app.call("notes_set_queued_jobs", {{"meetingIds", nlohmann::ordered_json::array()}});
  ASSERT_TRUE(queued.has_value()) << queued.error();
  EXPECT_EQ(queued->dump(), R"(["t-1","t-2"])");
  auto detected = app.call("api_detect_transcript_summary_language", {{"meetingId", "t-none"}});
  ASSERT_TRUE(detected.has_value()) << detected.error();
  EXPECT_EQ(detected->dump(), R"({"language":null,"reason":"empty"})");
  // Without an open notebook the shell refuses before the body runs.
  auto refused = app.call("api_confirm_notes_scrub", {{"meetingId", "t-1"}, {"model", "builtin-ai"}, {"modelName", "m"}});
  EXPECT_FALSE(refused.has_value());
  // No dialog was opened either, so the refusal did not come from a user's answer.
  EXPECT_TRUE(app.backend().dialogs().empty());
  app.backend().quit_loop();
}

}  // namespace
