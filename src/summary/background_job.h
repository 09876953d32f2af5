#pragma once
// The background note job: one pending run of a meeting becomes stored notes
// (completed), an error text (failed) or a cancellation. Every write that
// ends the run is guarded by the run's start time and a pending status, so a
// job never overwrites a newer run of its meeting. Whatever happens to the
// job (an error, an exception, a cancellation, the runtime tearing it down)
// the run leaves the registry and its row is left in a final state.
// Nothing here logs the transcript, a prompt, a key or a model answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time_format.h"
#include "confidential/redaction.h"
#include "database/pool.h"
#include "runtime/cancellation.h"
#include "summary/llm_client.h"

namespace app_lib::summary::service {

inline constexpr std::string_view kJobTarget = "app_lib::summary::service";
// Stored when the job itself broke (an exception); the exception's own text
// could quote content, so it is never stored.
inline constexpr std::string_view kInternalJobError = "Notes could not be written because of an internal error.";
// The token threshold of a built-in model missing from the catalogue.
inline constexpr std::uint64_t kDefaultBuiltinThreshold = 1748;
inline constexpr std::uint64_t kDefaultNearAiThreshold = 24000;

// One usable private cloud model, as far as the job needs it.
struct NearAiModel {
  std::string id;
  std::optional<std::uint64_t> contextLength;
};
using NearAiModels = std::expected<std::vector<NearAiModel>, std::string>;
using ListNearAiModels = std::function<boost::asio::awaitable<NearAiModels>()>;

// What the job reaches beyond the notebook; tests replace them.
struct NoteJobHooks {
  // Null: llm_client::default_backends().
  std::shared_ptr<const llm_client::LlmBackends> backends;
  // Empty: no list (the default threshold); the application passes
  // nearai::job_model_list.
  ListNearAiModels list_models;
  // Empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// The inputs of one run; the job owns them.
struct NoteJob {
  // The application data directory (the built-in models live under it); an
  // error leaves it absent.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::shared_ptr<database::ConnectionPool> pool;
  std::string meeting_id;
  std::string transcript;  // already scrubbed
  std::string provider_id;
  std::string model_name;
  std::string custom_prompt;  // already scrubbed; may be empty
  std::optional<std::string> summary_language;
  confidential::ScrubOptions scrub_options;
  common::DateTimeUtc start_time;
  runtime::CancellationToken token;
  NoteJobHooks hooks;
};

// Logs the failure, then marks the run failed (guarded; a stale run is only
// logged).
boost::asio::awaitable<void> update_process_failed(std::shared_ptr<database::ConnectionPool> pool,
                                                   std::string meeting_id, std::string error,
                                                   common::DateTimeUtc start_time);
// update_process_failed, then the registry clean-up of this run.
boost::asio::awaitable<void> fail_and_cleanup(std::shared_ptr<database::ConnectionPool> pool, std::string meeting_id,
                                              std::string error, common::DateTimeUtc start_time);
// The meeting's stored detected transcript language; nothing (with a
// warning) when the meeting is gone or the read fails.
boost::asio::awaitable<std::optional<std::string>> read_detected_summary_language(
    std::shared_ptr<database::ConnectionPool> pool, std::string meeting_id);

// Token threshold of a built-in catalogue model: context_size - 300 (0
// below 300); 1748 with a warning for a name outside the catalogue.
std::uint64_t builtin_chunk_tokens_for(std::string_view model_name);
// Token threshold of a private cloud model from its list entry:
// floor(max(ctx - 20000, 0) * 4 / 5) kept within 4000..100000; 24000 when the
// list failed, has no entry with exactly that id, or the entry has no
// context length.
std::uint64_t nearai_chunk_tokens_from(std::string_view model_name, const NearAiModels& models);

}  // namespace app_lib::summary::service
