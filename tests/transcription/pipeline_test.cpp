// The transcription coordinator and its worker task: ordering, counting,
// events and protection failures, with an in-process provider and with the
// real worker process (fake engine).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <format>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/transcription/engine.h"
#include "audio/transcription/isolated_transcriber.h"
#include "audio/transcription/worker.h"
#include "common/log_capture.h"
#include "confidential/session_store.h"
#include "fake_engine.h"
#include "support.h"

namespace {

namespace asio = boost::asio;
namespace confidential = app_lib::confidential;
using namespace app_lib::audio::transcription;
using app_lib::runtime::Receiver;
using app_lib::runtime::Sender;
using nlohmann::json;
using transcription_test::Op;

// Answers from the first sample: k >= 0 gives "seg k", -1 white space only,
// -2 SegmentFailed, -3 throws (an unhandled failure in the worker task).
class ScriptedProvider final : public TranscriptionProvider {
 public:
  // The size is noted before the delay and before the outcome is chosen, so calls that fail or
  // throw are recorded too. The lock has its own block so that it is not held across a co_await.
  asio::awaitable<TranscribeOutcome> transcribe(std::vector<float> samples, std::optional<std::string>) override {
    {
      std::lock_guard lock(mutex);
      received_sizes.push_back(samples.size());
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // An empty buffer counts as 0 and would give "seg 0". The exact float comparisons below are
    // sound because the codes are small whole numbers, which a float holds exactly.
    const float op = samples.empty() ? 0.0f : samples[0];
    if (op == -2.0f) co_return std::unexpected(TranscriptionError::segment_failed("scripted"));
    if (op == -3.0f) throw std::runtime_error("provider blew up");
    // One more code besides those listed above the class: -4 answers that no model is loaded.
    if (op == -4.0f) co_return std::unexpected(TranscriptionError::model_not_loaded());
    // The cast drops the fraction, so a first sample of 7 gives "seg 7" and 0.5 gives "seg 0".
    const std::string text = op == -1.0f ? std::string("  \t ") : "seg " + std::to_string(static_cast<int>(op));
    co_return make_result(text, 0.75f, false).value();
  }
  asio::awaitable<std::expected<void, std::string>> shutdown() override {
    // Counted before the error is looked at, so a failing shutdown counts as a call as well.
    ++shutdowns;
    if (shutdown_error) co_return std::unexpected(*shutdown_error);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<bool> is_model_loaded() override { co_return loaded.load(); }
  asio::awaitable<std::optional<std::string>> get_current_model() override { co_return std::string("scripted"); }
  std::string_view provider_name() const override { return "Scripted speech"; }

  std::atomic<bool> loaded{true};
  std::atomic<int> shutdowns{0};
  // This and delay are plain fields without a lock: set them before the recording starts.
  std::optional<std::string> shutdown_error;
  std::chrono::milliseconds delay{0};
  // Guards received_sizes while transcribe runs. The tests read the sizes only after the recording
  // has been awaited.
  std::mutex mutex;
  std::vector<std::size_t> received_sizes;
};

// The defaults make 0.1 s of audio: 1600 samples at 16000 per second, which is just the minimum
// length the worker accepts. Only the first sample carries the script code; with zero samples
// there is no place for it and it is dropped.
AudioChunk chunk(std::uint64_t id, float first, std::size_t samples = 1600, std::uint32_t rate = 16000,
                 double start = 0.0) {
  AudioChunk c;
  c.samples.assign(samples, 0.01f);
  if (!c.samples.empty()) c.samples[0] = first;
  c.sample_rate = rate;
  c.chunk_id = id;
  c.timestamp = start;
  return c;
}

// The order and times of one call to the record_segment hook, kept apart from the session store so
// that they outlive a discarded session.
struct StoredCall {
  std::uint64_t sequence;
  double start;
  double end;
};

// Runs coordinator and worker task against the actual session store, with two hooks replaced. The
// hooks, the session and the two flags are process-wide, so SetUp puts them in a known state and
// TearDown undoes the hooks. Tests start a recording with record() and then look at the events in
// app_, at stored_ and at stops_.
class Pipeline : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = transcription_hooks();
    // Drops whatever session an earlier test left, so that begin_session starts from nothing.
    confidential::discard_all();
    ASSERT_TRUE(confidential::begin_session());
    // Both flags limit an event to one per recording. If one stayed set from an earlier test, the
    // event expected here would be missing.
    SPEECH_DETECTED_EMITTED = false;
    PROTECTION_FAILURE_REPORTED = false;
    auto& hooks = transcription_hooks();
    // The call is noted before the refusal is decided, so stored_ also lists segments that were
    // refused. Otherwise the segment goes on to the store, whose statistics the tests check.
    hooks.record_segment = [this](confidential::StoredSegment segment) {
      {
        std::lock_guard lock(stored_mutex_);
        stored_.push_back({segment.sequence, segment.audio_start, segment.audio_end});
      }
      if (refuse_store_) return std::expected<confidential::SessionStats, std::string>(std::unexpected(std::string("refused")));
      return confidential::record_segment(std::move(segment));
    };
    hooks.stop_recording = [this](app_lib::shell::AppHandle) -> asio::awaitable<void> {
      // Only counts the request. The recording itself carries on until record() closes the input,
      // which lets tests see how the chunks after a failure are treated.
      ++stops_;
      co_return;
    };
  }
  void TearDown() override {
    // The replaced hooks capture this fixture, so they must be gone before it is destroyed.
    transcription_hooks() = saved_;
    confidential::discard_all();
  }

  // Runs a whole recording: the chunks go in, the input ends, the coordinator
  // is awaited.
  void record(TranscriptionEngine engine, std::vector<AudioChunk> chunks, CoordinatorTimings timings = {}) {
    auto [tx, rx] = app_lib::runtime::channel<AudioChunk>();
    // The coordinator starts before the first send, so taking in chunks and transcribing them
    // overlap and their events may interleave.
    auto handle = start_transcription_task(app_.handle(), std::move(engine), std::move(rx), timings);
    for (auto& c : chunks) ASSERT_TRUE(tx.send(std::move(c)));
    { Sender<AudioChunk> closing = std::move(tx); }
    // The sender was destroyed in the block above, which closes the channel. Without that the
    // coordinator would go on waiting for chunks and this call would not return.
    app_.run(handle.finished());
  }

  std::vector<json> payloads(std::string_view name) {
    std::vector<json> out;
    // Parsing loses the key order, because nlohmann::json sorts object keys. Tests that care about
    // the order compare payload_json directly.
    for (auto& e : app_.events(name)) out.push_back(json::parse(e.payload_json));
    return out;
  }

  // Event names in order; "transcription-queue-complete" may fall anywhere
  // among the worker's events and is left out unless asked for.
  std::vector<std::string> names(bool with_queue_complete = false) {
    std::vector<std::string> out;
    for (auto& e : app_.events()) {
      if (with_queue_complete || e.name != "transcription-queue-complete") out.push_back(e.name);
    }
    return out;
  }

  TranscriptionHooks saved_;
  transcription_test::TestApp app_;
  // Guards stored_ against hook calls made while a recording runs; tests read it without the lock
  // after record() has returned.
  std::mutex stored_mutex_;
  std::vector<StoredCall> stored_;
  std::atomic<bool> refuse_store_{false};
  std::atomic<int> stops_{0};
};

TEST(Progress, PercentageIsTruncated) {
  // One of three is 33.33, cut to 33. An empty queue (0 of 0) counts as finished and gives 100
  // instead of dividing by zero.
  EXPECT_EQ(progress_percentage(1, 3), 33u);
  EXPECT_EQ(progress_percentage(3, 3), 100u);
  EXPECT_EQ(progress_percentage(0, 0), 100u);
  EXPECT_EQ(progress_percentage(29, 100), 28u);  // 0.29 * 100 is 28.999... in double
  EXPECT_EQ(progress_percentage(0, 5), 0u);
  // 99.9 is cut to 99, so 100 is not shown while a chunk is still open.
  EXPECT_EQ(progress_percentage(999, 1000), 99u);
}

// Shared by the in-process and the worker-process run, so both must give the same events. The
// ASSERT lines leave only this helper, not the calling test.
void expect_thousand_chunk_run(transcription_test::TestApp& app, const std::vector<json>& progress,
                               const std::vector<json>& sessions, const std::vector<StoredCall>& stored,
                               std::uint64_t first_sequence) {
  ASSERT_EQ(progress.size(), 1000u);
  for (std::size_t k = 0; k < progress.size(); ++k) {
    const auto& p = progress[k];
    // The completed count must rise by exactly one per event. The queued count depends on how far
    // the intake has come, so it is read from the event and used to work out the expected
    // percentage and message.
    const std::uint64_t c = p["chunks_completed"], q = p["chunks_queued"];
    EXPECT_EQ(c, k + 1);
    EXPECT_EQ(p["worker_id"], 0);
    EXPECT_EQ(p["progress_percentage"], progress_percentage(c, q));
    EXPECT_EQ(p["message"], std::format("Worker 0 processing... ({}/{})", c, q));
  }
  // By the time the last chunk is done, all chunks have been counted in, so this value no longer
  // depends on timing.
  EXPECT_EQ(progress.back()["chunks_queued"], 1000);
  // Keys in their fixed order.
  EXPECT_TRUE(app.events("transcription-progress")[0].payload_json.starts_with(
      R"({"worker_id":0,"chunks_completed":1,"chunks_queued":)"));
  EXPECT_TRUE(app.events("session-progress")[0].payload_json.starts_with(R"({"segment_count":1,"word_count":)"));
  ASSERT_EQ(sessions.size(), 1000u);
  EXPECT_EQ(sessions.back()["segment_count"], 1000);
  ASSERT_EQ(stored.size(), 1000u);
  // Consecutive numbers from the start value show that no segment was dropped, doubled or stored
  // out of order.
  for (std::size_t k = 0; k < stored.size(); ++k) EXPECT_EQ(stored[k].sequence, first_sequence + k);
  EXPECT_EQ(app.events("speech-detected").size(), 1u);
  // Two for each chunk: true when work on it begins and false when it ends.
  EXPECT_EQ(app.events("speech-processing").size(), 2000u);
  EXPECT_EQ(app.events("transcription-error").size(), 0u);
  EXPECT_EQ(app.events("transcript-chunk-loss-detected").size(), 0u);
  auto complete = app.events("transcription-queue-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload_json,
            R"({"total_chunks":1000,"message":"1000 chunks queued for processing - waiting for completion"})");
}

TEST_F(Pipeline, ThousandChunksInOrderWithOneProgressEventEach) {
  auto provider = std::make_shared<ScriptedProvider>();
  std::vector<AudioChunk> chunks;
  // Chunk k answers "seg k" and starts at k times 0.1 s, so the chunks follow each other without a
  // gap.
  for (std::uint64_t k = 0; k < 1000; ++k) chunks.push_back(chunk(k, static_cast<float>(k), 1600, 16000, 0.1 * k));
  // The counter is never reset between recordings, so the expected first number has to be read
  // before this one starts.
  const std::uint64_t first = SEQUENCE_COUNTER.load();
  app_lib::common::log::CaptureSink logs(app_lib::common::log::Level::warn);
  record(TranscriptionEngine(provider), std::move(chunks));
  expect_thousand_chunk_run(app_, payloads("transcription-progress"), payloads("session-progress"), stored_, first);
  EXPECT_EQ(provider->shutdowns.load(), 1);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
  // Chunk 10 starts at 10 * 0.1 = 1.0 s and lasts 1600 / 16000 = 0.1 s, so it ends at 1.1 s.
  EXPECT_DOUBLE_EQ(stored_[10].start, 1.0);
  EXPECT_DOUBLE_EQ(stored_[10].end, 1.1);
  auto lines = confidential::STORE.session_stats();
  EXPECT_EQ(lines.segment_count, 1000u);
}

TEST_F(Pipeline, ThousandChunksThroughTheRealWorker) {
  transcription_test::TempDir dir;
  TranscriberOptions options;
  // The callback refers to dir, which is declared first and so outlives the engine.
  options.model_dir = [&dir](const std::string&) -> std::expected<std::filesystem::path, std::string> {
    return dir.path();
  };
  auto engine = app_.run(get_or_init_transcription_engine("localWhisper", "tiny", options));
  ASSERT_TRUE(engine) << engine.error();
  // The cast is unchecked and relies on this provider being an IsolatedTranscriber. The process id
  // must be fetched here, since record() takes the engine away and the coordinator shuts the
  // worker down.
  auto* transcriber = static_cast<IsolatedTranscriber*>(engine->provider().get());
  const pid_t pid = app_.run(transcriber->worker_pid());
  std::vector<AudioChunk> chunks;
  for (std::uint64_t k = 0; k < 1000; ++k) chunks.push_back(chunk(k, 0.5f, 1600, 16000, 0.1 * k));
  const std::uint64_t first = SEQUENCE_COUNTER.load();
  record(std::move(*engine), std::move(chunks));
  expect_thousand_chunk_run(app_, payloads("transcription-progress"), payloads("session-progress"), stored_, first);
  // The coordinator shut the worker down: it exited by itself.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A shutdown that fails is reported as a warning, so none here means that the worker ended as it
  // should.
  EXPECT_EQ(app_.events("transcription-warning").size(), 0u);
}

TEST_F(Pipeline, SpeechDetectedOncePerRecordingAndSequenceNumbersCarryOn) {
  auto provider = std::make_shared<ScriptedProvider>();
  record(TranscriptionEngine(provider), {chunk(0, 1), chunk(1, 2)});
  EXPECT_EQ(app_.events("speech-detected").size(), 1u);
  EXPECT_EQ(app_.events("speech-detected")[0].payload_json, R"({"message":"Speech activity detected"})");
  const std::uint64_t last_of_first = stored_.back().sequence;

  // Begins a second recording by hand in the same process: new session, cleared flags, but the
  // same sequence counter and the same event list in app_.
  confidential::discard_all();
  ASSERT_TRUE(confidential::begin_session());
  SPEECH_DETECTED_EMITTED = false;  // as every recording start does
  PROTECTION_FAILURE_REPORTED = false;
  record(TranscriptionEngine(provider), {chunk(0, 3)});
  // The list still holds the event of the first recording, so two in total means one for each.
  EXPECT_EQ(app_.events("speech-detected").size(), 2u);
  // The first recording used two numbers, say 7 and 8; the next must go on with 9 although the
  // session is new.
  EXPECT_EQ(stored_.back().sequence, last_of_first + 1);
}

TEST_F(Pipeline, BlankTranscriptOnlyReportsProcessingAndProgress) {
  auto provider = std::make_shared<ScriptedProvider>();
  // Code -1 answers with white space only: the chunk counts as completed, but it neither announces
  // speech nor reaches the store.
  record(TranscriptionEngine(provider), {chunk(0, -1)});
  EXPECT_EQ(names(), (std::vector<std::string>{"speech-processing", "transcription-progress", "speech-processing"}));
  EXPECT_TRUE(stored_.empty());
}

TEST_F(Pipeline, EmptyChunkIsTooShortAndStillCounted) {
  auto provider = std::make_shared<ScriptedProvider>();
  app_lib::common::log::CaptureSink logs;
  // The third argument is the sample count, here zero, which is below the minimum of 1600.
  record(TranscriptionEngine(provider), {chunk(0, 0, 0)});
  auto processing = app_.events("speech-processing");
  ASSERT_EQ(processing.size(), 2u);
  EXPECT_EQ(processing[0].payload_json, "true");
  EXPECT_EQ(processing[1].payload_json, "false");
  EXPECT_TRUE(app_.events("transcription-progress").empty());
  // One chunk was queued and none transcribed, yet no loss is reported: a chunk that is too short
  // still counts as completed, only without a progress event.
  EXPECT_TRUE(app_.events("transcript-chunk-loss-detected").empty());
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::info, kWorkerTarget,
                            "Worker 0: Audio too short: 0 samples (minimum 1600)"));
}

TEST_F(Pipeline, ChunksAtOtherRatesAreResampledAndTimedAsReceived) {
  auto provider = std::make_shared<ScriptedProvider>();
  // 48,000 samples at 48,000 per second last 1 s, so the segment runs from 12.5 to 13.5. Dividing
  // by the 16,000 per second used after resampling would wrongly give 3 s.
  record(TranscriptionEngine(provider), {chunk(0, 4, 48'000, 48'000, 12.5)});
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_DOUBLE_EQ(stored_[0].start, 12.5);
  EXPECT_DOUBLE_EQ(stored_[0].end, 13.5);
  ASSERT_EQ(provider->received_sizes.size(), 1u);
  // One second at 16,000 per second; the margin of 100 samples leaves room for the resampler's
  // edges.
  EXPECT_NEAR(static_cast<double>(provider->received_sizes[0]), 16'000.0, 100.0);
}

TEST_F(Pipeline, NoChunksAtAll) {
  auto provider = std::make_shared<ScriptedProvider>();
  record(TranscriptionEngine(provider), {});
  // Even an empty recording announces its queue as complete, with a total of 0, and still shuts
  // the provider down.
  EXPECT_EQ(names(true), std::vector<std::string>{"transcription-queue-complete"});
  EXPECT_EQ(app_.events()[0].payload_json,
            R"({"total_chunks":0,"message":"0 chunks queued for processing - waiting for completion"})");
  EXPECT_EQ(provider->shutdowns.load(), 1);
}

TEST_F(Pipeline, QueueCompleteComesBeforeTheBacklogIsDone) {
  auto provider = std::make_shared<ScriptedProvider>();
  // Four chunks at 20 ms each keep the worker busy for at least 80 ms, while the intake only has
  // to pass them on. The queue is therefore complete long before the last chunk is done.
  provider->delay = std::chrono::milliseconds(20);
  record(TranscriptionEngine(provider), {chunk(0, 1), chunk(1, 2), chunk(2, 3), chunk(3, 4)});
  const auto all = names(true);
  const auto complete = std::find(all.begin(), all.end(), "transcription-queue-complete");
  // The search runs backwards from the end. base() of the match points one place behind it, so
  // taking one off gives a forward iterator to the last progress event, which can be compared with
  // complete.
  const auto last_progress = std::find(all.rbegin(), all.rend(), "transcription-progress").base() - 1;
  ASSERT_NE(complete, all.end());
  EXPECT_LT(complete, last_progress);
}

TEST_F(Pipeline, FailingShutdownIsOneWarning) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->shutdown_error = "Model worker required forced termination";
  record(TranscriptionEngine(provider), {chunk(0, 1)});
  auto warnings = app_.events("transcription-warning");
  ASSERT_EQ(warnings.size(), 1u);
  // The payload is a bare JSON string, hence the quotes inside the raw literal.
  EXPECT_EQ(warnings[0].payload_json, R"("Model worker required forced termination")");
  EXPECT_TRUE(app_.events("transcript-chunk-loss-detected").empty());
}

TEST_F(Pipeline, SegmentFailureOnlySkipsThatChunk) {
  auto provider = std::make_shared<ScriptedProvider>();
  // Chunk 0 fails with code -2 and chunk 1 succeeds, so one progress event and one stored segment
  // must both come from chunk 1.
  record(TranscriptionEngine(provider), {chunk(0, -2), chunk(1, 5)});
  auto warnings = app_.events("transcription-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload_json, R"("Transcription failed for this segment: scripted")");
  EXPECT_EQ(app_.events("transcription-progress").size(), 1u);
  EXPECT_EQ(stored_.size(), 1u);
  // A failed segment is no protection failure: the recording is not asked to stop.
  EXPECT_EQ(stops_.load(), 0);
}

// Compared as raw text, so the order of the keys is fixed along with the wording. Both a dying
// worker and a refusing store must give this payload.
constexpr std::string_view kProtectionFailure =
    R"({"error":"Protected meeting processing failed","userMessage":"Protected processing failed. Capture is stopping and this meeting's transcript was discarded. Retry the meeting.","actionable":false,"phase":"active","sessionDiscarded":true})";

TEST_F(Pipeline, WorkerDyingMidRecordingFailsTheSessionAndTheStopCompletes) {
  transcription_test::TempDir dir;
  TranscriberOptions options;
  options.model_dir = [&dir](const std::string&) -> std::expected<std::filesystem::path, std::string> {
    return dir.path();
  };
  auto engine = app_.run(get_or_init_transcription_engine("localWhisper", "tiny", options));
  ASSERT_TRUE(engine) << engine.error();
  // The command travels as the first sample of a chunk, so the worker process dies while it
  // handles chunk 1, after chunk 0 has been answered.
  const float die = static_cast<float>(Op::die);
  record(std::move(*engine), {chunk(0, 0.5f), chunk(1, die), chunk(2, 0.5f), chunk(3, 0.5f), chunk(4, 0.5f)});

  auto errors = app_.events("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload_json, kProtectionFailure);
  auto warnings = app_.events("transcription-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload_json,
            R"("Transcription engine failed: Protected speech worker failed: Invalid or oversized model response")");
  // Chunk 0 and the failed chunk 1; the rest are drained without events.
  auto progress = payloads("transcription-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1]["chunks_completed"], 2);
  EXPECT_EQ(stops_.load(), 1);
  EXPECT_TRUE(confidential::active_session_failed());
  // Chunk 0 had been transcribed, but its segment goes with the discarded session.
  EXPECT_EQ(confidential::session_stats().segment_count, 0u);
  EXPECT_TRUE(app_.events("transcript-chunk-loss-detected").empty());
}

TEST_F(Pipeline, LostModelBeforeAChunkIsAProtectionFailure) {
  auto provider = std::make_shared<ScriptedProvider>();
  // The model is missing from the start, so the check before the first chunk fails and that chunk
  // does not even get a speech-processing event. The second chunk adds no further error.
  provider->loaded = false;
  record(TranscriptionEngine(provider), {chunk(0, 1), chunk(1, 2)});
  EXPECT_EQ(app_.events("transcription-error").size(), 1u);
  EXPECT_TRUE(app_.events("speech-processing").empty());
  EXPECT_TRUE(app_.events("transcription-progress").empty());
  EXPECT_TRUE(app_.events("transcript-chunk-loss-detected").empty());
  EXPECT_EQ(stops_.load(), 1);
}

TEST_F(Pipeline, RepeatedProtectionFailuresAreReportedOnce) {
  app_lib::common::log::CaptureSink logs;
  // Called directly, without a recording. The first call reports the failure and asks for a stop;
  // the second must only write the log line checked below.
  report_protection_failure(app_.handle());
  report_protection_failure(app_.handle());
  app_.run([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(app_.events("transcription-error").size(), 1u);
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::warn, kWorkerTarget,
                            "Protected processing failure already reported for this session"));
  // The stop hook runs on its own, not inside the call, so this polls up to 1000 times with 1 ms
  // pauses. The check below then also fails if a second stop has been counted by that time.
  for (int k = 0; k < 1000 && stops_.load() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(stops_.load(), 1);
}

TEST_F(Pipeline, StoreRefusalAfterSpeechDetectedReportsAProtectionFailure) {
  auto provider = std::make_shared<ScriptedProvider>();
  refuse_store_ = true;
  record(TranscriptionEngine(provider), {chunk(0, 1)});
  // speech-detected comes before the store is asked, so it stays in the list although the segment
  // is refused. The chunk gets no progress event, but the closing speech-processing event is still
  // sent.
  EXPECT_EQ(names(), (std::vector<std::string>{"speech-processing", "speech-detected", "transcription-error",
                                               "speech-processing"}));
  EXPECT_EQ(app_.events("transcription-error")[0].payload_json, kProtectionFailure);
  EXPECT_TRUE(app_.events("session-progress").empty());
}

TEST_F(Pipeline, WorkerTaskEndingAbnormallyIsReportedAndItsChunksCountedLost) {
  auto provider = std::make_shared<ScriptedProvider>();
  CoordinatorTimings timings;
  // The lost chunks never complete, so the coordinator would otherwise spend its full default wait
  // on them.
  timings.reconcile_wait = std::chrono::milliseconds(1);
  app_lib::common::log::CaptureSink logs;
  record(TranscriptionEngine(provider), {chunk(0, 1), chunk(1, -3), chunk(2, 2), chunk(3, 3)}, timings);
  EXPECT_EQ(app_.events("transcription-error").size(), 1u);
  auto loss = app_.events("transcript-chunk-loss-detected");
  ASSERT_EQ(loss.size(), 1u);
  // Chunk 0 completes and chunk 1 throws, which ends the worker task with chunks 2 and 3 still
  // waiting: 4 queued minus 1 completed leaves 3 lost.
  EXPECT_EQ(loss[0].payload_json,
            R"({"chunks_queued":4,"chunks_completed":1,"chunks_lost":3,"message":"Some transcript chunks may have been lost during shutdown"})");
  EXPECT_TRUE(logs.contains(app_lib::common::log::Level::error, kWorkerTarget, "Speech worker 0 terminated unexpectedly"));
  // The provider is shut down once even though the worker task did not end normally.
  EXPECT_EQ(provider->shutdowns.load(), 1);
}

TEST_F(Pipeline, WorkerTaskDoesNotWaitForeverForAChunkThatNeverArrives) {
  // A chunk counted as queued whose send failed: the queue is closed and
  // empty, yet the completed count is behind.
  auto [tx, rx] = app_lib::runtime::channel<AudioChunk>();
  auto queue = std::make_shared<WorkQueue>(std::move(rx));
  { Sender<AudioChunk> closing = std::move(tx); }
  // Sets by hand what the coordinator would otherwise keep: one chunk counted, none completed, and
  // no more input to come.
  queue->queued = 1;
  queue->input_finished = true;
  CoordinatorTimings timings;
  timings.straggler_wait = std::chrono::milliseconds(1);
  auto provider = std::make_shared<ScriptedProvider>();
  // Runs the worker task alone. It has to give up after straggler_wait; if it kept waiting for the
  // counts to match, run() would not return and the test would hang.
  app_.run(run_transcription_worker(0, TranscriptionEngine(provider), app_.handle(), queue, timings));
  EXPECT_EQ(queue->completed.load(), 0u);
}

// Checks that store() puts the handle in the slot before it runs the callback that makes the
// recording live. Two threads take turns through the live flag: this one stores and sets it, the
// stopper takes and clears it.
TEST(TaskSlot, AStopThatSeesTheRecordingLiveAlwaysFindsTheHandle) {
  TranscriptionTaskSlot slot;
  auto runtime = app_lib::runtime::Runtime::multi_thread();
  std::atomic<bool> live{false};
  std::atomic<int> missed{0};
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) {
      if (live.load()) {
        // The handle is taken before live is cleared. In the other order the next round could
        // store its handle first and the two rounds would mix.
        if (!slot.take()) ++missed;
        live = false;
      }
    }
  });
  for (int k = 0; k < 20'000; ++k) {
    while (live.load()) {
    }
    // The flag is set inside the callback, not after store() returns, because the moment in
    // between is what is being tested. 20,000 rounds give a wrong order many chances to show.
    slot.store(TranscriptionTask::spawn(runtime.handle(), []() -> asio::awaitable<void> { co_return; }()),
               [&] { live = true; });
  }
  // Waits until the last handle has been taken. With done set earlier, the stopper could leave its
  // loop without checking that round.
  while (live.load()) {
  }
  done = true;
  stopper.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
