#pragma once
// The local model server: its model list (with the `ollama` program as a
// fallback for a local server), pulling a model with progress events, and
// deleting one. The address is the command's or the configured default,
// the base the request path is appended to as typed. Only the listing
// refuses an address of another scheme before asking; the other requests
// leave an unusable address to the HTTP client, which speaks only http(s).
// Error texts and log lines name an address by its scheme, host and port.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/config.h"
#include "common/json.h"

namespace app_lib::ollama::ollama {

inline constexpr std::string_view kTarget = "app_lib::ollama::ollama";
inline constexpr std::string_view kProgressEvent = "ollama-model-download-progress";
inline constexpr std::string_view kCompleteEvent = "ollama-model-download-complete";
inline constexpr std::string_view kErrorEvent = "ollama-model-download-error";

struct OllamaModel {
  std::string name;
  std::string id;
  std::string size;
  std::string modified;
  bool operator==(const OllamaModel&) const = default;
};
nlohmann::ordered_json to_json(const OllamaModel& model);
nlohmann::ordered_json to_json(const std::vector<OllamaModel>& models);

struct OllamaError {
  enum class Kind { Timeout, NetworkError, InvalidEndpoint, ServerError, NoModelsFound, ParseError };
  Kind kind;
  std::string text{};
  std::string message() const;
};

std::string format_size(std::int64_t bytes);

// The listing's base address: the default when none is given; a given
// address that is not empty must start with http:// or https:// (else the
// InvalidEndpoint text), and an empty one is passed on unchanged.
std::expected<std::string, std::string> listing_address(const catalogue::CatalogueConfig& config,
                                                        const std::optional<std::string>& endpoint);
// The base address of the metadata, pull and delete requests: the given
// one unchecked, or the default.
std::string server_address(const catalogue::CatalogueConfig& config, const std::optional<std::string>& endpoint);

// The server's list answer, in the server's order.
std::expected<std::vector<OllamaModel>, std::string> read_tags(std::string_view body, std::size_t max_bytes);
// The table `ollama list` prints: header skipped, short lines skipped.
std::vector<OllamaModel> parse_cli_table(std::string_view out);

boost::asio::awaitable<std::expected<std::vector<OllamaModel>, std::string>> get_models_via_http_async(
    const catalogue::CatalogueConfig& config, const std::string& base);
boost::asio::awaitable<std::expected<std::vector<OllamaModel>, std::string>> get_models_via_http_with_retry(
    const catalogue::CatalogueConfig& config, const std::string& base);
std::expected<std::vector<OllamaModel>, OllamaError> get_models_via_cli(const catalogue::CatalogueConfig& config);

boost::asio::awaitable<std::expected<std::vector<OllamaModel>, std::string>> get_ollama_models(
    const catalogue::CatalogueConfig& config, std::optional<std::string> endpoint);

// The names whose pull is under way.
class DownloadingModels {
 public:
  // false when the name is there already; the test and insertion are one step.
  bool insert(const std::string& name);
  void remove(const std::string& name);
  bool contains(const std::string& name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> names_;
};
DownloadingModels& DOWNLOADING_MODELS();

using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

boost::asio::awaitable<std::expected<void, std::string>> pull_ollama_model(const catalogue::CatalogueConfig& config,
                                                                           DownloadingModels& downloading, Emit emit,
                                                                           std::string model_name,
                                                                           std::optional<std::string> endpoint);

boost::asio::awaitable<std::expected<void, std::string>> delete_ollama_model(const catalogue::CatalogueConfig& config,
                                                                             std::string model_name,
                                                                             std::optional<std::string> endpoint);

}  // namespace app_lib::ollama::ollama
