// Finalisation and the session commands over a real encrypted notebook on
// disk and a store of their own (real locked memory, injected clock).
#include "confidential/session_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/recording/statics.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "runtime/runtime.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace app_lib::confidential {
namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using namespace std::chrono_literals;

// "meeting-" and a version-4 UUID: lower-case hex 8-4-4-4-12, version
// digit 4, variant digit 8, 9, a or b.
bool is_meeting_id(std::string_view id) {
  // The prefix is removed first, so the positions below count from the start of the UUID.
  constexpr std::string_view kPrefix = "meeting-";
  if (!id.starts_with(kPrefix)) return false;
  const std::string_view uuid = id.substr(kPrefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version; position 19 opens the fourth and
  // holds the variant.
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

// A marker word spoken in every test transcript: it must never reach a log.
constexpr std::string_view kSpokenMarker = "zebracrossing";

// One row of the meetings table as the tests read it back. The optional members are empty where
// the column is NULL.
struct MeetingRow {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> folder_path;
  std::optional<double> duration_seconds;
};

// Gives each test its own encrypted notebook, store and set of sources. The sources are lambdas
// that read the fixture's fields, so a test steers a command by changing recording_, generating_
// or now_, and sees its effects in cleared_ and meetings().
class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fennelstow-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::string_view passphrase = "correct horse";
    auto opened = database::DatabaseManager::open_encrypted(
        dir_ / database::kNotebookFileName, std::as_bytes(std::span(passphrase.data(), passphrase.size())));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*opened)});

    SessionStoreOptions options;
    // Answers success without changing the dump settings of the test process.
    options.disable_dumps = []() -> std::expected<void, std::string> { return {}; };
    // Time in the store moves only when a test changes now_.
    options.clock = [this] { return now_; };
    store_ = std::make_unique<SessionStore>(std::move(options));

    sources_.store = store_.get();
    // These lambdas capture the fixture, so no copy of sources_ may be called after the test ends.
    // The id maker and the wall clock are not set here and keep the defaults of their type.
    sources_.is_recording = [this] { return recording_; };
    sources_.lock_summary_start = [this] { return summary_lock_.lock(); };
    sources_.has_active_generation = [this](std::string_view id) { return generating_ == id; };
    sources_.clear_scrub_approval = [this](std::string_view id) { cleared_.emplace_back(id); };
  }

  void TearDown() override {
    // The runtime stops before the database is closed, and the directory that holds the notebook
    // goes last. TearDown runs even when SetUp stopped early, hence the check on state_.
    runtime_.shutdown();
    if (state_) state_->db_manager.cleanup();
    state_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Drives a command's coroutine to its end and hands back its answer, so the tests can stay
  // ordinary blocking functions.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Begins a session and stores the segments in the order given; an empty list leaves a session
  // with nothing in it. A failed ASSERT leaves only this helper, not the test that called it.
  void record_session(std::vector<StoredSegment> segments) {
    ASSERT_TRUE(store_->begin_session().has_value());
    for (auto& segment : segments) ASSERT_TRUE(store_->record_segment(std::move(segment)).has_value());
  }

  std::expected<FinalizeSessionResponse, std::string> finalize(std::string title) {
    return run(confidential_finalize_session(state_, std::move(title), sources_));
  }

  // Runs SQL on a connection from the same pool the commands use. The tests plant triggers with it
  // to make one chosen write fail.
  void exec(std::string_view sql) {
    auto lease = state_->db_manager.pool()->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().text;
    auto done = lease->get().execute(sql);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // ASSERT macros need a void function, so each check here is an EXPECT followed by an explicit
  // way out, and a failure returns the rows read so far.
  std::vector<MeetingRow> meetings() {
    std::vector<MeetingRow> rows;
    auto lease = state_->db_manager.pool()->acquire();
    EXPECT_TRUE(lease.has_value());
    if (!lease) return rows;
    auto statement = lease->get().prepare(
        "SELECT id, title, created_at, updated_at, folder_path, duration_seconds FROM meetings ORDER BY id");
    EXPECT_TRUE(statement.has_value());
    if (!statement) return rows;
    while (true) {
      auto row = statement->step();
      EXPECT_TRUE(row.has_value());
      // Stops on an error as well as at the end of the rows; the EXPECT above has already reported
      // the error.
      if (!row || !*row) break;
      // The first four columns are dereferenced directly and must not be NULL. folder_path is
      // passed on as an optional.
      MeetingRow m{*statement->column_text(0), *statement->column_text(1), *statement->column_text(2),
                   *statement->column_text(3), statement->column_text(4), std::nullopt};
      if (!statement->column_is_null(5)) m.duration_seconds = statement->column_double(5);
      rows.push_back(std::move(m));
    }
    return rows;
  }

  fs::path dir_;
  std::shared_ptr<database::AppState> state_;
  runtime::Runtime runtime_ = runtime::Runtime::multi_thread({.worker_threads = 2});
  // The starting value is arbitrary, since the tests depend only on how far they move it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(5)};
  std::unique_ptr<SessionStore> store_;
  SessionCommandSources sources_;
  bool recording_ = false;
  std::string generating_;
  // Ids handed to clear_scrub_approval, in call order. Staying empty shows that a refused discard
  // left the approval alone.
  std::vector<std::string> cleared_;
  runtime::AsyncMutex summary_lock_;
};

TEST_F(SessionCommandsTest, FinalisingCreatesOneRowAndFilesTheTranscript) {
  log::CaptureSink sink;
  // The segment with sequence number 2 goes in before number 1, so the transcript check below
  // shows that lines come out by sequence number and not by arrival.
  record_session({{"second zebracrossing part", 2, 4.0, 9.5}, {"first part", 1, 0.0, 4.0}});
  now_ += 42500ms;

  auto response = finalize("  Team sync  ");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_TRUE(is_meeting_id(response->meeting_id)) << response->meeting_id;
  // Two segments, 3 + 2 words, and the later of the two end times, 9.5 and 4.0.
  EXPECT_EQ(response->stats, (SessionStats{2, 5, 9.5}));
  EXPECT_EQ(common::dump_compact(to_json(*response)),
            R"({"meeting_id":")" + response->meeting_id +
                R"(","stats":{"segment_count":2,"word_count":5,"last_audio_end_time":9.5}})");

  const auto rows = meetings();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, response->meeting_id);
  // The spaces around the title are trimmed before it is stored.
  EXPECT_EQ(rows[0].title, "Team sync");
  EXPECT_EQ(rows[0].created_at, rows[0].updated_at);
  EXPECT_TRUE(rows[0].created_at.ends_with("+00:00")) << rows[0].created_at;
  EXPECT_FALSE(rows[0].folder_path.has_value());
  EXPECT_EQ(rows[0].duration_seconds, 42.5) << "the wall-clock length beats the last segment's end";

  EXPECT_EQ(store_->transcript_lines(response->meeting_id),
            (std::vector<std::string>{"first part", "second zebracrossing part"}));
  EXPECT_EQ(sink.messages(kCommandsTarget),
            std::vector<std::string>{"Confidential session finalised as " + response->meeting_id +
                                     " (2 segments, 5 words, 42.5s)"});
  EXPECT_TRUE(sink.contains(log::Level::info, "app_lib::database::repositories::meeting",
                            "Created meeting " + response->meeting_id));
  // Goes through every captured record, whatever its target, because the spoken words could slip
  // out through a module other than the commands.
  for (const auto& record : sink.records()) EXPECT_EQ(record.message.find(kSpokenMarker), std::string::npos);
}

TEST_F(SessionCommandsTest, FinalisingAgainAnswersTheSameWithoutANewRow) {
  record_session({{"only words", 1, 0.0, 2.0}});
  auto first = finalize("Standup");
  // The repeat brings a different title, yet it must return the first meeting's id and statistics
  // and add no row.
  auto second = finalize("Another title");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(meetings().size(), 1u);
}

TEST_F(SessionCommandsTest, ConcurrentFinalisationsCreateOneRow) {
  record_session({{"said once", 1, 0.0, 1.0}});
  auto a = std::make_shared<std::promise<std::expected<FinalizeSessionResponse, std::string>>>();
  auto b = std::make_shared<std::promise<std::expected<FinalizeSessionResponse, std::string>>>();
  // The promise is shared between the test and the coroutine, so it lives as long as either needs
  // it.
  auto launch = [this](auto promise, std::string title) {
    // The inner lambda captures nothing and takes all it needs as parameters. Parameters are
    // copied into the coroutine frame, while captures would stay in the temporary lambda object,
    // which is gone before the coroutine finishes.
    runtime_.spawn([](auto promise, auto state, std::string title, SessionCommandSources sources)
                       -> boost::asio::awaitable<void> {
      promise->set_value(co_await finalize_session(state, std::move(title), std::move(sources)));
    }(promise, state_, std::move(title), sources_));
  };
  // The runtime has two worker threads, so the two calls can really overlap. Either may win; the
  // test asks only for equal answers and a single row.
  launch(a, "stop");
  launch(b, "command");
  auto ra = a->get_future().get();
  auto rb = b->get_future().get();
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(meetings().size(), 1u);
}

TEST_F(SessionCommandsTest, ABlankTitleBecomesSession) {
  record_session({{"words", 1, 0.0, 1.0}});
  // U+3000 is the ideographic space, so trimming has to know Unicode white space and not just
  // ASCII.
  auto response = finalize(" \t\u3000 ");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(meetings().at(0).title, "Session");
}

TEST_F(SessionCommandsTest, WithoutAStartInstantTheLengthIsTheLastEnd) {
  record_session({{"words here", 1, 0.0, 17.5}});
  // The next statement takes the start instant out of the store. Finalising then has no wall-clock
  // length to use and falls back to the last segment's end, 17.5, not the 3 seconds that passed.
  now_ += 3s;
  (void)store_->take_session_elapsed();
  auto response = finalize("t");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(meetings().at(0).duration_seconds, 17.5);
}

TEST_F(SessionCommandsTest, NothingStoredOrAFailedSessionWritesNoRow) {
  // Both rounds share one store and notebook, and the closing check of each round also takes the
  // start instant away before the next begins.
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed session" : "nothing stored");
    record_session({});
    if (fail) {
      // Here words were stored before the session failed, and the answer must still be the empty
      // one with zero statistics.
      ASSERT_TRUE(store_->record_segment({"lost words", 1, 0.0, 3.0}).has_value());
      store_->fail_active_session();
    }
    auto response = finalize("Empty");
    ASSERT_TRUE(response.has_value()) << response.error();
    // An empty meeting id is how the caller learns that no meeting was created. This counts as
    // success, not as an error.
    EXPECT_EQ(*response, (FinalizeSessionResponse{"", SessionStats{}}));
    EXPECT_EQ(common::dump_compact(to_json(*response)),
              R"({"meeting_id":"","stats":{"segment_count":0,"word_count":0,"last_audio_end_time":0.0}})");
    EXPECT_TRUE(meetings().empty());
    EXPECT_TRUE(store_->held_transcript_ids().empty());
    EXPECT_TRUE(store_->take_session_elapsed().has_value()) << "the start instant is left in the store";
  }
}

TEST_F(SessionCommandsTest, AnInsertFailureLeavesTheSessionForARetry) {
  record_session({{"keep these words", 1, 0.0, 2.0}});
  // The trigger aborts inserts into meetings and nothing else, so finalising fails exactly where
  // it creates the row.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'no room for meetings'); END;");
  auto failed = finalize("Retry me");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to create session record: error returned from database: "))
      << failed.error();
  EXPECT_NE(failed.error().find("no room for meetings"), std::string::npos) << failed.error();
  // The transcript must not leave the active session until its row exists; otherwise a failed
  // insert would lose the words and the retry below would find nothing.
  EXPECT_TRUE(store_->has_active_transcript());
  EXPECT_FALSE(store_->last_finalized_session().has_value());

  exec("DROP TRIGGER refuse;");
  auto retried = finalize("Retry me");
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(retried->stats.segment_count, 1u);
  EXPECT_EQ(meetings().size(), 1u);
}

TEST_F(SessionCommandsTest, ALengthThatCannotBeWrittenIsOnlyAWarning) {
  log::CaptureSink sink(log::Level::warn);
  record_session({{"words", 1, 0.0, 2.0}});
  // Fires only on an UPDATE of duration_seconds, so the row itself is inserted normally. The
  // length is written by a separate statement, whose failure must not undo the finalisation.
  exec("CREATE TRIGGER no_length BEFORE UPDATE OF duration_seconds ON meetings "
       "BEGIN SELECT RAISE(ABORT, 'length refused'); END;");
  auto response = finalize("t");
  ASSERT_TRUE(response.has_value()) << response.error();
  const auto warnings = sink.messages(kCommandsTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Could not record session length for " + response->meeting_id + ": "))
      << warnings[0];
  // The transcript is filed under the new id although its length is missing from the row.
  EXPECT_TRUE(store_->has_transcript(response->meeting_id));
}

TEST_F(SessionCommandsTest, FinalisingIsRefusedWhileRecording) {
  record_session({{"words", 1, 0.0, 2.0}});
  recording_ = true;
  auto refused = finalize("t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "End the session before preparing notes.");
  // The refusal comes before anything changes: the segments stay active and no row appears.
  EXPECT_TRUE(store_->has_active_transcript());
  EXPECT_TRUE(meetings().empty());
}

TEST_F(SessionCommandsTest, DiscardIsRefusedWhileNotesAreBeingWritten) {
  record_session({{"words", 1, 0.0, 2.0}});
  // Files the transcript directly under a chosen id. No meetings row exists for it, and discarding
  // does not need one.
  store_->finalize_active_session("m1");
  generating_ = "m1";
  auto refused = run(confidential_discard_transcript("m1", sources_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Notes are still being generated for this session. Stop or wait for them before saving.");
  EXPECT_TRUE(store_->has_transcript("m1"));
  // A refused discard has to keep the approval together with the transcript.
  EXPECT_TRUE(cleared_.empty());
}

TEST_F(SessionCommandsTest, DiscardDropsTheTranscriptAndItsApproval) {
  log::CaptureSink sink;
  record_session({{"words", 1, 0.0, 2.0}});
  store_->finalize_active_session("m1");
  auto removed = run(confidential_discard_transcript("m1", sources_));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(cleared_, std::vector<std::string>{"m1"});
  EXPECT_EQ(store_->memory_in_use(), MemoryInUse{});
  EXPECT_EQ(sink.messages(kCommandsTarget), std::vector<std::string>{"Discarded in-memory transcript for m1"});

  // A second discard finds nothing: it answers false, not an error, and the count below shows that
  // it adds no log line.
  auto again = run(confidential_discard_transcript("m1", sources_));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(sink.messages(kCommandsTarget).size(), 1u);
}

TEST_F(SessionCommandsTest, DiscardWaitsForTheSummaryStartLock) {
  record_session({{"words", 1, 0.0, 2.0}});
  store_->finalize_active_session("m1");
  // The test holds the lock itself, so the discard started below has to queue behind it.
  auto held = summary_lock_.try_lock();
  ASSERT_TRUE(held.has_value());
  auto done = std::make_shared<std::promise<bool>>();
  // As in the concurrent test, everything is passed as a parameter so that it lives in the
  // coroutine frame.
  runtime_.spawn([](auto done, std::string id, SessionCommandSources sources) -> boost::asio::awaitable<void> {
    auto removed = co_await confidential_discard_transcript(std::move(id), std::move(sources));
    done->set_value(removed.value_or(false));
  }(done, "m1", sources_));
  auto result = done->get_future();
  // The limit keeps the spin from running forever if the command never asks for the lock.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (summary_lock_.waiting() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // One waiter proves that the command has reached the lock. Without this, the next check could
  // pass merely because the coroutine had not started.
  ASSERT_EQ(summary_lock_.waiting(), 1u);
  EXPECT_TRUE(store_->has_transcript("m1")) << "nothing is discarded before the lock is taken";
  held->unlock();
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(store_->has_transcript("m1"));
}

TEST_F(SessionCommandsTest, SummaryHasAndStats) {
  // With no session begun, the statistics are zero rather than an error.
  EXPECT_EQ(confidential_get_session_stats(sources_), SessionStats{});
  record_session({{"call 555-1234 now", 1, 0.0, 2.0}, {"or mail a@b.io", 2, 2.0, 4.0}});
  EXPECT_EQ(confidential_get_session_stats(sources_), (SessionStats{2, 6, 4.0}));
  store_->finalize_active_session("m1");

  EXPECT_TRUE(confidential_has_transcript("m1", sources_));
  EXPECT_FALSE(confidential_has_transcript("m2", sources_));
  auto summary = run(confidential_transcript_summary("m1", sources_));
  ASSERT_TRUE(summary.has_value()) << summary.error();
  ASSERT_TRUE(summary->has_value());
  // The second group of numbers counts the personal details found: the texts hold one phone number
  // and one email address.
  EXPECT_EQ(**summary, (TranscriptSummary{{2, 6, 4.0}, {1, 1, 0, 0}}));
  // An unknown id is a success holding an empty optional, so callers must check both layers.
  auto none = run(confidential_transcript_summary("m2", sources_));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(ApplicationSources, AskTheRecordingFlagTheNoteRunsAndTheApprovals) {
  // These are the real sources, tied to process-wide state, so the test puts back what it changes.
  const SessionCommandSources sources = default_session_sources();
  EXPECT_EQ(sources.store, &STORE);
  EXPECT_TRUE(sources.is_recording);
  EXPECT_TRUE(sources.lock_summary_start);
  EXPECT_TRUE(sources.has_active_generation);
  EXPECT_TRUE(sources.clear_scrub_approval);
  EXPECT_TRUE(sources.make_meeting_id);
  EXPECT_TRUE(sources.now);

  EXPECT_FALSE(sources.is_recording());
  audio::recording::IS_RECORDING.store(true);
  EXPECT_TRUE(sources.is_recording());
  // The flag is global, and leaving it set would make later tests in this process see a recording.
  audio::recording::IS_RECORDING.store(false);

  using summary::service::SummaryService;
  const auto start = common::DateTimeUtc::now();
  (void)SummaryService::register_cancellation_token("m-writing", start, "builtin-ai");
  EXPECT_TRUE(sources.has_active_generation("m-writing"));
  EXPECT_FALSE(sources.has_active_generation("m-other"));
  // Cleanup is given the same id and start instant as the registration.
  SummaryService::cleanup_cancellation_token("m-writing", start);
  EXPECT_FALSE(sources.has_active_generation("m-writing"));

  // Only the named meeting's approval is forgotten.
  const ScrubOptions reduced{.names = false};
  // Both approvals have the same options, provider and model, so only the meeting id can explain
  // the different answers below.
  summary::commands::record_scrub_approval("m-a", reduced, "builtin-ai", "qwen3.5:2b");
  summary::commands::record_scrub_approval("m-b", reduced, "builtin-ai", "qwen3.5:2b");
  sources.clear_scrub_approval("m-a");
  EXPECT_FALSE(summary::commands::take_scrub_approval("m-a", reduced, "builtin-ai", "qwen3.5:2b"));
  EXPECT_TRUE(summary::commands::take_scrub_approval("m-b", reduced, "builtin-ai", "qwen3.5:2b"));

  EXPECT_TRUE(is_meeting_id(sources.make_meeting_id()));
}

TEST(MeetingId, FreshVersionFourIds) {
  const std::string a = new_meeting_id();
  const std::string b = new_meeting_id();
  EXPECT_TRUE(is_meeting_id(a)) << a;
  EXPECT_TRUE(is_meeting_id(b)) << b;
  // Skips the 8-character prefix, keeps UUID positions 0 to 13, puts "5" at position 14 and
  // continues from 15. The length stays 36, so only the wrong version digit can cause the
  // rejection.
  EXPECT_FALSE(is_meeting_id("meeting-" + a.substr(8, 14) + "5" + a.substr(23))) << "the check itself";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace app_lib::confidential
