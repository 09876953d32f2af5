// The answer reader, the chat filter and the fallback list: no network here.
#include <array>

#include "catalogue/read.h"
#include "common/codecs.h"
#include "groq/groq.h"

namespace app_lib::groq::groq {

namespace read = catalogue::read;

nlohmann::ordered_json to_json(const GroqModel& model) {
  // The key is written as null first and overwritten when an owner is known, so both keys are
  // present in every record, in this order.
  nlohmann::ordered_json out = {{"id", model.id}, {"owned_by", nullptr}};
  if (model.owned_by) out["owned_by"] = *model.owned_by;
  return out;
}

// Matches substrings of the lower-cased id, wherever they stand: "Whisper-large" and
// "llama-guard-3" are both left out. An id with none of the words counts as a chat model.
bool is_chat_model(std::string_view id) {
  const std::string lower = common::ascii_lower(id);
  constexpr std::array<std::string_view, 4> kExcluded = {"whisper", "embed", "guard", "tool-use"};
  for (auto word : kExcluded) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::vector<GroqModel> get_fallback_models() { return {{"llama-3.3-70b-versatile", std::nullopt}}; }

// All or nothing: the first malformed entry fails the whole read with its error, and no partial
// list is returned. A valid reply without chat models gives an empty list, not an error.
std::expected<std::vector<GroqModel>, std::string> read_models(std::string_view body, std::size_t max_bytes) {
  auto doc = read::document(body, max_bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto root = read::object(*doc, "GroqApiResponse");
  if (!root) return std::unexpected(std::move(root.error()));
  auto data = read::required_array(**root, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<GroqModel> out;
  for (const auto& item : **data) {
    auto model = read::object(item, "GroqApiModel");
    if (!model) return std::unexpected(std::move(model.error()));
    auto id = read::required_text(**model, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    // Required to be there as text, though its value is not used.
    auto object = read::required_text(**model, "object");
    if (!object) return std::unexpected(std::move(object.error()));
    auto owned_by = read::optional_text(**model, "owned_by");
    if (!owned_by) return std::unexpected(std::move(owned_by.error()));
    // The filter runs last, so entries it drops must be well formed too.
    if (is_chat_model(*id)) out.push_back({std::move(*id), std::move(*owned_by)});
  }
  return out;
}

}  // namespace app_lib::groq::groq
