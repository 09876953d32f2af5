#pragma once
// One completion from a built-in model: a fresh llama-helper process per
// call, one request, one answer; the model file is resolved through the
// process-wide MODEL_PATH_CACHE.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"

namespace app_lib::summary::summary_engine::client {

inline constexpr std::int32_t kMaxTokens = 4096;

inline constexpr std::string_view kCancelledBeforeStartError = "Generation cancelled before starting";
inline constexpr std::string_view kCancelledError = "Generation cancelled";
inline constexpr std::string_view kParseError = "Failed to parse model response";

struct ClientOptions {
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(120);
  std::chrono::milliseconds request_limit = std::chrono::seconds(1200);
  std::chrono::milliseconds finish_limit = std::chrono::seconds(60);
  // Where the sidecar is looked for; the running executable's folder when unset.
  std::optional<std::filesystem::path> helper_dir;
};

boost::asio::awaitable<std::expected<std::string, std::string>> generate_with_builtin(
    std::filesystem::path app_data_dir, std::string model_name, std::string system_prompt, std::string user_prompt,
    std::optional<runtime::CancellationToken> token, ClientOptions options = {});

// The model's file path; "Unknown model: {}" outside the catalogue, "Model
// file not found: {}. Please download the model '{}' first." when the file is
// missing (a cached path is re-checked on every call).
std::expected<std::filesystem::path, std::string> get_cached_model_path(const std::filesystem::path& app_data_dir,
                                                                         std::string_view model_name);

// Model name to model file path; entries are added or replaced, never removed.
struct ModelPathCache {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::filesystem::path> paths;
};
ModelPathCache& MODEL_PATH_CACHE();

namespace testing {
// The cache is keyed by model name alone, so tests using fresh data folders
// start from an empty one.
void clear_model_path_cache();
// How many times a path was computed and stored after a miss.
std::size_t model_path_computations();
}  // namespace testing

}  // namespace app_lib::summary::summary_engine::client
