// The answer reader and the fallback list: no network here.
#include "anthropic/anthropic.h"
#include "catalogue/read.h"
#include "common/codecs.h"

namespace app_lib::anthropic::anthropic {

namespace read = catalogue::read;

nlohmann::ordered_json to_json(const AnthropicModel& model) {
  // The key is put in as null first, so it is present even without a name and keeps its place
  // after "id".
  nlohmann::ordered_json out = {{"id", model.id}, {"display_name", nullptr}};
  if (model.display_name) out["display_name"] = *model.display_name;
  return out;
}

std::vector<AnthropicModel> get_fallback_models() {
  return {
      {"claude-sonnet-4-5-20250929", "Claude 4.5 Sonnet"},
      {"claude-haiku-4-5-20251001", "Claude 4.5 Haiku"},
      {"claude-opus-4-1-20250805", "Claude 4.1 Opus"},
      {"claude-sonnet-4-20250514", "Claude 4 Sonnet"},
  };
}

// All or nothing: the first element that fails a check ends the read with that error, and the
// models gathered so far are dropped. An empty "data" array is no error and gives an empty list.
std::expected<std::vector<AnthropicModel>, std::string> read_models(std::string_view body, std::size_t max_bytes) {
  auto doc = read::document(body, max_bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto root = read::object(*doc, "AnthropicApiResponse");
  if (!root) return std::unexpected(std::move(root.error()));
  auto data = read::required_array(**root, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<AnthropicModel> out;
  for (const auto& item : **data) {
    auto model = read::object(item, "AnthropicApiModel");
    if (!model) return std::unexpected(std::move(model.error()));
    auto id = read::required_text(**model, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto display_name = read::optional_text(**model, "display_name");
    if (!display_name) return std::unexpected(std::move(display_name.error()));
    // Read only for its check: the value is not kept, but an error here still refuses the whole
    // answer.
    auto created_at = read::optional_text(**model, "created_at");
    if (!created_at) return std::unexpected(std::move(created_at.error()));
    // The prefix test ignores case while the id is kept as received, so "Claude-X" passes with its
    // capital. Other ids are left out silently, though only after their fields have passed the
    // checks above.
    if (common::ascii_lower(*id).starts_with("claude-")) out.push_back({std::move(*id), std::move(*display_name)});
  }
  return out;
}

}  // namespace app_lib::anthropic::anthropic
