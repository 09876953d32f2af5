// A note run from the front end's side, end to end: the application built on
// the headless shell, its real command table, the notebook unlocked through
// its command, a held transcript, and the real llama-helper (beside this
// executable, where the application looks for it) on a generated tiny model.
// One run goes to "completed"; one is cancelled while the sidecar works,
// which restores the earlier notes and leaves no sidecar process behind.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../app/support.h"
#include "common/json.h"
#include "confidential/session_store.h"
#include "database/app_state.h"
#include "confidential/session_commands.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using app_lib::summary::service::SummaryService;

// llama-helper children of this process (zombies included).
int sidecar_children() {
  int found = 0;
  DIR* proc = ::opendir("/proc");
  // The -1 satisfies neither the "== 0" nor the "> 0" waits below, so an unreadable /proc fails a
  // test instead of passing for "no sidecar left".
  if (!proc) return -1;
  const std::string self = std::to_string(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Process entries are all digits; names such as "self" or "net" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the directory read and this open. The stream then yields no lines,
    // comm and ppid stay empty, and the entry is not counted.
    std::ifstream status("/proc/" + name + "/status");
    std::string line, comm, ppid;
    while (std::getline(status, line)) {
      // The search starts at 5, just past "Name:" (and "PPid:", equally long), so
      // "Name:\tllama-helper" gives "llama-helper".
      if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = line.substr(line.find_first_not_of(" \t", 5));
    }
    // The kernel cuts this name to 15 characters; "llama-helper" has 12, so the full name can be
    // compared. The parent check leaves out helpers started by other processes.
    if (comm == "llama-helper" && ppid == self) ++found;
  }
  ::closedir(proc);
  return found;
}

// GoogleTest makes a new fixture for each test, so the application, its data folder and the
// question count are not carried over. The run registry and the held transcripts are reached
// through static and free functions instead, so TearDown has to clear them.
class NoteRunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop is not started here; a test that needs a question answered calls app_.start()
    // itself.
    app_.build(app_lib::default_services());
    models_ = app_.data_dir() / "models" / "summary";
    fs::create_directories(models_);
    auto unlocked = app_.call("confidential_unlock_vault", {{"passphrase", "correct horse battery staple"}});
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave its run registered, and with the never-stop
    // model that run would not end by itself.
    for (const auto& id : SummaryService::active_generation_ids()) SummaryService::cancel_session(id);
    app_lib::confidential::discard_all();
  }

  // Each call writes to the same path, so a later call replaces the model for the next run. The
  // ASSERT returns only from this function, not from the calling test.
  void write_model(bool never_stop) {
    std::string command = std::string(PYTHON3) + " " + TINY_GGUF_SCRIPT + " " +
                          (models_ / "Qwen3.5-2B-Q4_K_M.gguf").string();
    if (never_stop) command += " --never-stop";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // A finished session whose transcript is held, as the stop command leaves it.
  std::string held_meeting(const std::string& title) {
    // ASSERT needs a function returning void, so failures here are recorded with EXPECT and an
    // empty id is returned, which the tests check before going on.
    EXPECT_TRUE(app_lib::confidential::begin_session().has_value());
    EXPECT_TRUE(app_lib::confidential::record_segment(
                    {"The team reviewed the launch plan and agreed to ship the release on Friday.", 0, 0.0, 4.0})
                    .has_value());
    EXPECT_TRUE(app_lib::confidential::record_segment(
                    {"Maria will update the documentation before the end of the week.", 1, 4.0, 8.0})
                    .has_value());
    auto finalized = app_.call("confidential_finalize_session", {{"meetingTitle", title}});
    EXPECT_TRUE(finalized.has_value()) << finalized.error();
    return finalized ? (*finalized)["meeting_id"].get<std::string>() : std::string();
  }

  // One column of the meeting's summary_processes row as text. A missing state, a database error
  // and a missing row all come back as nullopt.
  std::optional<std::string> row(const std::string& meeting_id, std::string_view column) {
    auto state = app_.handle().try_state<app_lib::database::AppState>();
    if (!state) return std::nullopt;
    auto value = state->db_manager.pool()->with_connection(
        [&](app_lib::database::Connection& db) -> std::expected<std::optional<std::string>, std::string> {
          // A column name cannot be a bound parameter, so it is joined into the text and must be a
          // literal from the test; the meeting id is bound.
          auto statement = db.prepare("SELECT " + std::string(column) + " FROM summary_processes WHERE meeting_id = ?");
          if (!statement) return std::unexpected(statement.error());
          statement->bind(1, meeting_id);
          auto stepped = statement->step();
          if (!stepped) return std::unexpected(stepped.error());
          if (!*stepped) return std::optional<std::string>();
          return statement->column_text(0);
        });
    return value ? *value : std::nullopt;
  }

  // Polls as the front end does until the run has ended; its last answer.
  ordered_json poll_until_done(const std::string& meeting_id) {
    // Kept outside the lambda so that the last answer is there for the failure message and the
    // caller, even after a timeout. A failed call counts as "not yet" and is tried again.
    ordered_json last;
    EXPECT_TRUE(app_test::eventually([&] {
      auto got = app_.call("api_get_summary", {{"meetingId", meeting_id}});
      if (!got) return false;
      last = *got;
      return last["status"] != "pending" && last["status"] != "processing";
    })) << last.dump();
    return last;
  }

  app_lib::shell::CommandResult start(const std::string& meeting_id) {
    // "model" carries the provider, which later shows up in the row's notes_provider; "modelName"
    // picks the model.
    return app_.call("api_process_transcript",
                     {{"meetingId", meeting_id}, {"model", "builtin-ai"}, {"modelName", "qwen3.5:2b"}});
  }

  // The user confirms reduced scrubbing for the meeting in the application's
  // own question (the headless dialog answers "Generate notes"); needs the
  // loop running.
  void approve_reduced_scrub(const std::string& meeting_id) {
    auto confirmed = app_.call("api_confirm_notes_scrub", {{"meetingId", meeting_id},
                                                           {"model", "builtin-ai"},
                                                           {"modelName", "qwen3.5:2b"},
                                                           {"scrubOptions", kReducedScrubJson}});
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    // Exactly one new dialog per call: the first expects a size of 1, a second would expect 2. A
    // question from elsewhere would break the count too.
    ASSERT_EQ(app_.backend().dialogs().size(), ++questions_);
  }
  // Whether that approval is still there (taking it uses it up).
  static bool approval_kept(const std::string& meeting_id) {
    return app_lib::summary::commands::take_scrub_approval(meeting_id, kReducedScrub, "builtin-ai", "qwen3.5:2b");
  }

  bool holds_transcript(const std::string& meeting_id) {
    auto held = app_.call("confidential_has_transcript", {{"meetingId", meeting_id}});
    EXPECT_TRUE(held.has_value());
    return held && *held == true;
  }

  // The same choice in two forms, the JSON sent with the confirm command and the struct used to
  // take the approval; change them together.
  static inline const app_lib::confidential::ScrubOptions kReducedScrub{.names = false};
  static inline const ordered_json kReducedScrubJson = {
      {"emails", true}, {"phones", true}, {"urls", true}, {"numbers", true}, {"names", false}};

  app_test::HeadlessApp app_;
  fs::path models_;
  std::size_t questions_ = 0;
};

TEST_F(NoteRunEndToEnd, RunsToCompletionThenACancelRestoresTheNotes) {
  write_model(false);
  const std::string meeting = held_meeting("Launch sync");
  ASSERT_FALSE(meeting.empty());

  auto started = start(meeting);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ((*started)["message"], "Summary generation started");
  const ordered_json done = poll_until_done(meeting);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["meeting_id"], meeting);
  EXPECT_EQ(done["start"], (*started)["process_id"]);
  EXPECT_TRUE(done["data"]["markdown"].is_string()) << done.dump();
  // The "completed" status can be visible before the run is unregistered, hence the wait.
  EXPECT_TRUE(app_test::eventually([&] { return !SummaryService::has_active_generation(meeting); }));
  EXPECT_EQ(row(meeting, "notes_provider"), "builtin-ai");
  // Parsed and formatted again so that the same moment is compared, however the process id spells
  // it.
  EXPECT_EQ(row(meeting, "start_time"),
            app_lib::common::format_rfc3339(
                *app_lib::common::parse_rfc3339((*started)["process_id"].get<std::string>())));
  // The raw column text, compared whole with the row after the cancelled run.
  const std::optional<std::string> notes = row(meeting, "result");
  ASSERT_TRUE(notes.has_value());
  auto record = app_lib::common::parse_strict(*notes);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE((*record)["markdown"].is_string());
  EXPECT_TRUE(app_test::eventually([] { return sidecar_children() == 0; }));

  // A second run on a model that never stops by itself, cancelled while the
  // sidecar generates.
  write_model(true);
  auto second = start(meeting);
  ASSERT_TRUE(second.has_value()) << second.error();
  // Cancelling earlier could stop the run before a sidecar exists. The count was waited down to 0
  // above, so a child seen now belongs to this run.
  ASSERT_TRUE(app_test::eventually([] { return sidecar_children() > 0; }));
  auto cancelled = app_.call("api_cancel_summary", {{"meetingId", meeting}, {"processId", (*second)["process_id"]}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ((*cancelled)["cancelled"], true);
  ASSERT_TRUE(app_test::eventually([&] { return !SummaryService::has_active_generation(meeting); }));
  EXPECT_TRUE(app_test::eventually([] { return sidecar_children() == 0; }));
  const ordered_json after = poll_until_done(meeting);
  EXPECT_EQ(after["status"], "cancelled") << after.dump();
  EXPECT_EQ(after["data"]["markdown"], done["data"]["markdown"]);
  EXPECT_EQ(row(meeting, "status"), "cancelled");
  EXPECT_EQ(row(meeting, "error"), "Generation was cancelled by user");
  // The cancel changes status and error but leaves the stored notes exactly as the first run wrote
  // them.
  EXPECT_EQ(row(meeting, "result"), notes);
}

TEST_F(NoteRunEndToEnd, DiscardWaitsForTheNotesAndDeleteStopsThem) {
  // The run must still be active when the discard and the delete arrive, so the model may not
  // finish by itself.
  write_model(true);
  app_.start();
  const std::string meeting = held_meeting("Design review");
  ASSERT_FALSE(meeting.empty());
  auto started = start(meeting);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(app_test::eventually([] { return sidecar_children() > 0; }));
  // Approved again for a later run while this one works.
  approve_reduced_scrub(meeting);

  auto discarded = app_.call("confidential_discard_transcript", {{"meetingId", meeting}});
  ASSERT_FALSE(discarded.has_value());
  EXPECT_EQ(discarded.error(), app_lib::confidential::kNotesStillGenerating);
  // The refused discard must change nothing: the transcript is still held and the run goes on.
  EXPECT_TRUE(holds_transcript(meeting));
  EXPECT_TRUE(SummaryService::has_active_generation(meeting));

  auto deleted = app_.call("api_delete_meeting", {{"meetingId", meeting}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["status"], "success");
  // Unregistered by the delete itself; the job then stops its sidecar.
  EXPECT_TRUE(SummaryService::active_generation_ids().empty());
  EXPECT_TRUE(app_test::eventually([] { return sidecar_children() == 0; }));
  EXPECT_FALSE(holds_transcript(meeting));
  EXPECT_FALSE(approval_kept(meeting));
  // The stopped job's last write finds no row to bring back.
  EXPECT_EQ(row(meeting, "status"), std::nullopt);
  // For a meeting without a row the command answers "idle" rather than an error.
  auto summary = app_.call("api_get_summary", {{"meetingId", meeting}});
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ((*summary)["status"], "idle") << summary->dump();
}

// With no run active the discard goes through, unlike in the test above, and takes the approval
// with it.
TEST_F(NoteRunEndToEnd, DiscardForgetsTheScrubApproval) {
  app_.start();
  const std::string meeting = held_meeting("Retro");
  ASSERT_FALSE(meeting.empty());
  approve_reduced_scrub(meeting);
  auto discarded = app_.call("confidential_discard_transcript", {{"meetingId", meeting}});
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_EQ(*discarded, true);
  EXPECT_FALSE(holds_transcript(meeting));
  EXPECT_FALSE(approval_kept(meeting));
}

TEST_F(NoteRunEndToEnd, RefusalsThroughTheCommandTable) {
  // No meeting "m" exists either, yet the answer is about the provider, so that is checked before
  // the meeting.
  auto refused = app_.call("api_process_transcript", {{"meetingId", "m"}, {"model", "ollama"}, {"modelName", "x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "This build only uses a local notes model or a verified private cloud enclave. Other model servers are "
            "disabled.");
  // Here the provider is accepted and the unknown meeting is what refuses the run; no model file
  // was written for this test.
  auto missing = start("no-such-meeting");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Session no longer exists.");
}

}  // namespace
