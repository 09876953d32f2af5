#pragma once
// The batch-processing commands and their managed state: one resource
// monitor for the application and the slot of the current processor.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "runtime/async_mutex.h"
#include "whisper_engine/parallel_processor.h"
#include "whisper_engine/system_monitor.h"

namespace app_lib::whisper_engine {

struct ParallelProcessorState {
  explicit ParallelProcessorState(std::shared_ptr<SystemMonitor> monitor, ProcessorSeams seams = {},
                                  ParallelConfig defaults = {});
  // Stops every batch still running (the application is exiting).
  ~ParallelProcessorState();
  static std::shared_ptr<ParallelProcessorState> create();

  runtime::AsyncMutex processor_lock;
  std::unique_ptr<ParallelProcessor> processor;  // guarded by processor_lock
  std::shared_ptr<SystemMonitor> system_monitor;
  // What new processors are built with (tests shorten the time limits).
  ProcessorSeams seams;
  ParallelConfig defaults;
};

using BatchAnswer = std::expected<nlohmann::ordered_json, std::string>;

// Chunks of `chunk_duration_ms` (30,000 when unset) at `sample_rate`; a
// length below one sample is refused.
std::expected<std::vector<AudioChunk>, std::string> prepare_audio_chunks(const std::vector<float>& audio,
                                                                         std::uint32_t sample_rate,
                                                                         std::optional<double> chunk_duration_ms);

boost::asio::awaitable<BatchAnswer> test_parallel_processing_setup(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> calculate_optimal_workers(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> check_resource_constraints(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> get_system_resources(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> get_parallel_processing_status(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> stop_parallel_processing(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> resume_parallel_processing(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> pause_parallel_processing(std::shared_ptr<ParallelProcessorState> state);
boost::asio::awaitable<BatchAnswer> start_parallel_processing(std::shared_ptr<ParallelProcessorState> state,
                                                              std::vector<nlohmann::ordered_json> audio_chunks,
                                                              std::string model_name);
boost::asio::awaitable<BatchAnswer> initialize_parallel_processor(std::shared_ptr<ParallelProcessorState> state,
                                                                  std::optional<std::uint64_t> max_workers,
                                                                  std::optional<std::uint64_t> memory_budget_mb);

}  // namespace app_lib::whisper_engine
