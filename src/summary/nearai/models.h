#pragma once
// The private cloud's model list: the models the application offers for
// note writing, read from the cloud's model catalogue and its directory of
// TEE hosts. Both documents are public and fetched over ordinary HTTPS; a
// host found here is trusted only after it passes attestation on the
// connection that carries the request.
//
//   auto models = co_await nearai::list_models();           // release hosts
//   auto hosts = co_await nearai::tee_hosts(config);        // (model id, host) pairs
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/http_client.h"

namespace app_lib::summary::nearai {

inline constexpr std::string_view kTarget = "app_lib::summary::nearai";

inline constexpr std::string_view kDefaultCatalogueHost = "cloud-api.near.ai";
// TEE hosts are strict sub-domains of this host.
inline constexpr std::string_view kDefaultDirectoryHost = "completions.near.ai";
inline constexpr std::string_view kCataloguePath = "/v1/model/list";
inline constexpr std::string_view kDirectoryPath = "/endpoints";
inline constexpr std::chrono::milliseconds kListTimeout{20'000};
// Either document larger than this is refused rather than held whole.
inline constexpr std::size_t kListBodyLimit = 16u << 20;

inline constexpr std::string_view kCouldNotReach = "Could not reach NEAR AI: ";
inline constexpr std::string_view kListFailed = "NEAR AI model list failed: ";
inline constexpr std::string_view kUnexpectedList = "Unexpected NEAR AI model list: ";

// Where the two documents come from. Release builds use the defaults; the
// test harness points the hosts at loopback servers and trusts their root.
struct ModelListConfig {
  // host or host:port, reached over https.
  std::string catalogue_host{kDefaultCatalogueHost};
  std::string directory_host{kDefaultDirectoryHost};
  common::http::ClientOptions client{};
  // Ignore proxy settings of the environment.
  bool direct = false;
  std::chrono::milliseconds timeout = kListTimeout;
  std::size_t body_limit = kListBodyLimit;
};

struct Price {
  std::int64_t amount = 0;
  std::uint32_t scale = 0;
};

struct CatalogueModel {
  std::string model_id;
  std::optional<Price> input_cost;
  std::optional<Price> output_cost;
  bool attestation_supported = false;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_length;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  bool has_architecture = false;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
};

struct Catalogue {
  std::vector<CatalogueModel> models;
};

struct Endpoint {
  std::string domain;
  std::vector<std::string> models;
};

struct Endpoints {
  std::vector<Endpoint> endpoints;
};

// (model id, host) in directory order; lookups take the first pair.
using TeeHosts = std::vector<std::pair<std::string, std::string>>;

struct ModelSuggestion {
  std::string_view label;
  std::string_view reason;
};

struct NearAiModel {
  std::string id;
  std::string host;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> input_price;   // per million tokens
  std::optional<double> output_price;  // per million tokens
  std::optional<ModelSuggestion> suggestion;
};

struct SuggestedModel {
  std::string_view id;
  ModelSuggestion suggestion;
};

// In rank order: the first is the one the pickers preselect.
inline constexpr SuggestedModel kSuggestedModels[] = {
    {"z-ai/glm-5.3-flash",
     {"Recommended", "Handles very long meetings and leaves room for detailed notes, at a low price."}},
    {"deepseek-ai/DeepSeek-V4-Flash", {"Fastest and cheapest", "Quick, low-cost notes, even for very long meetings."}},
    {"Qwen/Qwen3.8-27B",
     {"Most thorough", "A larger dense model for careful notes on short to medium meetings. Costs more."}},
    {"Qwen/Qwen3.6-35B-A3B-FP8", {"Lightweight", "Fast and inexpensive for everyday meetings."}},
};

// Strict readers of the two documents (repeated, missing or mistyped keys
// are refused; unknown keys are ignored). The error is the reader's reason.
std::expected<Catalogue, std::string> read_catalogue(std::string_view text);
std::expected<Endpoints, std::string> read_endpoints(std::string_view text);

// The (model, host) pairs of the endpoints whose domain ends with "." and
// the directory's host name; others are dropped silently.
TeeHosts tee_host_pairs(const Endpoints& endpoints, std::string_view directory_host);

// The selectable models in their fixed order; no failure.
std::vector<NearAiModel> build_model_list(const TeeHosts& pairs, const Catalogue& catalogue);

// The reply of nearai_list_models: keys in the order the front end reads.
nlohmann::ordered_json to_json(const NearAiModel& model);
nlohmann::ordered_json to_json(const std::vector<NearAiModel>& models);

// One document over https; texts start with kCouldNotReach, kListFailed or
// kUnexpectedList.
boost::asio::awaitable<std::expected<Catalogue, std::string>> fetch_catalogue(const ModelListConfig& config);
boost::asio::awaitable<std::expected<Endpoints, std::string>> fetch_endpoints(const ModelListConfig& config);

boost::asio::awaitable<std::expected<TeeHosts, std::string>> tee_hosts(ModelListConfig config = {});

// Both documents fetched at once; the first failure is the answer and the
// other fetch is cancelled (its connection closed).
boost::asio::awaitable<std::expected<std::vector<NearAiModel>, std::string>> list_models(ModelListConfig config = {});

}  // namespace app_lib::summary::nearai
