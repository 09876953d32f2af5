/*
 * Turns a model server's settings record into compact JSON text and reads it back. Reading first
 * collects pointers to six values, by key from an object or by position from an array, and then
 * decodes both forms through one path. The first value that fails ends the read with its error
 * text, so a caller gets a whole record or none.
 */
#include "summary/custom_openai.h"

#include <cmath>
#include <format>

#include "common/json.h"

namespace app_lib::summary {

namespace {

using nlohmann::ordered_json;

ordered_json float_or_null(const std::optional<float>& value) {
  // JSON numbers cannot express NaN or infinity, so these become null and read back as an absent
  // value.
  if (!value || !std::isfinite(*value)) return nullptr;
  return common::f32_json(*value);
}

template <class T, class Get>
std::expected<std::optional<T>, std::string> read_optional(const ordered_json* value, Get get) {
  // A key that was not found and an explicit null both give an empty optional, while a value the
  // getter rejects is passed on as an error.
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto read = get(*value);
  if (!read) return std::unexpected(std::move(read).error());
  return std::optional<T>(std::move(*read));
}

}  // namespace

std::string CustomOpenAIConfig::to_json() const {
  ordered_json object = ordered_json::object();
  object["endpoint"] = endpoint;
  object["apiKey"] = api_key ? ordered_json(*api_key) : ordered_json(nullptr);
  object["model"] = model;
  object["maxTokens"] = max_tokens ? ordered_json(*max_tokens) : ordered_json(nullptr);
  object["temperature"] = float_or_null(temperature);
  object["topP"] = float_or_null(top_p);
  return common::dump_compact(object);
}

std::expected<CustomOpenAIConfig, std::string> CustomOpenAIConfig::from_json(std::string_view text) {
  auto doc = common::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  static constexpr const char* kKeys[] = {"endpoint", "apiKey", "model", "maxTokens", "temperature", "topP"};
  // These point into doc, which has to stay alive and unchanged until the last value is decoded. A
  // null pointer marks a key that was not found.
  const ordered_json* values[6] = {};
  if (doc->is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (auto it = doc->find(kKeys[i]); it != doc->end()) values[i] = &*it;
    }
  } else if (doc->is_array()) {
    if (doc->size() != 6) {
      return std::unexpected(std::format("invalid length {}, expected struct CustomOpenAIConfig with 6 elements",
                                         doc->size()));
    }
    // Element i plays the part of kKeys[i], so element 3 is maxTokens. The decoding below uses
    // fixed indices, and reordering kKeys alone would put object values into the wrong fields.
    for (std::size_t i = 0; i < 6; ++i) values[i] = &(*doc)[i];
  } else {
    return std::unexpected(common::invalid_type(*doc, "struct CustomOpenAIConfig"));
  }

  CustomOpenAIConfig config;
  // Fields are checked in key order, so an object lacking both endpoint and model reports
  // endpoint.
  if (values[0] == nullptr) return std::unexpected(common::missing_field("endpoint"));
  auto endpoint = common::get_string(*values[0]);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto api_key = read_optional<std::string>(values[1], [](const ordered_json& v) { return common::get_string(v); });
  if (!api_key) return std::unexpected(api_key.error());
  if (values[2] == nullptr) return std::unexpected(common::missing_field("model"));
  auto model = common::get_string(*values[2]);
  if (!model) return std::unexpected(model.error());
  auto max_tokens = read_optional<std::int32_t>(values[3], [](const ordered_json& v) { return common::get_i32(v); });
  if (!max_tokens) return std::unexpected(max_tokens.error());
  auto temperature = read_optional<float>(values[4], [](const ordered_json& v) { return common::get_f32(v); });
  if (!temperature) return std::unexpected(temperature.error());
  auto top_p = read_optional<float>(values[5], [](const ordered_json& v) { return common::get_f32(v); });
  if (!top_p) return std::unexpected(top_p.error());
  config.endpoint = std::move(*endpoint);
  config.api_key = std::move(*api_key);
  config.model = std::move(*model);
  config.max_tokens = *max_tokens;
  config.temperature = *temperature;
  config.top_p = *top_p;
  return config;
}

}  // namespace app_lib::summary
