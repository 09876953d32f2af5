#pragma once
// OpenRouter's public model list with context lengths and prices. No key,
// cache or fallback: a failure is the caller's error text. It blocks the
// calling thread for up to 30 s for the head and 30 s for the body, so it
// must run on neither the window's thread nor the runtime's threads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/config.h"
#include "common/json.h"

namespace app_lib::openrouter::openrouter {

struct OpenRouterModel {
  std::string id;
  std::string name;
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> prompt_price;
  std::optional<std::string> completion_price;
  bool operator==(const OpenRouterModel&) const = default;
};
nlohmann::ordered_json to_json(const OpenRouterModel& model);
nlohmann::ordered_json to_json(const std::vector<OpenRouterModel>& models);

std::expected<std::vector<OpenRouterModel>, std::string> read_models(std::string_view body, std::size_t max_bytes);

std::expected<std::vector<OpenRouterModel>, std::string> get_openrouter_models(const catalogue::CatalogueConfig& config);

}  // namespace app_lib::openrouter::openrouter
