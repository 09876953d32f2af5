// The install blockers: each code in its order, through the install
// command and the status command, with the unfinished-work sources
// replaced, and with the application's own sources.
#include <gtest/gtest.h>

#include "confidential/session_store.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "desktop_updates/update_app.h"
#include "summary/process_command.h"
#include "summary/service.h"

namespace {

using namespace updates_test;
using app_lib::shell::CommandResult;

// The answers the replaced sources give. A default Work means nothing is unfinished, which the
// last row of the table below and the reset after its loop rely on.
struct Work {
  bool recording = false;
  bool active_transcript = false;
  bool generating = false;
  std::vector<std::string> pending{};
  std::vector<std::string> held{};
};

// Fills the fields by position so that a table row fits on a line. The order is recording, active
// transcript, generating, pending, held; the three bools are easy to swap unnoticed.
Work work(bool recording, bool active_transcript, bool generating, std::vector<std::string> pending,
          std::vector<std::string> held) {
  Work w;
  w.recording = recording;
  w.active_transcript = active_transcript;
  w.generating = generating;
  w.pending = std::move(pending);
  w.held = std::move(held);
  return w;
}

class UpdateBlockerTest : public UpdateApp {
 protected:
  // Each hook holds its own copy of the shared pointer and reads through it when it is asked. A
  // test can therefore change the answers after start(), and the struct lives as long as a hook
  // that may still read it.
  app_lib::Services with_work() {
    auto s = services();
    auto work = work_;
    s.update_hooks.work.is_recording = [work] { return work->recording; };
    s.update_hooks.work.has_active_transcript = [work] { return work->active_transcript; };
    s.update_hooks.work.has_active_generations = [work] { return work->generating; };
    s.update_hooks.work.pending_meeting_ids = [work] { return work->pending; };
    s.update_hooks.work.held_transcript_ids = [work] { return work->held; };
    return s;
  }
  std::shared_ptr<Work> work_ = std::make_shared<Work>();
};

// Rows with two causes at once fix the order of the codes, and rows with one cause show that each
// is enough by itself.
TEST_F(UpdateBlockerTest, EachBlockerHasItsCodeAndTheFirstMatchWins) {
  start(with_work());
  publish("9.9.9", new_install_package());
  // With a newer release known, the refusals below can't come from a missing update.
  ASSERT_TRUE(app_.call("updates_check"));
  struct Case {
    std::string what;
    Work work;
    // The meeting with unsaved edits. An empty value is sent as null, which clears the edits left
    // by the row before.
    std::optional<std::string> edits;
    std::string code;
    ordered_json word;
  };
  // The order follows from the overlaps: recording with edits on m1 gives session, notes running
  // with m2 held gives notes, and m4 and m5 held with edits on m1 gives unsaved. Edits are named
  // when nothing else applies.
  const std::vector<Case> cases = {
      {"recording and edits", work(true, false, false, {}, {}), "m1", "UPDATE_BLOCKED_SESSION", "session"},
      {"transcript in the active session", work(false, true, false, {}, {}), std::nullopt, "UPDATE_BLOCKED_SESSION",
       "session"},
      {"held transcript and notes running", work(false, false, true, {}, {"m2"}), std::nullopt,
       "UPDATE_BLOCKED_NOTES", "notes"},
      {"notes queued", work(false, false, false, {"m3"}, {}), std::nullopt, "UPDATE_BLOCKED_NOTES", "notes"},
      // No notebook is open: a held transcript counts as unsaved without a query.
      {"held transcript, notebook locked", work(false, false, false, {}, {"m4", "m5"}), "m1", "UPDATE_BLOCKED_UNSAVED", "unsaved"},
      {"edits only", Work(), "m1", "UPDATE_BLOCKED_EDITS", "edits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *work_ = c.work;
    // Drops what the previous rows recorded, so the event check below speaks for this row.
    app_.backend().clear_recordings();
    ASSERT_EQ(app_.call("updates_set_unsaved_edits",
                        {{"meetingId", c.edits ? ordered_json(*c.edits) : ordered_json(nullptr)}}),
              CommandResult(nullptr));
    // The whole error is the bare code, so an exact comparison is right here.
    EXPECT_EQ(app_.call("updates_install"), CommandResult(std::unexpected(c.code)));
    EXPECT_TRUE(event_names("update-install").empty());  // refused before it began
    auto status = app_.call("updates_status");
    EXPECT_EQ((*status)["blocker"], c.word);
    EXPECT_TRUE((*status)["blockerMeeting"].is_null());  // locked notebook: no titles
  }
  *work_ = {};
  // The edits live in the application and not in Work, so resetting the sources is not enough: the
  // last row left m1 set.
  ASSERT_EQ(app_.call("updates_set_unsaved_edits", {{"meetingId", nullptr}}), CommandResult(nullptr));
  EXPECT_TRUE((*app_.call("updates_status"))["blocker"].is_null());
  // None of the refused installs got as far as asking for the package.
  EXPECT_EQ(server_.request_count("/update.tar"), 0u);
}

// Nothing is published or checked here, so both reasons to refuse apply at first, and the blocker
// is the one reported. With the recording over, the missing update is.
TEST_F(UpdateBlockerTest, TheBlockerIsAskedBeforeWhetherAnUpdateIsKnown) {
  start(with_work());
  work_->recording = true;
  EXPECT_EQ(app_.call("updates_install"), CommandResult(std::unexpected(std::string("UPDATE_BLOCKED_SESSION"))));
  work_->recording = false;
  EXPECT_EQ(app_.call("updates_install"),
            CommandResult(std::unexpected(std::string("No update is available. Check for updates first."))));
  // Without a known release there is nothing to wait for, so this command refuses too instead of
  // queueing.
  EXPECT_EQ(app_.call("updates_install_when_ready"),
            CommandResult(std::unexpected(std::string("No update is available. Check for updates first."))));
}

// The application's own sources: the front end's queue of note jobs is a
// note run waiting to start.
TEST_F(UpdateBlockerTest, QueuedNoteJobsOfTheApplicationBlock) {
  auto s = services();
  // Puts the application's sources in place of those the fixture's services carry; this must
  // happen before start() takes the services.
  s.update_hooks.work = app_lib::confidential::vault::default_work_sources();
  start(std::move(s));
  publish("9.9.9", new_install_package());
  ASSERT_TRUE(app_.call("updates_check"));
  ASSERT_TRUE(app_.call("notes_set_queued_jobs", {{"meetingIds", {"meeting-7"}}}));
  EXPECT_EQ(app_.call("updates_install"), CommandResult(std::unexpected(std::string("UPDATE_BLOCKED_NOTES"))));
  auto status = app_.call("updates_status");
  EXPECT_EQ((*status)["blocker"], "notes");
  // The call replaces the queue as a whole, so an empty array withdraws meeting-7 and the blocker
  // goes with it.
  ASSERT_TRUE(app_.call("notes_set_queued_jobs", {{"meetingIds", ordered_json::array()}}));
  EXPECT_TRUE((*app_.call("updates_status"))["blocker"].is_null());
}

// A real note run on a real notebook: the run registered by the notes
// command blocks with its meeting named; once it ends, the held transcript
// without saved notes blocks as unsaved, naming the same meeting.
TEST_F(UpdateBlockerTest, ARealNoteRunAndItsHeldTranscriptBlock) {
  namespace store = app_lib::confidential;
  namespace sc = app_lib::summary::commands;
  using app_lib::summary::service::SummaryService;
  auto s = services();
  s.update_hooks.work = app_lib::confidential::vault::default_work_sources();
  start(std::move(s));
  // The session store is reached through free functions, not through the application object, so
  // transcripts from an earlier test in the same process could still be held and would block too.
  store::discard_all();

  const std::string passphrase = "correct horse battery staple";
  auto manager = app_lib::database::DatabaseManager::open_encrypted(dir_ / "confidential-vault.sqlite",
                                                                    std::as_bytes(std::span(passphrase)));
  ASSERT_TRUE(manager) << manager.error().text;
  auto state = std::make_shared<app_lib::database::AppState>(app_lib::database::AppState{std::move(*manager)});
  // Creates the row that gives upd-1 its title. The status can name "Weekly" because this meeting
  // exists.
  auto made = state->db_manager.pool()->with_connection([](app_lib::database::Connection& db) {
    return app_lib::database::repositories::MeetingsRepository::create_meeting(db, "upd-1", "Weekly",
                                                                               app_lib::common::DateTimeUtc::now());
  });
  ASSERT_TRUE(made) << made.error();
  // From here the application has an open notebook, which the status needs in order to name the
  // blocking meeting.
  ASSERT_TRUE(app_.handle().manage(state));

  // The order matters: the segment goes into the active session, and finalizing files the
  // transcript under upd-1 and ends that session. Were it still active, the answer below would be
  // the session code and not the notes code.
  ASSERT_TRUE(store::begin_session());
  ASSERT_TRUE(store::record_segment({"We met about the budget.", 0, 0.0, 1.0}));
  store::finalize_active_session("upd-1");

  std::vector<app_lib::summary::service::NoteJob> jobs;
  sc::ProcessTranscriptHooks hooks;
  // Agrees at once to whatever the command asks, so the run starts without a person.
  hooks.ask = [](std::string) -> boost::asio::awaitable<bool> { co_return true; };
  // The job is kept and never run. The run therefore stays registered for as long as the test
  // needs it, and no notes are saved for upd-1.
  hooks.spawn_job = [&jobs](app_lib::summary::service::NoteJob job) { jobs.push_back(std::move(job)); };
  sc::ProcessTranscriptRequest request;
  request.meeting_id = "upd-1";
  request.provider = "builtin-ai";
  request.model_name = "qwen3.5:2b";
  // Called directly on the application's runtime, since the test has to pass its own hooks.
  auto started = app_.runtime().block_on(sc::api_process_transcript(state, request, hooks));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(SummaryService::has_active_generations());

  // The transcript is held at this point as well; notes come before unsaved.
  EXPECT_EQ(app_.call("updates_install"), CommandResult(std::unexpected(std::string("UPDATE_BLOCKED_NOTES"))));
  auto status = app_.call("updates_status");
  EXPECT_EQ((*status)["blocker"], "notes");
  EXPECT_EQ((*status)["blockerMeeting"], ordered_json::parse(R"({"id":"upd-1","title":"Weekly"})"));

  SummaryService::cancel_session("upd-1");
  // The run may still be registered when the cancel returns, so wait for it to go. Asking earlier
  // could still give the notes code.
  ASSERT_TRUE(app_test::eventually([] { return !SummaryService::has_active_generations(); }));
  EXPECT_EQ(app_.call("updates_install"), CommandResult(std::unexpected(std::string("UPDATE_BLOCKED_UNSAVED"))));
  status = app_.call("updates_status");
  EXPECT_EQ((*status)["blocker"], "unsaved");
  EXPECT_EQ((*status)["blockerMeeting"], ordered_json::parse(R"({"id":"upd-1","title":"Weekly"})"));

  // Discarding the transcript takes away the last cause, so the status is clear before the edits
  // are tried.
  store::discard_transcript("upd-1");
  EXPECT_TRUE((*app_.call("updates_status"))["blocker"].is_null());
  // Unsaved edits block even when their meeting is not in the notebook; just the name is missing.
  ASSERT_EQ(app_.call("updates_set_unsaved_edits", {{"meetingId", "gone"}}), CommandResult(nullptr));
  status = app_.call("updates_status");
  EXPECT_EQ((*status)["blocker"], "edits");
  EXPECT_TRUE((*status)["blockerMeeting"].is_null());  // no such meeting
}

}  // namespace
