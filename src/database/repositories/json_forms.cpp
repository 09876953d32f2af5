/*
 * Turns repository records into ordered JSON objects and reads the custom OpenAI settings back
 * from text. Writers add members in output order, since ordered_json keeps insertion order, and
 * write unset optionals as null. The reader parses strictly, then takes one member after another
 * through required_string and optional_member and stops at the first error.
 */
#include "database/repositories/json_forms.h"

#include "common/json.h"

namespace app_lib::database::repositories {
namespace {

using Json = nlohmann::ordered_json;

// Unset values become an explicit null, so the member is present in the output either way.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Kept apart from or_null because nlohmann stores reals as double, and plain widening would expose
// the float's rounding digits.
Json f32_or_null(const std::optional<float>& value) { return value ? common::f32_json(*value) : Json(nullptr); }

// An optional member: missing and null both mean "not set".
template <class T, class Get>
std::expected<std::optional<T>, std::string> optional_member(const Json& object, const char* name, Get get) {
  // The getter runs only on a value that is present and not null. For maxTokens, {} and
  // {"maxTokens": null} both give an empty optional, while a value the getter refuses makes the
  // whole parse fail.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  auto value = get(*it);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// Unlike in optional_member, a null counts as present here and is handed to get_string; only an
// absent member gives the missing-field error.
std::expected<std::string, std::string> required_string(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::unexpected(common::missing_field(name));
  return common::get_string(*it);
}

}  // namespace

// The explicit copy is a temporary, so the call picks the moving overload below instead of calling
// itself.
Json to_ordered_json(const MeetingListItem& item) { return to_ordered_json(MeetingListItem(item)); }

// Members put in their order directly: the names are distinct, so no
// lookup is needed, and a list makes one object per meeting.
Json to_ordered_json(MeetingListItem&& item) {
  Json::object_t members;
  members.reserve(5);
  members.emplace_back("id", std::move(item.id));
  members.emplace_back("title", std::move(item.title));
  members.emplace_back("created_at", std::move(item.created_at));
  members.emplace_back("duration_seconds", or_null(item.duration_seconds));
  // Written out rather than passed to or_null, which takes a const reference and would copy the
  // preview.
  members.emplace_back("preview", item.preview ? Json(std::move(*item.preview)) : Json(nullptr));
  return Json(std::move(members));
}

Json to_ordered_json(const TranscriptSearchResult& result) {
  Json out = Json::object();
  out["id"] = result.id;
  out["title"] = result.title;
  out["matchContext"] = result.matchContext;
  out["timestamp"] = result.timestamp;
  return out;
}

Json to_ordered_json(const MeetingDetails& details) {
  Json out = Json::object();
  out["id"] = details.id;
  out["title"] = details.title;
  out["created_at"] = details.created_at;
  out["updated_at"] = details.updated_at;
  return out;
}

Json to_ordered_json(const CustomOpenAIConfig& config) {
  Json out = Json::object();
  out["endpoint"] = config.endpoint;
  out["apiKey"] = or_null(config.apiKey);
  out["model"] = config.model;
  out["maxTokens"] = or_null(config.maxTokens);
  out["temperature"] = f32_or_null(config.temperature);
  out["topP"] = f32_or_null(config.topP);
  return out;
}

std::expected<CustomOpenAIConfig, std::string> parse_custom_openai_config(std::string_view text) {
  auto parsed = common::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& object = *parsed;
  // Valid JSON may still be an array or a plain value; the member lookups below rely on an object.
  if (!object.is_object()) return std::unexpected(common::invalid_type(object, "struct CustomOpenAIConfig"));

  CustomOpenAIConfig config;
  // Members are checked in a fixed order, so a record lacking both endpoint and model reports
  // endpoint.
  auto endpoint = required_string(object, "endpoint");
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  config.endpoint = std::move(*endpoint);
  auto api_key = optional_member<std::string>(object, "apiKey", [](const Json& v) { return common::get_string(v); });
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  config.apiKey = std::move(*api_key);
  auto model = required_string(object, "model");
  if (!model) return std::unexpected(std::move(model.error()));
  config.model = std::move(*model);
  auto max_tokens = optional_member<std::int32_t>(object, "maxTokens", [](const Json& v) { return common::get_i32(v); });
  if (!max_tokens) return std::unexpected(std::move(max_tokens.error()));
  config.maxTokens = *max_tokens;
  auto temperature = optional_member<float>(object, "temperature", [](const Json& v) { return common::get_f32(v); });
  if (!temperature) return std::unexpected(std::move(temperature.error()));
  config.temperature = *temperature;
  auto top_p = optional_member<float>(object, "topP", [](const Json& v) { return common::get_f32(v); });
  if (!top_p) return std::unexpected(std::move(top_p.error()));
  config.topP = *top_p;
  return config;
}

}  // namespace app_lib::database::repositories
