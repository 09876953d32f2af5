/*
 * Cuts audio into chunks and answers the commands that set up a parallel processor and start,
 * pause, resume, stop or query its work. The shared state holds one processor, absent until
 * initialize_parallel_processor installs it; the commands that need it answer with an error before
 * then. They take processor_lock and hold it to their end, so a replacement cannot happen during a
 * call. Stopping, starting and refreshing the resource figures go through runtime::spawn_blocking
 * while the coroutine waits. The system monitor supplies the count that limits the number of
 * workers.
 */
#include "whisper_engine/parallel_commands.h"

#include <cmath>
#include <format>
#include <utility>

#include "common/capped_text.h"
#include "common/log.h"
#include "runtime/blocking.h"

namespace app_lib::whisper_engine {

namespace {

using nlohmann::ordered_json;
constexpr std::string_view kNotInitialized = "Parallel processor not initialized";
constexpr std::size_t kWorkerCap = 4;

}  // namespace

ParallelProcessorState::ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor, ProcessorSeams s,
                                               ParallelConfig d)
    : system_monitor(std::move(monitor)), seams(std::move(s)), defaults(d) {}

ParallelProcessorState::~ParallelProcessorState() { shutdown_batches(std::chrono::seconds(5)); }

std::shared_ptr<ParallelProcessorState> ParallelProcessorState::create() {
  return std::make_shared<ParallelProcessorState>(std::make_shared<SystemMonitor>());
}

// Cuts the samples into consecutive chunks without overlap, the last one taking what is left. At
// 16000 samples a second and the default 30000 ms, a chunk holds 480000 samples, so 1000000
// samples give chunks of 480000, 480000 and 40000 starting at 0, 30000 and 60000 ms, the last one
// lasting 2500 ms. Empty audio gives an empty list.
std::expected<std::vector<AudioChunk>, std::string> prepare_audio_chunks(const std::vector<float>& audio,
                                                                         std::uint32_t sample_rate,
                                                                         std::optional<double> chunk_duration_ms) {
  const double length_ms = chunk_duration_ms.value_or(30'000.0);
  // A sample rate of 0 gives 0 here, and a length that is not a number stays so; both fail the
  // negated test below, which also keeps 0 out of the later division by sample_rate.
  const double per_chunk = length_ms * static_cast<double>(sample_rate) / 1000.0;
  // Fewer than one sample per chunk would never advance (or divide by zero).
  if (!(per_chunk >= 1.0)) return std::unexpected(std::string("Chunk length must be at least one sample"));
  // The comparison is made in double before the cast, so a length far beyond size_t becomes one
  // chunk of the whole audio instead of an out-of-range conversion. The floor of 1 keeps the step
  // from being 0 for empty audio.
  const std::size_t step = per_chunk >= static_cast<double>(audio.size()) ? std::max<std::size_t>(audio.size(), 1)
                                                                           : static_cast<std::size_t>(per_chunk);
  std::vector<AudioChunk> chunks;
  for (std::size_t offset = 0, i = 0; offset < audio.size(); offset += step, ++i) {
    const std::size_t end = std::min(audio.size(), offset + step);
    AudioChunk chunk;
    chunk.id = static_cast<std::uint32_t>(i);
    chunk.data.assign(audio.begin() + static_cast<std::ptrdiff_t>(offset), audio.begin() + static_cast<std::ptrdiff_t>(end));
    chunk.sample_rate = sample_rate;
    chunk.start_time_ms = length_ms * static_cast<double>(i);
    chunk.duration_ms = static_cast<double>(chunk.data.size()) / static_cast<double>(sample_rate) * 1000.0;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Failed checks become lines of the report, so one does not hide the next and the answer is the
// text, not an error.
boost::asio::awaitable<BatchAnswer> test_parallel_processing_setup(std::shared_ptr<ParallelProcessorState> state) {
  std::string report;
  const auto& monitor = *state->system_monitor;
  if (auto r = monitor.get_current_resources()) {
    report += std::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n", r->cpu_usage_percent,
                          r->memory_used_percent, r->cpu_cores);
  } else {
    report += std::format("❌ System monitoring failed: {}\n", r.error());
  }
  if (auto status = monitor.check_resource_constraints()) {
    if (status->can_proceed) {
      report += "✅ Resource constraints: All clear\n";
    } else {
      report += std::format("⚠️ Resource constraints: {}\n", status->get_primary_constraint().value_or("Unknown constraint"));
    }
  } else {
    report += std::format("❌ Resource constraint check failed: {}\n", status.error());
  }
  if (auto n = monitor.calculate_safe_worker_count()) {
    report += std::format("✅ Safe worker count: {}\n", *n);
  } else {
    report += std::format("❌ Worker calculation failed: {}\n", n.error());
  }
  {
    // A trial processor, destroyed at the end of this block; state->processor is neither used nor
    // replaced.
    auto built = ParallelProcessor::create(ParallelConfig{}, state->system_monitor, state->seams);
    report += "✅ Parallel processor: Can be initialized\n";
  }
  co_return report;
}

boost::asio::awaitable<BatchAnswer> calculate_optimal_workers(std::shared_ptr<ParallelProcessorState> state) {
  auto n = state->system_monitor->calculate_safe_worker_count();
  if (!n) co_return std::unexpected("Failed to calculate optimal workers: " + n.error());
  co_return *n;
}

boost::asio::awaitable<BatchAnswer> check_resource_constraints(std::shared_ptr<ParallelProcessorState> state) {
  auto status = state->system_monitor->check_resource_constraints();
  if (!status) co_return std::unexpected("Failed to check resource constraints: " + status.error());
  co_return status->to_json();
}

boost::asio::awaitable<BatchAnswer> get_system_resources(std::shared_ptr<ParallelProcessorState> state) {
  auto monitor = state->system_monitor;
  // Refreshes before reading, so the answer does not rest on older figures. The lambda holds its
  // own shared pointer to the monitor while it runs.
  auto readings = co_await runtime::spawn_blocking([monitor] {
    monitor->refresh_system_info();
    return monitor->get_current_resources();
  });
  if (!readings) co_return std::unexpected("Failed to get system resources: " + readings.error());
  co_return readings->to_json();
}

boost::asio::awaitable<BatchAnswer> get_parallel_processing_status(std::shared_ptr<ParallelProcessorState> state) {
  // The guard lives to the end of the coroutine, so the processor cannot be replaced between the
  // null check and the call.
  auto guard = co_await state->processor_lock.lock();
  if (!state->processor) co_return std::unexpected(std::string(kNotInitialized));
  co_return state->processor->get_processing_status().to_json();
}

boost::asio::awaitable<BatchAnswer> stop_parallel_processing(std::shared_ptr<ParallelProcessorState> state) {
  auto guard = co_await state->processor_lock.lock();
  if (!state->processor) co_return std::unexpected(std::string(kNotInitialized));
  // The raw pointer stays valid across the wait because the guard is still held and a replacement
  // needs the same lock.
  ParallelProcessor* processor = state->processor.get();
  auto stopped = co_await runtime::spawn_blocking([processor] { processor->stop_processing(); });
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return "Processing stopped";
}

boost::asio::awaitable<BatchAnswer> resume_parallel_processing(std::shared_ptr<ParallelProcessorState> state) {
  auto guard = co_await state->processor_lock.lock();
  if (!state->processor) co_return std::unexpected(std::string(kNotInitialized));
  state->processor->resume_processing();
  co_return "Processing resumed";
}

boost::asio::awaitable<BatchAnswer> pause_parallel_processing(std::shared_ptr<ParallelProcessorState> state) {
  auto guard = co_await state->processor_lock.lock();
  if (!state->processor) co_return std::unexpected(std::string(kNotInitialized));
  state->processor->pause_processing();
  co_return "Processing paused";
}

boost::asio::awaitable<BatchAnswer> start_parallel_processing(std::shared_ptr<ParallelProcessorState> state,
                                                              std::vector<ordered_json> audio_chunks,
                                                              std::string model_name) {
  std::vector<AudioChunk> chunks;
  chunks.reserve(audio_chunks.size());
  for (const auto& value : audio_chunks) {
    // The chunks are decoded before the lock is taken, so one bad entry rejects the whole batch
    // and nothing is started.
    auto chunk = AudioChunk::decode(value);
    if (!chunk) co_return std::unexpected("Failed to parse audio chunks: " + chunk.error());
    chunks.push_back(std::move(*chunk));
  }
  // Taken now because the list is moved away below and the final message still needs the number.
  const std::size_t count = chunks.size();
  auto guard = co_await state->processor_lock.lock();
  if (!state->processor) co_return std::unexpected(std::string(kNotInitialized));
  ParallelProcessor* processor = state->processor.get();
  // Blocking: the model check reads the models folder, and a start waits for
  // the previous start's threads to end.
  auto started = co_await runtime::spawn_blocking(
      [processor, &chunks, &model_name] { return processor->start_processing(std::move(chunks), model_name); });
  if (!started) co_return std::unexpected("Failed to start parallel processing: " + started.error());
  co_return std::format("Started parallel processing of {} chunks with model {}", count, common::Capped{model_name});
}

boost::asio::awaitable<BatchAnswer> initialize_parallel_processor(std::shared_ptr<ParallelProcessorState> state,
                                                                  std::optional<std::uint64_t> max_workers,
                                                                  std::optional<std::uint64_t> memory_budget_mb) {
  if (max_workers && *max_workers == 0) {
    co_return std::unexpected(std::string("Failed to initialize parallel processor: maxWorkers must be at least 1"));
  }
  ParallelConfig config = state->defaults;
  // Capped while still 64 bits wide, then narrowed. A request for 10 becomes 4 here, and a safe
  // count of 3 then lowers it to 3; without a request the default is limited by the safe count in
  // the same way.
  if (max_workers) config.max_workers = static_cast<std::size_t>(std::min<std::uint64_t>(*max_workers, kWorkerCap));
  if (memory_budget_mb) config.memory_per_worker_mb = *memory_budget_mb;
  auto safe = state->system_monitor->calculate_safe_worker_count();
  if (!safe) co_return std::unexpected("Failed to calculate safe worker count: " + safe.error());
  config.max_workers = std::min(config.max_workers, *safe);
  // Built after the checks and before the lock is awaited, so a rejected set-up leaves the old
  // processor in place.
  auto [processor, events] = ParallelProcessor::create(config, state->system_monitor, state->seams);
  {
    auto dropped = std::move(events);  // nobody listens to batch events
  }
  auto guard = co_await state->processor_lock.lock();
  // The old processor's workers and watch end before it is replaced: left
  // running they would pile up with every set-up.
  if (auto old = std::move(state->processor)) {
    // Moving the pointer out has already left state->processor empty, so if this step fails the
    // other commands answer that it is not initialized until another set-up succeeds. The
    // reference to old stays valid because the coroutine waits here.
    auto ended = co_await runtime::spawn_blocking([&old] { old->stop_processing(true); });
    if (!ended) co_return std::unexpected(std::move(ended.error()));
  }
  state->processor = std::move(processor);
  co_return std::format("Parallel processor initialized with {} workers, {}MB memory per worker", config.max_workers,
                        config.memory_per_worker_mb);
}

}  // namespace app_lib::whisper_engine
