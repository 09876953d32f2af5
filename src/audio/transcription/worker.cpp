/*
 * Runs live transcription from incoming audio chunks to stored segments and interface events. A
 * coordinator counts each chunk and passes it to an inner queue; a worker takes chunks from there,
 * transcribes them, records the text and counts them as completed. When the input ends, the
 * coordinator closes the queue, waits for the worker, shuts the provider down and compares the two
 * counts. Failures that endanger the session go through one reporting path that acts once per
 * session. The hooks table links this flow to storage, language choice and stopping, and task
 * wrappers record how a task ended.
 */
#include "audio/transcription/worker.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <exception>
#include <format>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_processing.h"
#include "common/log.h"
#include "confidential_security/stack_scrub.h"
#include "database/repositories/unicode_text.h"
#include "lib.h"
#include "runtime/aborted.h"

namespace app_lib::audio::transcription {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// Set at the first result that is not blank, so the interface hears of detected speech once until
// the flag is cleared.
std::atomic<bool> SPEECH_DETECTED_EMITTED{false};
// Whoever turns this from false to true carries out the failure handling; later reports just log.
std::atomic<bool> PROTECTION_FAILURE_REPORTED{false};
// Numbers segments from 0. A number is drawn only for text that is not blank, so silent chunks
// leave no gaps.
std::atomic<std::uint64_t> SEQUENCE_COUNTER{0};
TranscriptionTaskSlot TRANSCRIPTION_TASK;

namespace {

constexpr std::uint32_t kTargetRate = 16'000;
// At 16 kHz this is 100 ms of audio. It is the minimum named in the error for an empty chunk.
constexpr std::size_t kMinimumSamples = 1'600;
// With a single worker, segments are recorded in the order the chunks arrived. Several workers
// would draw sequence numbers in order of completion instead.
constexpr std::size_t kWorkerCount = 1;

// Suspends the coroutine on a timer, leaving the thread free for other tasks while waiting.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts the bytes that are not UTF-8 continuation bytes. "é" is C3 A9, and only C3 counts, giving
// 1. The log uses this so that it can state a length without showing the text.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The wording is fixed and carries no engine error or transcript text.
ordered_json protection_failure_payload() {
  ordered_json payload;
  payload["error"] = "Protected meeting processing failed";
  payload["userMessage"] =
      "Protected processing failed. Capture is stopping and this meeting's transcript was discarded. Retry the meeting.";
  payload["actionable"] = false;
  payload["phase"] = "active";
  payload["sessionDiscarded"] = true;
  return payload;
}

void emit_progress(const shell::AppHandle& app, std::uint64_t worker_id, std::uint64_t completed,
                   std::uint64_t queued) {
  ordered_json payload;
  payload["worker_id"] = worker_id;
  payload["chunks_completed"] = completed;
  payload["chunks_queued"] = queued;
  payload["progress_percentage"] = progress_percentage(completed, queued);
  payload["message"] = std::format("Worker {} processing... ({}/{})", worker_id, completed, queued);
  app.emit("transcription-progress", payload);
}

}  // namespace

// Shared by the running coroutine, which writes it, and the task handles, which read it, possibly
// on different threads; hence the mutex.
struct TranscriptionTask::Outcome {
  std::mutex mutex;
  std::optional<TaskEnd> end;  // none: the task never reached its end

  void set(TaskEnd value) {
    std::lock_guard lock(mutex);
    end = std::move(value);
  }
};

namespace {

TaskEnd cancelled_end() { return TaskEnd{TaskEnd::Kind::cancelled, "the task was cancelled"}; }

// Cancellation is tested first, because it also arrives as an exception and would otherwise be
// reported as an error of the task.
TaskEnd end_of(const std::exception_ptr& error) {
  if (runtime::is_cancellation(error)) return cancelled_end();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return TaskEnd{TaskEnd::Kind::exception, std::format("the task ended with an exception: {}", e.what())};
  } catch (...) {
    return TaskEnd{TaskEnd::Kind::exception, "the task ended with an unknown exception"};
  }
}

// Turns the way the body ended into a stored TaskEnd: a normal return, a returned error or an
// exception. If the frame is destroyed while suspended, neither call to set runs and the end stays
// empty.
asio::awaitable<void> run_recorded(asio::awaitable<std::expected<void, std::string>> body,
                                   std::shared_ptr<TranscriptionTask::Outcome> outcome) {
  std::exception_ptr error;
  try {
    auto result = co_await std::move(body);
    outcome->set(result ? TaskEnd{} : TaskEnd{TaskEnd::Kind::failed, std::move(result.error())});
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  outcome->set(end_of(error));
}

// Gives a body without a result the same shape as one that can fail, so both spawn overloads share
// one path. Exceptions pass through to run_recorded.
asio::awaitable<std::expected<void, std::string>> never_failing(asio::awaitable<void> body) {
  co_await std::move(body);
  co_return std::expected<void, std::string>();
}

}  // namespace

TranscriptionTask TranscriptionTask::spawn(const runtime::RuntimeHandle& runtime,
                                           asio::awaitable<std::expected<void, std::string>> body) {
  auto outcome = std::make_shared<Outcome>();
  // The outcome is copied into the coroutine here and moved into the handle on the next line, so
  // it lives as long as either side needs it.
  runtime::TaskHandle handle = runtime.spawn(run_recorded(std::move(body), outcome));
  return TranscriptionTask(std::move(handle), std::move(outcome));
}

TranscriptionTask TranscriptionTask::spawn(const runtime::RuntimeHandle& runtime, asio::awaitable<void> body) {
  return spawn(runtime, never_failing(std::move(body)));
}

asio::awaitable<TaskEnd> TranscriptionTask::finished() const {
  // The wait comes before the lock, so the mutex is not held across a suspension and the task can
  // still store its end. The end is copied out, which lets several callers ask for it.
  co_await handle_.finished();
  std::lock_guard lock(outcome_->mutex);
  // A task dropped unfinished (the runtime shut down) never recorded an end.
  co_return outcome_->end.value_or(cancelled_end());
}

// The callback runs while the lock is still held, so a concurrent take() gets the new handle only
// after the callback has finished. A handle already in the slot is replaced.
void TranscriptionTaskSlot::store(TranscriptionTask handle, const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  handle_ = std::move(handle);
  if (then) then();
}

// Taking empties the slot in the same locked step, so of two concurrent callers just one receives
// the task.
std::optional<TranscriptionTask> TranscriptionTaskSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(handle_, std::nullopt);
}

// The entries are matched to the members by position, so their order must follow the declaration.
// The default stop does nothing until set_protection_failure_stop installs a real one.
TranscriptionHooks& transcription_hooks() {
  static TranscriptionHooks hooks{
      [](confidential::StoredSegment segment) { return confidential::record_segment(std::move(segment)); },
      [] { return confidential::active_session_failed(); },
      [] { confidential::fail_active_session(); },
      [] { return get_language_preference_internal(); },
      [](shell::AppHandle) -> asio::awaitable<void> { co_return; },
  };
  return hooks;
}

// The assignment takes no lock, so it belongs before the start of a recording that could report a
// failure.
void set_protection_failure_stop(std::function<asio::awaitable<void>(shell::AppHandle)> stop) {
  transcription_hooks().stop_recording = std::move(stop);
}

// Nothing queued counts as finished, which also avoids a division by zero. The cast drops the
// fraction: 2 of 3 gives 66, and 100 appears only once the counts are equal.
std::uint32_t progress_percentage(std::uint64_t completed, std::uint64_t queued) {
  if (queued == 0) return 100;
  const double percentage = static_cast<double>(completed) / static_cast<double>(queued) * 100.0;
  return static_cast<std::uint32_t>(percentage);
}

ProcessingGuard ProcessingGuard::start(const shell::AppHandle& app) {
  app.emit("speech-processing", true);
  return ProcessingGuard(app);
}

// The source is left empty, so a moved guard does not send a second "false" event.
ProcessingGuard::ProcessingGuard(ProcessingGuard&& other) noexcept : app_(std::exchange(other.app_, std::nullopt)) {}

ProcessingGuard::~ProcessingGuard() { release(); }

// Clearing app_ before sending makes a repeated call do nothing. Exceptions are swallowed because
// the destructor calls this, and one leaving a destructor would end the program.
void ProcessingGuard::release() {
  if (!app_) return;
  auto app = std::move(*app_);
  app_.reset();
  try {
    app.emit("speech-processing", false);
  } catch (...) {
  }
}

void report_protection_failure(const shell::AppHandle& app) {
  bool expected = false;
  // The exchange is atomic, so even simultaneous reports lead to one stop and one error event.
  if (!PROTECTION_FAILURE_REPORTED.compare_exchange_strong(expected, true)) {
    common::log::warn(kWorkerTarget, "Protected processing failure already reported for this session");
    return;
  }
  auto& hooks = transcription_hooks();
  // The session is marked as failed before the stop is started, so the worker discards the chunks
  // still in the queue instead of transcribing them.
  hooks.fail_active_session();
  // Detached: the stop waits for the coordinator, which waits for the
  // worker that may be the caller.
  app.runtime().spawn(hooks.stop_recording(app));
  app.emit("transcription-error", protection_failure_payload());
}

// Brings the samples to 16 kHz, has them transcribed and trims the text. chunk_id stays usable
// after the samples are moved away, as it is a separate member.
asio::awaitable<TranscribeOutcome> transcribe_chunk_with_provider(const TranscriptionEngine& engine, AudioChunk chunk,
                                                                  shell::AppHandle app) {
  (void)app;
  std::vector<float> samples = chunk.sample_rate == kTargetRate
                                   ? std::move(chunk.samples)
                                   : audio_processing::resample_audio(chunk.samples, chunk.sample_rate, kTargetRate);
  if (samples.empty()) {
    common::log::warn(kWorkerTarget, "Audio chunk {} is empty, skipping transcription", chunk.chunk_id);
    co_return std::unexpected(TranscriptionError::audio_too_short(0, kMinimumSamples));
  }
  // The mean of the squared samples, used for the log line alone; a constant 0.5 gives 0.25. Empty
  // input has already returned, so the division is defined.
  double energy = 0.0;
  for (const float s : samples) energy += static_cast<double>(s) * static_cast<double>(s);
  energy /= static_cast<double>(samples.size());
  common::log::info(kWorkerTarget, "Processing speech audio chunk {} with {} samples (energy: {:.6f})",
                    chunk.chunk_id, samples.size(), energy);

  auto provider = engine.provider();
  // The language is read afresh for each chunk, so a changed preference takes effect with the next
  // one.
  auto language = transcription_hooks().language();
  auto outcome = co_await provider->transcribe(std::move(samples), std::move(language));
  if (!outcome) {
    common::log::error(kWorkerTarget, "{} transcription failed for chunk {}: {}", provider->provider_name(),
                       chunk.chunk_id, outcome.error().display());
    co_return outcome;
  }
  const std::string_view trimmed = database::repositories::text::trim(outcome->text_view());
  // trimmed is a view into outcome's locked text. With nothing to cut, the result is passed on
  // without a second locked copy; otherwise outcome must stay alive until make_result has copied
  // from the view.
  if (trimmed.size() == outcome->text_view().size()) co_return outcome;
  auto result = make_result(trimmed, outcome->confidence, outcome->is_partial);
  if (!result) co_return std::unexpected(TranscriptionError::engine_failed(std::move(result).error()));
  co_return std::move(*result);
}

// Processes chunks until the queue is closed, empty and reconciled. Each chunk taken adds exactly
// one to completed on each path through the loop, including the early continues; the coordinator's
// final comparison depends on this. An exception leaves the loop, and the coordinator then reports
// the worker as ended unexpectedly.
asio::awaitable<void> run_transcription_worker(std::uint64_t id, TranscriptionEngine engine, shell::AppHandle app,
                                               std::shared_ptr<WorkQueue> queue, CoordinatorTimings timings) {
  auto& hooks = transcription_hooks();
  common::log::info(kWorkerTarget, "👷 Worker {} started", id);
  {
    // This first check only informs the log. The check that decides is repeated for each chunk,
    // since the model can be unloaded later.
    const bool loaded = co_await engine.is_model_loaded();
    auto model = co_await engine.provider()->get_current_model();
    const std::string_view provider = engine.provider()->provider_name();
    if (loaded) {
      common::log::info(kWorkerTarget, "✅ Worker {} pre-validation: {} model '{}' is loaded and ready", id, provider,
                        model.value_or("unknown"));
    } else {
      common::log::warn(kWorkerTarget, "⚠️ Worker {} pre-validation: {} model not loaded - chunks may be skipped", id,
                        provider);
    }
  }

  // Counts waits over the worker's whole life and is not reset, so the total delay at the end is
  // bounded by straggler_attempts times straggler_wait.
  std::uint32_t straggler_waits = 0;
  for (;;) {
    std::optional<AudioChunk> next;
    {
      // The guard's scope ends with the receive, so the queue is not locked during a
      // transcription.
      runtime::MutexGuard guard = co_await queue->rx_mutex.lock();
      next = co_await queue->rx.recv();
    }
    if (!next) {
      if (!queue->input_finished.load()) {
        co_await sleep_for(timings.input_wait);
        continue;
      }
      const std::uint64_t queued = queue->queued.load();
      const std::uint64_t completed = queue->completed.load();
      // Counted chunks are still unaccounted for although the queue has run dry. Waiting is
      // limited because a chunk whose send failed will never arrive.
      if (completed < queued && straggler_waits < timings.straggler_attempts) {
        ++straggler_waits;
        common::log::warn(kWorkerTarget, "👷 Worker {} detected potential chunk loss: {}/{} completed, waiting...", id,
                          completed, queued);
        co_await sleep_for(timings.straggler_wait);
        continue;
      }
      if (completed < queued) {
        common::log::error(kWorkerTarget, "👷 Worker {} stops waiting: {} counted chunks never reached the queue", id,
                           queued - completed);
      } else {
        common::log::info(kWorkerTarget, "👷 Worker {} finishing - all {}/{} chunks processed", id, completed, queued);
      }
      common::log::info(kWorkerTarget, "👷 Worker {} completed", id);
      co_return;
    }
    AudioChunk chunk = std::move(*next);
    next.reset();

    // After a failure the remaining chunks are drained but still counted, so the totals agree at
    // the end and no chunk loss is announced.
    if (hooks.active_session_failed()) {
      queue->completed.fetch_add(1);
      continue;
    }
    const bool progress_point = chunk.chunk_id % 10 == 0;
    if (progress_point) {
      common::log::info(kWorkerTarget, "👷 Worker {} processing chunk {} with {} samples", id, chunk.chunk_id,
                        chunk.samples.size());
    }
    // A missing model fails the whole session rather than leaving a silent gap in the transcript.
    if (!co_await engine.is_model_loaded()) {
      report_protection_failure(app);
      common::log::warn(kWorkerTarget, "Worker {}: model not loaded, dropping chunk {}", id, chunk.chunk_id);
      queue->completed.fetch_add(1);
      continue;
    }

    // The guard lives for the rest of this iteration. Its destructor sends the matching "false"
    // event on continue and on an exception as well.
    ProcessingGuard guard = ProcessingGuard::start(app);
    // Start and duration must be read before the chunk is moved into the call below. The length
    // uses the original rate: 48,000 samples at 48,000 Hz last 1.0 s, so a chunk at 12.0 yields a
    // segment from 12.0 to 13.0.
    const double start = chunk.timestamp;
    const double duration = static_cast<double>(chunk.samples.size()) / static_cast<double>(chunk.sample_rate);
    auto outcome = co_await transcribe_chunk_with_provider(engine, std::move(chunk), app);

    if (outcome) {
      const std::string_view text = outcome->text_view();
      const std::string confidence =
          outcome->confidence ? std::format("{:.2f}", *outcome->confidence) : std::string("N/A");
      common::log::info(kWorkerTarget, "🔍 Worker {} transcription result: {} chars, confidence={}, partial={}", id,
                        character_count(text), confidence, outcome->is_partial);
      // Blank text is a normal result: it is counted and reported as progress, but not stored and
      // given no sequence number.
      if (!database::repositories::text::trim(text).empty()) {
        if (!SPEECH_DETECTED_EMITTED.load()) {
          SPEECH_DETECTED_EMITTED.store(true);
          ordered_json payload;
          payload["message"] = "Speech activity detected";
          if (!app.emit("speech-detected", payload)) {
            common::log::error(kWorkerTarget, "🎤 ❌ Failed to emit speech-detected event: {}", "event not sent");
          } else {
            common::log::info(kWorkerTarget, "🎤 ✅ First speech detected - successfully emitted speech-detected event");
          }
        }
        const std::uint64_t sequence = SEQUENCE_COUNTER.fetch_add(1);
        auto stats = hooks.record_segment(confidential::StoredSegment{std::string(text), sequence, start,
                                                                      start + duration});
        // The trimming and checking of the text ran below this frame.
        confidential_security::scrub_stack();
        // A segment that could not be stored ends the session as failed; no progress event follows
        // for this chunk.
        if (!stats) {
          report_protection_failure(app);
          common::log::error(kWorkerTarget, "Sensitive memory protection failed; refusing unprotected transcript storage");
          queue->completed.fetch_add(1);
          continue;  // the guard is released here
        }
        if (!app.emit("session-progress", confidential::to_json(*stats))) {
          common::log::error(kWorkerTarget, "Worker {}: Failed to emit session progress: {}", id, "event not sent");
        }
      }
    } else {
      const TranscriptionError& error = outcome.error();
      const std::string text = error.display();
      // Inside the switch, continue goes on to the next chunk, while break leads to the shared
      // counting below. So engine and language failures still send a progress event; the other
      // kinds count themselves and skip it.
      switch (error.kind) {
        case TranscriptionError::Kind::ModelNotLoaded:
          report_protection_failure(app);
          common::log::warn(kWorkerTarget, "Worker {}: Model unloaded during transcription", id);
          queue->completed.fetch_add(1);
          continue;
        case TranscriptionError::Kind::AudioTooShort:
          common::log::info(kWorkerTarget, "Worker {}: {}", id, text);
          queue->completed.fetch_add(1);
          continue;
        // The one failure that warns the user but lets the session go on.
        case TranscriptionError::Kind::SegmentFailed:
          common::log::warn(kWorkerTarget, "Worker {}: Segment skipped: {}", id, text);
          app.emit("transcription-warning", text);
          queue->completed.fetch_add(1);
          continue;
        case TranscriptionError::Kind::EngineFailed:
        case TranscriptionError::Kind::UnsupportedLanguage:
          report_protection_failure(app);
          common::log::warn(kWorkerTarget, "Worker {}: Transcription failed: {}", id, text);
          app.emit("transcription-warning", text);
          break;
      }
    }

    // fetch_add returns the value before the addition, so the 1 is added again to get the count
    // including this chunk.
    const std::uint64_t completed = queue->completed.fetch_add(1) + 1;
    const std::uint64_t queued = queue->queued.load();
    if (completed % 5 == 0 || progress_point) {
      // The divisor is kept at 1 or more, so the percentage in the log is always a finite number.
      const double percent =
          static_cast<double>(completed) / static_cast<double>(std::max<std::uint64_t>(queued, 1)) * 100.0;
      common::log::info(kWorkerTarget, "Worker {}: Progress {}/{} chunks ({:.1f}%)", id, completed, queued, percent);
    }
    emit_progress(app, id, completed, queued);
  }
}

namespace {

// Owns the session from the first chunk to the final count. The order is fixed: raise the finished
// flag, close the queue, wait for the worker, shut down the provider, then compare the counts.
asio::awaitable<void> coordinate(shell::AppHandle app, TranscriptionEngine engine,
                                 runtime::Receiver<AudioChunk> chunks, CoordinatorTimings timings) {
  common::log::info(kWorkerTarget, "Starting protected speech processing");
  auto [queue_tx, queue_rx] = runtime::channel<AudioChunk>();
  // Held in an optional so that the sender can be destroyed at a chosen moment, which is what
  // closes the queue.
  std::optional<runtime::Sender<AudioChunk>> sender(std::move(queue_tx));
  auto queue = std::make_shared<WorkQueue>(std::move(queue_rx));
  common::log::info(kWorkerTarget, "📊 Starting {} transcription worker{} (serial mode for ordered emission)",
                    kWorkerCount, "");

  // The flag is kept apart from the task handle because waiting for the handle does not show here
  // whether the worker returned or threw.
  struct WorkerRun {
    runtime::TaskHandle handle;
    std::shared_ptr<std::atomic<bool>> ended_normally;
  };
  std::vector<WorkerRun> workers;
  for (std::uint64_t id = 0; id < kWorkerCount; ++id) {
    auto ended_normally = std::make_shared<std::atomic<bool>>(false);
    // Everything reaches the coroutine as a parameter and is copied into its frame. Captures would
    // belong to the lambda object, which is gone after this loop pass while the coroutine still
    // runs.
    auto body = [](std::uint64_t worker_id, TranscriptionEngine engine, shell::AppHandle app,
                   std::shared_ptr<WorkQueue> queue, CoordinatorTimings timings,
                   std::shared_ptr<std::atomic<bool>> ended_normally) -> asio::awaitable<void> {
      co_await run_transcription_worker(worker_id, std::move(engine), std::move(app), std::move(queue), timings);
      // Reached only if the worker returned; an exception skips it and leaves the flag false.
      ended_normally->store(true);
    };
    workers.push_back({app.runtime().spawn(body(id, engine, app, queue, timings, ended_normally)), ended_normally});
  }

  for (;;) {
    auto chunk = co_await chunks.recv();
    if (!chunk) break;
    // Counted before sending, so the worker cannot complete a chunk that is not yet counted. If
    // the send then fails, the chunk shows up as missing in the final comparison.
    const std::uint64_t queued = queue->queued.fetch_add(1) + 1;
    common::log::info(kWorkerTarget, "📥 Dispatching chunk {} to workers (total queued: {})", chunk->chunk_id, queued);
    if (!sender->send(std::move(*chunk))) {
      common::log::error(kWorkerTarget, "❌ Failed to send chunk to workers - this should not happen!");
      break;
    }
  }

  // The flag goes up before the queue closes, so a worker that finds the
  // queue closed and empty always sees it.
  queue->input_finished.store(true);
  // Dropping the sender closes the queue. The worker still receives what is waiting in it and then
  // gets an empty result.
  sender.reset();
  const std::uint64_t total = queue->queued.load();
  common::log::info(kWorkerTarget, "📭 Input finished with {} total chunks queued. Waiting for all {} workers to complete...",
                    total, kWorkerCount);
  {
    ordered_json payload;
    payload["total_chunks"] = total;
    payload["message"] = std::format("{} chunks queued for processing - waiting for completion", total);
    app.emit("transcription-queue-complete", payload);
  }

  for (std::size_t index = 0; index < workers.size(); ++index) {
    co_await workers[index].handle.finished();
    if (workers[index].ended_normally->load()) {
      common::log::info(kWorkerTarget, "✅ Worker {} completed successfully", index);
    } else {
      report_protection_failure(app);
      common::log::error(kWorkerTarget, "Speech worker {} terminated unexpectedly", index);
    }
  }

  {
    // The shutdown comes after the worker has ended, since the worker calls the provider for each
    // chunk. A failed shutdown is a warning; it does not fail the session.
    auto provider = engine.provider();
    auto shut = co_await provider->shutdown();
    if (!shut) {
      common::log::warn(kWorkerTarget, "Speech worker did not exit cleanly: {}", shut.error());
      app.emit("transcription-warning", shut.error());
    }
  }

  // A worker that threw may leave chunks uncounted. The counts are read again after each pause,
  // and once the attempts are used up the loss is announced and the task ends anyway.
  std::uint32_t attempts = 0;
  for (;;) {
    const std::uint64_t queued = queue->queued.load();
    const std::uint64_t completed = queue->completed.load();
    if (completed == queued) {
      common::log::info(kWorkerTarget, "🎉 ALL {} chunks processed successfully - ZERO chunks lost!", queued);
      break;
    }
    if (attempts < timings.reconcile_attempts) {
      ++attempts;
      common::log::warn(kWorkerTarget, "⚠️ Chunk count mismatch (attempt {}): {} queued, {} completed - waiting for stragglers...",
                        attempts, queued, completed);
      co_await sleep_for(timings.reconcile_wait);
      continue;
    }
    common::log::error(kWorkerTarget, "❌ CRITICAL: After {} attempts, chunk loss detected: {} queued, {} completed",
                       attempts, queued, completed);
    ordered_json payload;
    payload["chunks_queued"] = queued;
    payload["chunks_completed"] = completed;
    // The counts are unsigned, so the comparison prevents a wrap to a huge number. With 10 queued
    // and 8 completed the event reports 2.
    payload["chunks_lost"] = queued > completed ? queued - completed : 0;
    payload["message"] = "Some transcript chunks may have been lost during shutdown";
    app.emit("transcript-chunk-loss-detected", payload);
    break;
  }
  common::log::info(kWorkerTarget,
                    "✅ Parallel transcription task completed - all workers finished, ready for model unload");
}

}  // namespace

TranscriptionTask start_transcription_task(shell::AppHandle app, TranscriptionEngine engine,
                                           runtime::Receiver<AudioChunk> chunks, CoordinatorTimings timings) {
  // The runtime is fetched first because app is moved into the coordinator in the next statement.
  auto runtime = app.runtime();
  return TranscriptionTask::spawn(runtime, coordinate(std::move(app), std::move(engine), std::move(chunks), timings));
}

}  // namespace app_lib::audio::transcription
