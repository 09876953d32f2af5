#pragma once
// A local model's context length: from the server's model details, then
// its model file, then a table of model families, else 4000. Lookups are
// cached per model and server address for the cache's freshness.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalogue/config.h"
#include "common/json.h"

namespace app_lib::ollama::metadata {

inline constexpr std::string_view kTarget = "app_lib::ollama::metadata";
inline constexpr std::uint64_t kDefaultContext = 4000;

struct ModelMetadata {
  std::string model_name;
  std::string parameter_size;
  std::string family;
  std::uint64_t context_size = 0;
  bool operator==(const ModelMetadata&) const = default;
};

// The family table on a lower-case text; nullopt when nothing matches.
std::optional<std::uint64_t> family_context(std::string_view lower_text);
std::uint64_t extract_context_from_model_info(const nlohmann::ordered_json& model_info, std::string_view family);
std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile);
ModelMetadata get_fallback_metadata(std::string_view model_name);

// The model details answer turned into metadata (the context steps run).
std::expected<ModelMetadata, std::string> read_show(std::string_view model_name, std::string_view body,
                                                    std::size_t max_bytes);

// Not cached. The address is used as given, unchecked; nullopt means the
// default server.
boost::asio::awaitable<std::expected<ModelMetadata, std::string>> fetch_model_info(
    const catalogue::CatalogueConfig& config, const std::string& model_name, const std::optional<std::string>& endpoint);

class ModelMetadataCache {
 public:
  explicit ModelMetadataCache(catalogue::Clock::duration freshness) : freshness_(freshness) {}

  boost::asio::awaitable<std::expected<ModelMetadata, std::string>> get_or_fetch(
      const catalogue::CatalogueConfig& config, std::string model_name, std::optional<std::string> endpoint);

 private:
  struct Entry {
    ModelMetadata metadata;
    catalogue::Clock::time_point stored;
  };
  catalogue::Clock::duration freshness_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace app_lib::ollama::metadata

namespace app_lib::ollama::ollama {

inline constexpr std::string_view kContextTarget = "app_lib::ollama::ollama";

metadata::ModelMetadataCache& METADATA_CACHE();

// Never fails: the context length, or 4000 when the lookup failed.
boost::asio::awaitable<std::uint64_t> get_ollama_model_context(const catalogue::CatalogueConfig& config,
                                                               metadata::ModelMetadataCache& cache,
                                                               std::string model_name,
                                                               std::optional<std::string> endpoint);

}  // namespace app_lib::ollama::ollama
