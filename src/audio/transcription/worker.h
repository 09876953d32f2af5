#pragma once
// The transcription of one recording: the coordinator task reads the
// pipeline's speech chunks and hands them, one at a time and in order, to
// its single worker task, which has each transcribed through the
// recording's engine, stores every non-empty text as a numbered segment of
// the active session and tells the front end. After the pipeline's channel
// closes the coordinator waits until every forwarded chunk is accounted
// for, shuts the speech worker process down and reports the outcome.
//
// For the recording session:
//   auto handle = start_transcription_task(app, std::move(engine), std::move(chunk_receiver));
//   TRANSCRIPTION_TASK.store(std::move(handle), [] { /* set IS_RECORDING */ });
//   ... the pipeline sends AudioChunks; dropping its senders ends the input ...
//   if (auto task = TRANSCRIPTION_TASK.take()) {
//     TaskEnd end = co_await task->finished();   // how it ended, with the reason
//   }
//   set_protection_failure_stop(...) once, to have a protection failure stop the recording.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_chunk.h"
#include "audio/transcription/provider.h"
#include "confidential/session_store.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace app_lib::audio::transcription {

using recording_state::AudioChunk;

inline constexpr std::string_view kWorkerTarget = "app_lib::audio::transcription::worker";

// Cleared by every recording start; set by the worker at the first
// non-empty transcript, and by the first protection failure.
extern std::atomic<bool> SPEECH_DETECTED_EMITTED;
extern std::atomic<bool> PROTECTION_FAILURE_REPORTED;
// Segment numbers; never reset, so they keep rising across recordings.
extern std::atomic<std::uint64_t> SEQUENCE_COUNTER;

// How a transcription task ended. Every end but `completed` is abnormal and
// carries its reason.
struct TaskEnd {
  enum class Kind : unsigned char {
    completed,  // ran to its end
    failed,     // returned an error
    cancelled,  // aborted, or dropped before it could finish (runtime shutdown)
    exception,  // an exception escaped it
  };
  Kind kind = Kind::completed;
  std::string reason;
  bool normal() const noexcept { return kind == Kind::completed; }
  bool operator==(const TaskEnd&) const = default;
};

// The handle of a task whose end is recorded: an error it returns, an
// exception escaping it and its cancellation are kept for finished().
class TranscriptionTask {
 public:
  static TranscriptionTask spawn(const runtime::RuntimeHandle& runtime,
                                 boost::asio::awaitable<std::expected<void, std::string>> body);
  static TranscriptionTask spawn(const runtime::RuntimeHandle& runtime, boost::asio::awaitable<void> body);

  void abort() const { handle_.abort(); }
  bool is_finished() const { return handle_.is_finished(); }
  // Completes when the task has ended, however it ended, and says how.
  boost::asio::awaitable<TaskEnd> finished() const;

  struct Outcome;

 private:
  TranscriptionTask(runtime::TaskHandle handle, std::shared_ptr<Outcome> outcome)
      : handle_(std::move(handle)), outcome_(std::move(outcome)) {}
  runtime::TaskHandle handle_;
  std::shared_ptr<Outcome> outcome_;
};

// The slot of the running coordinator's handle. store() puts the handle in
// and then runs `then` (the recording start sets IS_RECORDING there) under
// the slot's lock, so a stop that has seen the recording live always finds
// the handle and waits for every chunk.
class TranscriptionTaskSlot {
 public:
  void store(TranscriptionTask handle, const std::function<void()>& then = {});
  std::optional<TranscriptionTask> take();

 private:
  std::mutex mutex_;
  std::optional<TranscriptionTask> handle_;
};
extern TranscriptionTaskSlot TRANSCRIPTION_TASK;

// What the worker task uses of the rest of the application; defaults: the
// session store, the language preference, and a stop that does nothing
// until the recording session registers its stop flow.
struct TranscriptionHooks {
  std::function<std::expected<confidential::SessionStats, std::string>(confidential::StoredSegment)> record_segment;
  std::function<bool()> active_session_failed;
  std::function<void()> fail_active_session;
  std::function<std::optional<std::string>()> language;
  // The recording stop flow with an empty save path, run as a detached task.
  std::function<boost::asio::awaitable<void>(shell::AppHandle)> stop_recording;
};
TranscriptionHooks& transcription_hooks();
// The stop a protection failure starts (the recording stop flow).
void set_protection_failure_stop(std::function<boost::asio::awaitable<void>(shell::AppHandle)> stop);

// Waits of the coordinator and its worker (shortened by tests).
struct CoordinatorTimings {
  std::chrono::milliseconds reconcile_wait{100};
  std::uint32_t reconcile_attempts = 10;
  std::chrono::milliseconds input_wait{1};
  std::chrono::milliseconds straggler_wait{5};
  // A closed, empty queue with fewer chunks completed than counted cannot
  // change any more (the worker is its only consumer): after this many waits
  // the worker ends and the coordinator reports the loss.
  std::uint32_t straggler_attempts = 20;
};

// Spawns the coordinator on the application's runtime; the handle completes
// when it has ended (it returns no error; it can still be cancelled or throw).
TranscriptionTask start_transcription_task(shell::AppHandle app, TranscriptionEngine engine,
                                             runtime::Receiver<AudioChunk> chunks, CoordinatorTimings timings = {});

// What the coordinator shares with its worker task.
struct WorkQueue {
  explicit WorkQueue(runtime::Receiver<AudioChunk> receiver) : rx(std::move(receiver)) {}
  runtime::AsyncMutex rx_mutex;
  runtime::Receiver<AudioChunk> rx;  // guarded by rx_mutex
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<bool> input_finished{false};
};

// The worker task's body; ends when the queue is closed, drained and
// accounted for.
boost::asio::awaitable<void> run_transcription_worker(std::uint64_t worker_id, TranscriptionEngine engine,
                                                      shell::AppHandle app, std::shared_ptr<WorkQueue> queue,
                                                      CoordinatorTimings timings = {});

// One chunk at 16 kHz through the provider; the text comes back trimmed.
boost::asio::awaitable<TranscribeOutcome> transcribe_chunk_with_provider(const TranscriptionEngine& engine,
                                                                         AudioChunk chunk, shell::AppHandle app);

// Once per recording: fails the session (its transcript is wiped), starts
// the stop as a detached task and emits "transcription-error". Returns at once.
void report_protection_failure(const shell::AppHandle& app);

// Emits "speech-processing" true now and false when released.
class ProcessingGuard {
 public:
  static ProcessingGuard start(const shell::AppHandle& app);
  ProcessingGuard(ProcessingGuard&& other) noexcept;
  ProcessingGuard& operator=(ProcessingGuard&&) = delete;
  ~ProcessingGuard();
  void release();

 private:
  explicit ProcessingGuard(shell::AppHandle app) : app_(std::move(app)) {}
  std::optional<shell::AppHandle> app_;
};

// C / Q × 100 truncated; 100 when Q is 0.
std::uint32_t progress_percentage(std::uint64_t completed, std::uint64_t queued);

}  // namespace app_lib::audio::transcription
