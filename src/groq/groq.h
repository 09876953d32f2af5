/*
 * Declares the model record and the functions around it. read_models turns a reply body into
 * records and drops those that is_chat_model rejects. get_groq_models takes its cache as a
 * parameter, so a caller can supply one other than the shared MODELS_CACHE().
 */
#pragma once
// Groq's chat models for the model picker, with a built-in fallback list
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

namespace app_lib::groq::groq {

inline constexpr std::string_view kTarget = "app_lib::groq::groq";

struct GroqModel {
  std::string id;
  // Absent when the owner is unknown; to_json then writes null.
  std::optional<std::string> owned_by;
  bool operator==(const GroqModel&) const = default;
};
nlohmann::ordered_json to_json(const GroqModel& model);

bool is_chat_model(std::string_view id);
std::vector<GroqModel> get_fallback_models();
std::expected<std::vector<GroqModel>, std::string> read_models(std::string_view body, std::size_t max_bytes);

catalogue::ModelsCache<GroqModel>& MODELS_CACHE();

boost::asio::awaitable<std::expected<std::vector<GroqModel>, std::string>> get_groq_models(
    const catalogue::CatalogueConfig& config, catalogue::ModelsCache<GroqModel>& cache,
    std::optional<std::string> api_key);

}  // namespace app_lib::groq::groq
