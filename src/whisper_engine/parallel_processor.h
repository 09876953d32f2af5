#pragma once
// The batch processor: several Whisper engines side by side over a prepared
// list of audio chunks, with a per-chunk time limit, retries and a
// resource watch that pauses and resumes the batch.
//
// Workers and the watch run on threads of their own that share one
// reference-counted core (queue, flags, permits) with the processor, so
// dropping the processor, or replacing it, while they run is safe: they
// finish their work on the core they hold.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "runtime/channel.h"
#include "whisper_engine/system_monitor.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {

inline constexpr std::string_view kProcessorTarget = "app_lib::whisper_engine::parallel_processor";

struct ParallelConfig {
  std::size_t max_workers = 2;  // capped at 4 by the processor
  std::uint64_t memory_per_worker_mb = 512;
  std::uint32_t max_retries = 3;
  std::uint64_t monitor_interval_ms = 10'000;
  // Time limits, injectable for tests.
  std::chrono::milliseconds chunk_time_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds auto_pause_spacing{std::chrono::seconds(30)};
};

struct AudioChunk {
  std::uint32_t id = 0;
  std::vector<float> data;
  std::uint32_t sample_rate = 0;
  double start_time_ms = 0.0;
  double duration_ms = 0.0;

  // An object (any key order, unknown keys skipped, all five required) or
  // an array of the five values in order.
  static std::expected<AudioChunk, std::string> decode(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
};

struct TranscriptionResult {
  std::string text;
  std::string model_name;
  std::optional<float> confidence;
  std::uint64_t processing_time_ms = 0;
  double start_time_ms = 0.0;
  std::uint32_t chunk_id = 0;
};

struct ProcessingError {
  std::string error;
  std::uint32_t chunk_id = 0;
  std::uint32_t retry_count = 0;
  bool will_retry = false;
};

struct ProcessingEvent {
  enum class Kind : std::uint8_t {
    ChunkCompleted,
    ChunkFailed,
    WorkerStarted,
    WorkerStopped,
    ResourceConstraint,
    ProcessingPaused,
    ProcessingResumed,
  };
  Kind kind;
  std::variant<std::monostate, TranscriptionResult, ProcessingError, std::uint32_t, std::string> payload;
};

struct ProcessingStatus {
  std::size_t total_chunks = 0;
  std::size_t pending_chunks = 0;
  std::size_t processing_chunks = 0;
  std::size_t completed_chunks = 0;
  std::size_t failed_chunks = 0;
  std::size_t retry_queue_size = 0;
  bool is_paused = false;
  bool is_stopped = false;
  nlohmann::ordered_json to_json() const;
};

// What a worker decodes with: one model, loaded once per worker.
class ChunkTranscriber {
 public:
  virtual ~ChunkTranscriber() = default;
  virtual std::expected<std::string, std::string> transcribe(std::vector<float> samples,
                                                             std::optional<std::string> language,
                                                             const AbortCheck& abort) = 0;
};

// Builds a worker's transcriber with the batch's model loaded; the error is
// the worker's final text ("Failed to create WhisperEngine: {}", "Failed to
// load model {}: {}").
using TranscriberFactory =
    std::function<std::expected<std::shared_ptr<ChunkTranscriber>, std::string>(const std::string& model_name)>;

// A WhisperEngine over the Whisper models directory, discovered and loaded.
TranscriberFactory whisper_transcriber_factory();

// Whether the batch's model can be loaded at all, checked when a batch
// starts; the error says why not ("Model x not found").
using ModelCheck = std::function<std::expected<void, std::string>(const std::string& model_name)>;

// The Whisper models directory's own verdict on a model.
ModelCheck whisper_model_check();

struct ProcessorSeams {
  TranscriberFactory make_transcriber;                       // default: whisper_transcriber_factory()
  // default: whisper_model_check() with the default factory, none with an
  // injected one
  ModelCheck check_model;
  std::function<std::optional<std::string>()> language;      // default: the language preference
  std::function<std::chrono::steady_clock::time_point()> clock;  // default: steady_clock
};

class ParallelProcessor {
 public:
  static std::pair<std::unique_ptr<ParallelProcessor>, runtime::Receiver<ProcessingEvent>> create(
      ParallelConfig config, std::shared_ptr<SystemMonitor> monitor, ProcessorSeams seams = {});
  ~ParallelProcessor();
  ParallelProcessor(const ParallelProcessor&) = delete;
  ParallelProcessor& operator=(const ParallelProcessor&) = delete;

  const ParallelConfig& config() const;

  // Checks (an unknown model and a worker count of 0 are refused), ends the
  // previous start's workers and watch (running decodes are abandoned),
  // resets the queue and starts the workers and the watch. Blocking while
  // an earlier start's threads end.
  std::expected<void, std::string> start_processing(std::vector<AudioChunk> chunks, const std::string& model_name);
  // Raises the stop flag and waits for this start's workers and watch
  // (blocking); with `abandon`, running decodes end at once.
  void stop_processing(bool abandon = false);
  void pause_processing();
  void resume_processing();
  ProcessingStatus get_processing_status() const;
  std::expected<std::size_t, std::string> calculate_safe_worker_count() const;

  // Test access: the results recorded so far.
  std::unordered_map<std::uint32_t, TranscriptionResult> completed() const;
  std::unordered_map<std::uint32_t, ProcessingError> failed() const;

  struct Core;
  struct Worker;

 private:
  ParallelProcessor(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::vector<Worker> workers_;
  std::shared_ptr<void> monitor_;  // the watch's outcome, awaited by stop
};

// Stops every batch of the process and ends running decodes at once, then
// waits up to `limit` for their threads (the application is exiting).
void shutdown_batches(std::chrono::milliseconds limit);

// Threads of batch workers and watches still running in this process.
std::size_t live_batch_threads();
// Waits until none runs (or the wait runs out); false when some remain.
bool wait_for_batch_threads(std::chrono::milliseconds limit);

}  // namespace app_lib::whisper_engine
