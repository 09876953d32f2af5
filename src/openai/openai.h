#pragma once
// OpenAI's chat models for the model picker, with a built-in fallback list
// and a 300 s cache.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/config.h"
#include "catalogue/models_cache.h"
#include "common/json.h"

namespace app_lib::openai::openai {

inline constexpr std::string_view kTarget = "app_lib::openai::openai";

struct OpenAIModel {
  std::string id;
  bool operator==(const OpenAIModel&) const = default;
};
nlohmann::ordered_json to_json(const OpenAIModel& model);

bool is_chat_model(std::string_view id);
std::vector<OpenAIModel> get_fallback_models();
// The answer's models that pass the chat filter, in order.
std::expected<std::vector<OpenAIModel>, std::string> read_models(std::string_view body, std::size_t max_bytes);

catalogue::ModelsCache<OpenAIModel>& MODELS_CACHE();

boost::asio::awaitable<std::expected<std::vector<OpenAIModel>, std::string>> get_openai_models(
    const catalogue::CatalogueConfig& config, catalogue::ModelsCache<OpenAIModel>& cache,
    std::optional<std::string> api_key);

}  // namespace app_lib::openai::openai
