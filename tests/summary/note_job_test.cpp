// The background note job on a real notebook with scripted model back ends:
// how each outcome lands on the run's row, the guard against overwriting a
// newer run, and the registry clean-up on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "../api/support.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "summary/background_job.h"
#include "summary/service.h"

namespace {

namespace repo = app_lib::database::repositories;
namespace llm = app_lib::summary::llm_client;
using app_lib::common::DateTimeUtc;
using app_lib::common::log::CaptureSink;
using app_lib::common::log::Level;
using app_lib::runtime::CancellationToken;
using app_lib::summary::service::NoteJob;
using app_lib::summary::service::SummaryService;
using boost::asio::awaitable;

constexpr std::string_view kMeeting = "job-1";
// The notes of an earlier finished run; a run that ends without storing new notes must leave
// exactly this text in result.
constexpr std::string_view kOld = R"({"markdown":"old notes"})";
constexpr std::string_view kTarget = app_lib::summary::service::kJobTarget;

using Builtin = std::function<llm::TextResult(const std::optional<CancellationToken>&)>;

// A guard against hangs, not a timing check.
bool api_test_eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each test starts from a meeting whose row has one finished run behind it and a second one
// pending. job() builds the NoteJob for that second run with a scripted model, run_job() drives
// it, and column() reads back how the row ended. The pair of meeting id and start time names a
// run, both in the row and in the registry of active runs.
class NoteJobTest : public api_test::NotebookTest {
 protected:
  void SetUp() override {
    api_test::NotebookTest::SetUp();
    // The start time tells this run from others of the same meeting; the 250 ms fraction puts its
    // stored form to the test as well.
    start_ = DateTimeUtc::from_civil(2031, 5, 6, 7, 8, 9, 250'000'000).value();
    auto done = state_->db_manager.pool()->with_connection(
        [&](app_lib::database::Connection& db) -> std::expected<void, std::string> {
          if (auto m = repo::MeetingsRepository::create_meeting(db, kMeeting, "Untitled", DateTimeUtc::now()); !m) {
            return m;
          }
          // Ten minutes before start_: 06:58:09 against 07:08:09.25.
          const DateTimeUtc first{start_.seconds - 600, 0};
          if (auto r = repo::SummaryProcessesRepository::create_or_reset_process(db, kMeeting, first); !r) return r;
          auto c = repo::SummaryProcessesRepository::update_process_completed(db, kMeeting, first, kOld, 1, 1.0,
                                                                              "builtin-ai");
          if (!c) return std::unexpected(c.error());
          // The second reset makes the row pending again under start_ while kOld stays in result;
          // this is the state the job finds.
          return repo::SummaryProcessesRepository::create_or_reset_process(db, kMeeting, start_);
        });
    ASSERT_TRUE(done.has_value()) << done.error();
    // A stored English transcript language: no normalisation pass, so one
    // model call makes the notes.
    exec("UPDATE meetings SET detected_summary_language = 'en' WHERE id = 'job-1'");
  }
  void TearDown() override {
    // The registry belongs to SummaryService, not to the fixture, and one test leaves a newer run
    // registered on purpose, so the entry is dropped here before the next test uses the same
    // meeting id.
    SummaryService::cancel_session(kMeeting);
    api_test::NotebookTest::TearDown();
  }

  // Both back ends run the same script, so a test can change provider and keep its answer.
  // Building a job already registers its cancellation token, so the meeting counts as active
  // before the job starts.
  NoteJob job(Builtin builtin, std::string provider = "builtin-ai", std::string model = "qwen3.5:2b") {
    auto backends = std::make_shared<llm::LlmBackends>();
    backends->builtin = [this, builtin](std::filesystem::path, std::string, std::string, std::string,
                                        std::optional<CancellationToken> token) -> awaitable<llm::TextResult> {
      ++calls_;
      // The script runs inside the coroutine, so what it throws comes out where the job awaits the
      // model.
      co_return builtin(token);
    };
    backends->chat_completion = [this, builtin](std::string, std::string, std::string,
                                                std::optional<CancellationToken> token) -> awaitable<llm::TextResult> {
      ++calls_;
      auto text = builtin(token);
      if (!text) co_return text;
      // The extra pair of braces makes choices an array: the text x becomes
      // {"choices":[{"message":{"content":"x"}}]}, the shape the client parses.
      nlohmann::ordered_json body = {{"choices", {{{"message", {{"content", *text}}}}}}};
      co_return app_lib::common::dump_compact(body);
    };
    NoteJob j;
    j.app_data_dir = [this] { return std::expected<std::filesystem::path, std::string>(dir_); };
    j.pool = state_->db_manager.pool();
    j.meeting_id = kMeeting;
    j.transcript = "We agreed to ship the release on Friday after the review.";
    j.provider_id = provider;
    j.model_name = std::move(model);
    j.start_time = start_;
    j.token = SummaryService::register_cancellation_token(kMeeting, start_, provider);
    j.hooks.backends = backends;
    // Two readings: the start instant, then the pipeline's return.
    j.hooks.monotonic = [this] {
      return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ticks_++ == 0 ? 1000 : 3500);
    };
    return j;
  }

  void run_job(NoteJob j) { run(SummaryService::process_transcript_background(std::move(j))); }

  std::optional<std::string> column(std::string_view name) {
    return query_text("SELECT " + std::string(name) + " FROM summary_processes WHERE meeting_id = 'job-1'");
  }

  DateTimeUtc start_;
  // Counts model calls through the back ends built by job(); zero shows that a run ended before it
  // got to the model.
  std::atomic<int> calls_{0};
  int ticks_ = 0;
};

TEST_F(NoteJobTest, CompletedRunStoresTheNotesAndRenamesTheMeeting) {
  CaptureSink sink;
  run_job(job([](auto&) { return llm::TextResult("# Release Plan\n\n## Decisions\nShip on Friday."); }));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(column("status"), "completed");
  EXPECT_EQ(column("error"), std::nullopt);
  EXPECT_EQ(column("result_backup"), std::nullopt);
  EXPECT_EQ(column("chunk_count"), "1");
  EXPECT_EQ(column("processing_time"), "2.5");
  EXPECT_EQ(column("notes_provider"), "builtin-ai");
  auto record = app_lib::common::parse_strict(column("result").value_or(""));
  ASSERT_TRUE(record.has_value());
  // The title line goes to the meeting name and is cut from the shown notes, while english_cache
  // keeps the model's text whole.
  EXPECT_EQ((*record)["markdown"], "## Decisions\nShip on Friday.");
  EXPECT_EQ((*record)["english_cache"]["markdown"], "# Release Plan\n\n## Decisions\nShip on Friday.");
  EXPECT_EQ((*record)["english_cache"]["source"]["token_threshold"], 32468);
  EXPECT_EQ(query_text("SELECT title FROM meetings WHERE id = 'job-1'"), "Release Plan");
  EXPECT_FALSE(SummaryService::has_active_generation(kMeeting));
  EXPECT_TRUE(sink.contains(Level::info, kTarget, "✓ Successfully processed 1 chunks for meeting_id: job-1. Duration: 2.50s"));
  EXPECT_TRUE(sink.contains(Level::info, kTarget, "Summary saved successfully for meeting_id: job-1"));
}

TEST_F(NoteJobTest, NotesWithoutATitleLeaveTheMeetingNameAndAnUnknownModelUsesTheDefaultThreshold) {
  CaptureSink sink;
  // A catalogue name in other letter case is not in the catalogue.
  run_job(job([](auto&) { return llm::TextResult("## Decisions\nShip on Friday."); }, "builtin-ai", "Qwen3.5:2b"));
  EXPECT_EQ(column("status"), "completed");
  EXPECT_EQ(query_text("SELECT title FROM meetings WHERE id = 'job-1'"), "Untitled");
  auto record = app_lib::common::parse_strict(column("result").value_or(""));
  ASSERT_TRUE(record.has_value());
  // The default of 2048 named in the warning below, less 300; the 32468 of the test above is
  // likewise 32768 less 300.
  EXPECT_EQ((*record)["english_cache"]["source"]["token_threshold"], 1748);
  EXPECT_TRUE(sink.contains(Level::warn, kTarget, "Unknown model: Qwen3.5:2b, using default 2048"));
}

// The run's end as the row shows it, for each way the model call can end.
TEST_F(NoteJobTest, FailureCancellationAndExceptionRestoreTheEarlierNotes) {
  struct Case {
    std::string name;
    Builtin answer;
    std::string status;
    std::string error_part;
  };
  // The cases are built before the jobs exist, so the cancelling script reaches its token through
  // this pointer, which it captured by reference and which the loop sets just before each run.
  CancellationToken* live = nullptr;
  const std::vector<Case> cases = {
      {"model error", [](auto&) { return llm::TextResult(std::unexpect, "Sidecar error: out of memory"); }, "failed",
       "Sidecar error: out of memory"},
      // The user's cancel arrives while the model works.
      {"cancelled",
       [&](auto&) {
         live->cancel();
         return llm::TextResult(std::unexpect, "Generation cancelled");
       },
       "cancelled",
       "Generation was cancelled by user"},
      // A fault inside the job: the guard settles the row with a fixed text.
      {"exception", [](auto&) -> llm::TextResult { throw std::runtime_error("zqxEXCEPTIONTEXTzqx"); }, "failed",
       std::string(app_lib::summary::service::kInternalJobError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SQLite evaluates the right-hand sides before it assigns, so result_backup takes the result
    // held before this statement. That is kOld as well: SetUp leaves it there and each case must
    // restore it.
    exec("UPDATE summary_processes SET status = 'PENDING', result = '" + std::string(kOld) + "', result_backup = result, "
         "error = NULL");
    CaptureSink sink(Level::trace);
    NoteJob j = job(c.answer);
    // The job is moved away below, so a copy of its token is kept; copies share one state, and
    // cancelling the copy cancels the job.
    CancellationToken token = j.token;
    live = &token;
    run_job(std::move(j));
    EXPECT_EQ(column("status"), c.status);
    EXPECT_NE(column("error").value_or("").find(c.error_part), std::string::npos) << column("error").value_or("");
    EXPECT_EQ(column("result"), std::string(kOld));
    // The backup is used up: its text is back in result and the column is empty again.
    EXPECT_EQ(column("result_backup"), std::nullopt);
    EXPECT_FALSE(SummaryService::has_active_generation(kMeeting));
    for (const auto& r : sink.records()) EXPECT_EQ(r.message.find("zqxEXCEPTIONTEXTzqx"), std::string::npos);
  }
}

TEST_F(NoteJobTest, AnOlderJobNeverOverwritesANewerRun) {
  const DateTimeUtc newer{start_.seconds + 30, 0};
  auto reset_to_newer = [&] {
    auto r = state_->db_manager.pool()->with_connection([&](app_lib::database::Connection& db) {
      return repo::SummaryProcessesRepository::create_or_reset_process(db, kMeeting, newer);
    });
    ASSERT_TRUE(r.has_value());
  };
  {
    // The row is reset by a newer start while the model works; the older
    // job's notes arrive anyway.
    CaptureSink sink;
    run_job(job([&](auto&) {
      reset_to_newer();
      return llm::TextResult("# Stale\n\nnotes");
    }));
    EXPECT_EQ(column("status"), "PENDING");
    EXPECT_EQ(column("start_time"), app_lib::common::format_rfc3339(newer));
    EXPECT_EQ(column("result"), std::string(kOld));
    // The rename is held back together with the notes, so a stale run changes neither the row nor
    // the title.
    EXPECT_EQ(query_text("SELECT title FROM meetings WHERE id = 'job-1'"), "Untitled");
    EXPECT_TRUE(sink.contains(Level::warn, kTarget, "Skipped stale summary completion for meeting_id: job-1"));
  }
  {
    // The newer run registers too, which cancels the older one: its
    // cancellation write finds the newer row and its clean-up leaves the
    // newer entry alone.
    CaptureSink sink;
    // The first block left the row with the newer start; setting it back makes the row belong to
    // this job again, or it would be stale from the outset.
    exec("UPDATE summary_processes SET start_time = '" + app_lib::common::format_rfc3339(start_) + "'");
    run_job(job([&](auto&) {
      reset_to_newer();
      (void)SummaryService::register_cancellation_token(kMeeting, newer, "builtin-ai");
      // What the sidecar client answers once the token has fired.
      return llm::TextResult(std::unexpect, "Generation cancelled");
    }));
    EXPECT_EQ(column("status"), "PENDING");
    EXPECT_TRUE(sink.contains(Level::warn, kTarget, "Skipped stale summary cancellation for meeting_id: job-1"));
    // Asked with the newer start time, the registry still answers, so the older job removed
    // nothing that was not its own.
    EXPECT_EQ(SummaryService::active_run_provider(kMeeting, newer), "builtin-ai");
  }
}

TEST_F(NoteJobTest, FailuresBeforeTheModelRun) {
  int listed = 0;
  {
    // No private cloud key: failed at once, the model list is never asked.
    NoteJob j = job([](auto&) { return llm::TextResult("x"); }, "nearai", "some-model");
    // Counts its calls, to show that the missing key is noticed before the model list is fetched.
    j.hooks.list_models = [&]() -> awaitable<app_lib::summary::service::NearAiModels> {
      ++listed;
      co_return app_lib::summary::service::NearAiModels{};
    };
    run_job(std::move(j));
    EXPECT_EQ(column("status"), "failed");
    EXPECT_EQ(column("error"), "API key not found for nearai");
    EXPECT_EQ(listed, 0);
    EXPECT_FALSE(SummaryService::has_active_generation(kMeeting));
  }
  {
    // The first block ended the row as failed; start_time is unchanged, so the next job still
    // matches it.
    exec("UPDATE summary_processes SET status = 'PENDING'");
    run_job(job([](auto&) { return llm::TextResult("x"); }, "bogus"));
    EXPECT_EQ(column("status"), "failed");
    EXPECT_NE(column("error").value_or("").find("bogus"), std::string::npos) << column("error").value_or("");
    EXPECT_FALSE(SummaryService::has_active_generation(kMeeting));
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(column("result"), std::string(kOld));
}

TEST_F(NoteJobTest, PrivateCloudRunWithTheModelListAndWithoutIt) {
  // Stores the key whose absence ended the run in the test before, so this one goes on to the
  // model.
  exec("INSERT OR REPLACE INTO settings (id, provider, model, whisperModel, nearaiApiKey) "
       "VALUES ('1', 'nearai', 'm', 'large-v3', 'zqxAPIKEYzqx')");
  {
    CaptureSink sink(Level::trace);
    NoteJob j = job([](auto&) { return llm::TextResult("# Cloud\n\n## Notes\nDone."); }, "nearai", "cloud-model");
    j.hooks.list_models = []() -> awaitable<app_lib::summary::service::NearAiModels> {
      co_return std::vector<app_lib::summary::service::NearAiModel>{{"cloud-model", 65536}};
    };
    run_job(std::move(j));
    EXPECT_EQ(column("status"), "completed");
    EXPECT_EQ(column("notes_provider"), "nearai");
    // Four fifths of 65536 is 52428, and 16000 off that gives 36428.
    EXPECT_TRUE(sink.contains(Level::info, kTarget, "✓ Using NEAR AI chunk size for cloud-model: 36428 tokens"));
    for (const auto& r : sink.records()) EXPECT_EQ(r.message.find("zqxAPIKEYzqx"), std::string::npos) << r.message;
  }
  {
    // The real private cloud back end verifies before it sends; with no
    // directory to reach, the run fails and says nothing was sent.
    exec("UPDATE summary_processes SET status = 'PENDING'");
    NoteJob j = job([](auto&) { return llm::TextResult("unused"); }, "nearai", "cloud-model");
    app_lib::summary::nearai::NearAiConfig cloud;
    cloud.model_list.directory_host = "127.0.0.1:1";
    cloud.model_list.catalogue_host = "127.0.0.1:1";
    cloud.model_list.direct = true;
    j.hooks.backends = std::make_shared<const llm::LlmBackends>(llm::default_backends({}, cloud));
    run_job(std::move(j));
    EXPECT_EQ(column("status"), "failed");
    EXPECT_NE(column("error").value_or("").find("NEAR AI TEE verification failed, nothing was sent: "),
              std::string::npos)
        << column("error").value_or("");
  }
}

TEST_F(NoteJobTest, NothingOfTheTranscriptPromptOrAnswerIsLogged) {
  CaptureSink sink(Level::trace);
  // The marker stands in the title as well as the body, so logging around the meeting rename is
  // covered too.
  NoteJob j = job([](auto&) { return llm::TextResult("# zqxANSWERzqx\n\n## Notes\nzqxANSWERzqx"); });
  j.transcript = "The zqxTRANSCRIPTzqx budget was discussed at length by the whole team today.";
  j.custom_prompt = "zqxPROMPTzqx";
  run_job(std::move(j));
  EXPECT_EQ(column("status"), "completed");
  for (const auto& r : sink.records()) {
    for (std::string_view marker : {"zqxTRANSCRIPTzqx", "zqxPROMPTzqx", "zqxANSWERzqx"}) {
      EXPECT_EQ(r.message.find(marker), std::string::npos) << r.message;
    }
  }
}

// Completed notes that cannot be stored do not leave the run pending for
// ever: it is marked failed with the storage error.
TEST_F(NoteJobTest, ACompletionThatCannotBeWrittenFailsTheRun) {
  // The trigger refuses just those updates that set status to completed. ABORT undoes that
  // statement and returns the message as its error, while the later write of failed has another
  // status and goes through.
  exec("CREATE TRIGGER refuse_completion BEFORE UPDATE ON summary_processes WHEN NEW.status = 'completed' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  CaptureSink sink;
  run_job(job([](auto&) { return llm::TextResult("# T\n\n## Notes\nDone."); }));
  EXPECT_EQ(column("status"), "failed");
  EXPECT_NE(column("error").value_or("").find("disk says no"), std::string::npos) << column("error").value_or("");
  EXPECT_EQ(column("result"), std::string(kOld));
  EXPECT_FALSE(SummaryService::has_active_generation(kMeeting));
  bool logged = false;
  for (const auto& r : sink.records()) logged |= r.message.starts_with("Failed to save completed process for job-1: ");
  EXPECT_TRUE(logged);
}

// A job torn down with the runtime (the application quitting mid-run) still
// leaves the registry and ends its row.
TEST_F(NoteJobTest, AJobTornDownWithTheRuntimeSettlesItsRun) {
  NoteJob j = job([](auto&) { return llm::TextResult("unused"); });
  // Set on a worker thread and read on the test thread, hence atomic. It is declared before the
  // runtime, so it is still there when the runtime is destroyed.
  std::atomic<bool> entered{false};
  auto backends = std::make_shared<llm::LlmBackends>();
  backends->builtin = [&entered](std::filesystem::path, std::string, std::string, std::string,
                                 std::optional<CancellationToken>) -> awaitable<llm::TextResult> {
    entered = true;
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return llm::TextResult("never");
  };
  j.hooks.backends = backends;
  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  runtime.spawn(SummaryService::process_transcript_background(std::move(j)));
  // Without this wait the shutdown might meet a job that never began, instead of one cut off
  // inside the model call.
  ASSERT_TRUE(api_test_eventually([&] { return entered.load(); }));
  EXPECT_TRUE(SummaryService::has_active_generation(kMeeting));
  // The checks below follow without polling, so the run must be settled, in the registry and in
  // the row, before shutdown returns. The job cannot do that by running on, because its wait has
  // most of an hour left.
  runtime.shutdown();
  EXPECT_FALSE(SummaryService::has_active_generation(kMeeting));
  EXPECT_EQ(column("status"), "failed");
  EXPECT_EQ(column("error"), std::string(app_lib::summary::service::kInternalJobError));
  EXPECT_EQ(column("result"), std::string(kOld));
}

// The expected values follow from four fifths of the context length, rounded down, less 16000,
// held between 4000 and 100000: 131072 gives 104857 - 16000 = 88857. If no length can be had, the
// result is 24000.
TEST(NearAiThreshold, FromTheModelList) {
  using app_lib::summary::service::NearAiModel;
  using app_lib::summary::service::NearAiModels;
  using app_lib::summary::service::nearai_chunk_tokens_from;
  struct Case {
    NearAiModels models;
    std::uint64_t want;
  };
  // At 25000 the formula lands exactly on the floor, 20000 - 16000 = 4000; at 20000 it gives 0 and
  // is raised to it. 200000 would give 144000 and is capped, and UINT64_MAX must reach the cap
  // without wrapping. Names match by exact case, and the first m ends the search even when it has
  // no length.
  const std::vector<Case> cases = {
      {std::vector<NearAiModel>{{"m", 65536}}, 36428},
      {std::vector<NearAiModel>{{"m", 131072}}, 88857},
      {std::vector<NearAiModel>{{"m", 200000}}, 100000},
      {std::vector<NearAiModel>{{"m", 20000}}, 4000},
      {std::vector<NearAiModel>{{"m", 25000}}, 4000},
      {std::vector<NearAiModel>{{"m", UINT64_MAX}}, 100000},
      {std::vector<NearAiModel>{{"M", 65536}}, 24000},
      {std::vector<NearAiModel>{{"m", std::nullopt}, {"m", 65536}}, 24000},
      {NearAiModels(std::unexpect, "offline"), 24000},
  };
  for (const auto& c : cases) EXPECT_EQ(nearai_chunk_tokens_from("m", c.models), c.want);
}

}  // namespace
