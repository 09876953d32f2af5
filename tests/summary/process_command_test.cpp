// Starting a note run on a real notebook and the process-wide session store:
// the refusals in their order, the pending row, the registry entry and what
// the background job is handed.
#include <gtest/gtest.h>

#include <vector>

#include "../api/support.h"
#include "confidential/session_store.h"
#include "database/repositories/meeting.h"
#include "summary/process_command.h"
#include "summary/service.h"
#include "summary/start_guards.h"

namespace {

namespace sc = app_lib::summary::commands;
namespace repo = app_lib::database::repositories;
namespace store = app_lib::confidential;
using app_lib::common::DateTimeUtc;
using app_lib::confidential::ScrubOptions;
using app_lib::summary::service::NoteJob;
using app_lib::summary::service::SummaryService;
using boost::asio::awaitable;

// Each test starts with one stored meeting, pc-1, and calls the real command through start().
// Asking, spawning and, when set, the clock are replaced by hooks, so a test reads the outcome
// from the return value, questions_, jobs_ and the summary_processes table.
class ProcessCommandTest : public api_test::NotebookTest {
 protected:
  void SetUp() override {
    api_test::NotebookTest::SetUp();
    auto made = state_->db_manager.pool()->with_connection([&](app_lib::database::Connection& db) {
      return repo::MeetingsRepository::create_meeting(db, "pc-1", "Budget review", DateTimeUtc::now());
    });
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  // The held transcript and the run registry belong to the process, not to the notebook, so a new
  // fixture would still see them. Without this, a test that expects no transcript could find the
  // one left by its predecessor.
  void TearDown() override {
    store::discard_transcript("pc-1");
    SummaryService::cancel_session("pc-1");
    api_test::NotebookTest::TearDown();
  }

  // Files the lines as one finished session under pc-1. Each line's index is its sequence number
  // and start second, so the second line runs from 1.0 to 2.0. A failed ASSERT here leaves only
  // this helper, and the calling test carries on.
  void hold_transcript(std::vector<std::string> lines) {
    ASSERT_TRUE(store::begin_session().has_value());
    std::uint64_t seq = 0;
    for (auto& line : lines) {
      ASSERT_TRUE(store::record_segment({std::move(line), seq, double(seq), double(seq) + 1.0}).has_value());
      ++seq;
    }
    store::finalize_active_session("pc-1");
  }

  sc::ProcessTranscriptHooks hooks() {
    sc::ProcessTranscriptHooks h;
    // The question is logged before the answer is given, so questions_ counts refusals as well as
    // approvals. answer_ is read at that moment, which lets a test change it between starts.
    h.ask = [this](std::string question) -> awaitable<bool> {
      questions_.push_back(std::move(question));
      co_return answer_;
    };
    // Jobs are stored and never run, so their inputs and cancellation tokens can still be
    // inspected after the start has returned.
    h.spawn_job = [this](NoteJob job) { jobs_.push_back(std::move(job)); };
    // With clock_ unset the command keeps its default time source. Once set, every start reads the
    // same instant, which the repeated-start test depends on.
    if (clock_) h.now = [this] { return *clock_; };
    return h;
  }

  std::expected<sc::ProcessTranscriptResponse, std::string> start(sc::ProcessTranscriptRequest request) {
    return run(sc::api_process_transcript(state_, std::move(request), hooks()));
  }
  static sc::ProcessTranscriptRequest request(std::string meeting = "pc-1", std::string provider = "builtin-ai") {
    sc::ProcessTranscriptRequest r;
    r.meeting_id = std::move(meeting);
    r.provider = std::move(provider);
    r.model_name = "qwen3.5:2b";
    return r;
  }
  // Folds success into the word "started", so one comparison covers both outcomes and a failure
  // prints the actual refusal.
  std::string error_of(sc::ProcessTranscriptRequest r) {
    auto out = start(std::move(r));
    return out ? "started" : out.error();
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM summary_processes"); }

  std::vector<std::string> questions_;
  std::vector<NoteJob> jobs_;
  bool answer_ = true;
  std::optional<DateTimeUtc> clock_;
};

TEST_F(ProcessCommandTest, RefusalsComeInOrderAndChangeNothing) {
  // A transcript is held from the outset, so none of the refusals below can be blamed on a missing
  // one.
  hold_transcript({"We met about the budget."});
  // The provider gate comes first, even for a meeting that does not exist.
  for (std::string provider : {"ollama", "BUILTIN-AI", "builtin-ai "}) {
    // The match is exact: a change of case or one trailing space is refused too. Getting this
    // message for an unknown meeting shows that the meeting has not been looked up yet.
    EXPECT_EQ(error_of(request("no-such-meeting", provider)), sc::kProviderRefused);
  }
  {
    // The test holds the start mark itself, as another start in progress would. It is given up at
    // the closing brace, before the next requests.
    auto held = sc::StartInFlight::acquire("pc-1");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(error_of(request()), "summary-start-pending");
  }
  // An id made only of spaces counts as empty, and it is rejected as such before the lookup that
  // reports a vanished session.
  const std::string blank = error_of(request("  "));
  EXPECT_NE(blank.find("meeting_id cannot be empty"), std::string::npos) << blank;
  EXPECT_EQ(error_of(request("no-such-meeting")), "Session no longer exists.");
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(SummaryService::has_active_generations());
  EXPECT_TRUE(jobs_.empty());
  EXPECT_TRUE(questions_.empty());

  // The failed starts released the mark: the next one goes through.
  EXPECT_EQ(error_of(request()), "started");
}

TEST_F(ProcessCommandTest, AMissingTranscriptWritesNoRow) {
  // The meeting exists but no transcript was recorded for it, so the command must notice this
  // before it writes the pending row or registers a run.
  EXPECT_EQ(error_of(request()), sc::kTranscriptGone);
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(SummaryService::has_active_generation("pc-1"));
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(ProcessCommandTest, AClosedNotebookIsRefused) {
  hold_transcript({"We met."});
  close_notebook();
  EXPECT_EQ(error_of(request()), "Unlock your notebook first.");
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(ProcessCommandTest, ReducedScrubAsksUnlessApprovedAndHonoursNo) {
  hold_transcript({"Mail jo@example.com about it."});
  auto reduced = request();
  // Only emails is switched off and the other options keep their defaults, which is why the
  // question below names email addresses and nothing else.
  reduced.scrub_options = ScrubOptions{.emails = false};

  answer_ = false;
  EXPECT_EQ(error_of(reduced), "reduced-scrub-declined");
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0],
            "Notes for \"Budget review\": these will not be scrubbed from the transcript: email addresses. They will "
            "be sent to the local notes model qwen3.5:2b on this device and may appear in your saved notes.");
  EXPECT_EQ(rows(), 0);

  // An approval for exactly this start is used instead of asking, once.
  sc::record_scrub_approval("pc-1", *reduced.scrub_options, "builtin-ai", "qwen3.5:2b");
  // answer_ is still false, so this start can only succeed through the recorded approval. The
  // approval carries the same meeting, options, provider and model as the request.
  EXPECT_EQ(error_of(reduced), "started");
  EXPECT_EQ(questions_.size(), 1u);
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].transcript, "Mail jo@example.com about it.");
  // The approval was used up by the previous start, so the same request asks again and gets the
  // standing no.
  EXPECT_EQ(error_of(reduced), "reduced-scrub-declined");
  EXPECT_EQ(questions_.size(), 2u);

  // Everything scrubbed: no question at all.
  EXPECT_EQ(error_of(request()), "started");
  EXPECT_EQ(questions_.size(), 2u);
}

TEST_F(ProcessCommandTest, StartRecordsThePendingRunRegistersItAndHandsOverTheScrubbedInputs) {
  hold_transcript({"  Call 555-123-4567 or mail jo@example.com.", "Ship on Friday.  "});
  clock_ = DateTimeUtc::from_civil(2032, 3, 4, 5, 6, 7, 500'000'000).value();
  auto r = request();
  r.custom_prompt = "  Focus on jo@example.com  ";
  r.summary_language = "  de ";
  auto out = start(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error();
  // The process id is the start time with nine fractional digits and a Z. The table stores the
  // same instant as .500+00:00, so the two texts must not be compared directly.
  EXPECT_EQ(out->to_json().dump(),
            R"({"message":"Summary generation started","process_id":"2032-03-04T05:06:07.500000000Z"})");

  EXPECT_EQ(query_text("SELECT status FROM summary_processes WHERE meeting_id = 'pc-1'"), "PENDING");
  for (std::string_view column : {"created_at", "updated_at", "start_time"}) {
    EXPECT_EQ(query_text("SELECT " + std::string(column) + " FROM summary_processes"), "2032-03-04T05:06:07.500+00:00");
  }
  EXPECT_EQ(query_text("SELECT result FROM summary_processes"), std::nullopt);
  EXPECT_EQ(query_text("SELECT error FROM summary_processes"), std::nullopt);

  ASSERT_EQ(jobs_.size(), 1u);
  const NoteJob& job = jobs_[0];
  EXPECT_EQ(job.meeting_id, "pc-1");
  EXPECT_EQ(job.provider_id, "builtin-ai");
  EXPECT_EQ(job.model_name, "qwen3.5:2b");
  EXPECT_EQ(job.transcript.find("jo@example.com"), std::string::npos) << job.transcript;
  EXPECT_NE(job.transcript.find("[EMAIL]"), std::string::npos) << job.transcript;
  EXPECT_NE(job.transcript.find("Ship on Friday."), std::string::npos);
  // The custom prompt is trimmed and scrubbed like the transcript, since an address typed there
  // would otherwise reach the model.
  EXPECT_EQ(job.custom_prompt, "Focus on [EMAIL]");
  EXPECT_EQ(job.summary_language, "de");
  EXPECT_EQ(job.start_time, *clock_);
  EXPECT_FALSE(job.token.is_cancelled());
  // A run is looked up by meeting and start time together, so the start time has to tell two runs
  // of one meeting apart.
  EXPECT_EQ(SummaryService::active_run_provider("pc-1", *clock_), "builtin-ai");

  // The same clock reading again: a start one nanosecond later, the first
  // run's token cancelled, and a language of spaces reads as none.
  exec("UPDATE summary_processes SET result = '{\"markdown\":\"first\"}'");
  auto again = request();
  again.summary_language = "   ";
  auto second = start(std::move(again));
  ASSERT_TRUE(second.has_value()) << second.error();
  // Two starts at .500000000 would share one identity, so the later one moves to .500000001.
  EXPECT_EQ(second->process_id, "2032-03-04T05:06:07.500000001Z");
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_TRUE(jobs_[0].token.is_cancelled());
  EXPECT_FALSE(jobs_[1].token.is_cancelled());
  EXPECT_EQ(jobs_[1].summary_language, std::nullopt);
  EXPECT_EQ(jobs_[1].custom_prompt, "");
  // The stored fraction grows from three digits to nine here, because .500 can no longer express
  // the extra nanosecond.
  EXPECT_EQ(query_text("SELECT start_time FROM summary_processes"), "2032-03-04T05:06:07.500000001+00:00");
  EXPECT_EQ(query_text("SELECT result_backup FROM summary_processes"), R"({"markdown":"first"})");
  // The old notes are copied to result_backup and also stay in result, so they remain readable
  // while the new run is pending.
  EXPECT_EQ(query_text("SELECT result FROM summary_processes"), R"({"markdown":"first"})");
}

}  // namespace
