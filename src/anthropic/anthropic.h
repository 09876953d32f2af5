/*
 * One record type ties these calls together: read_models builds it from an answer body,
 * get_fallback_models from a fixed table, and get_anthropic_models hands both functions to the
 * catalogue lister.
 */
#pragma once
// Anthropic's chat models for the model picker, with a built-in fallback
// list and a 300 s cache.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/config.h"
#include "catalogue/models_cache.h"
#include "common/json.h"

namespace app_lib::anthropic::anthropic {

inline constexpr std::string_view kTarget = "app_lib::anthropic::anthropic";

struct AnthropicModel {
  std::string id;
  // Absent when the answer gives no name; to_json then writes null.
  std::optional<std::string> display_name;
  bool operator==(const AnthropicModel&) const = default;
};
nlohmann::ordered_json to_json(const AnthropicModel& model);

std::vector<AnthropicModel> get_fallback_models();
std::expected<std::vector<AnthropicModel>, std::string> read_models(std::string_view body, std::size_t max_bytes);

catalogue::ModelsCache<AnthropicModel>& MODELS_CACHE();

// A coroutine that takes `config` and `cache` by reference: both have to outlive the awaitable.
boost::asio::awaitable<std::expected<std::vector<AnthropicModel>, std::string>> get_anthropic_models(
    const catalogue::CatalogueConfig& config, catalogue::ModelsCache<AnthropicModel>& cache,
    std::optional<std::string> api_key);

}  // namespace app_lib::anthropic::anthropic
