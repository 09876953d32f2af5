// The answer reader, the chat filter and the fallback list: no network here.
#include <array>

#include "catalogue/read.h"
#include "common/codecs.h"
#include "openai/openai.h"

namespace app_lib::openai::openai {

namespace read = catalogue::read;

nlohmann::ordered_json to_json(const OpenAIModel& model) { return {{"id", model.id}}; }

// An id needs one of the prefixes and none of the excluded words, wherever they stand.
// Lower-casing first makes both tests ignore case. "gpt-4o" passes; "GPT-4o-audio" has a prefix
// but is refused for "audio"; a bare "o1" fails because the prefix includes the hyphen.
bool is_chat_model(std::string_view id) {
  const std::string lower = common::ascii_lower(id);
  constexpr std::array<std::string_view, 5> kPrefixes = {"gpt-", "o1-", "o3-", "o4-", "chatgpt-"};
  constexpr std::array<std::string_view, 9> kExcluded = {"embedding", "tts",     "whisper",  "dall-e", "babbage",
                                                         "davinci",   "instruct", "realtime", "audio"};
  bool prefixed = false;
  for (auto prefix : kPrefixes) prefixed = prefixed || lower.starts_with(prefix);
  if (!prefixed) return false;
  for (auto word : kExcluded) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

std::vector<OpenAIModel> get_fallback_models() {
  // The size must match the list: a smaller number does not compile, and a larger one would add
  // models with empty ids.
  constexpr std::array<std::string_view, 23> kIds = {
      "gpt-5",           "gpt-5-mini",         "gpt-4o",
      "gpt-4.1",         "gpt-4-turbo",        "gpt-3.5-turbo",
      "gpt-4o-2024-11-20", "gpt-4o-2024-08-06", "gpt-4o-mini-2024-07-18",
      "gpt-4.1-2025-04-14", "gpt-4.1-nano-2025-04-14", "gpt-4.1-mini-2025-04-14",
      "o4-mini-2025-04-16", "o3-2025-04-16",    "o3-mini-2025-01-31",
      "o1-2024-12-17",   "o1-mini-2024-09-12", "gpt-4-turbo-2024-04-09",
      "gpt-4-0125-Preview", "gpt-4-vision-preview", "gpt-4-1106-Preview",
      "gpt-3.5-turbo-0125", "gpt-3.5-turbo-1106",
  };
  std::vector<OpenAIModel> out;
  for (auto id : kIds) out.push_back({std::string(id)});
  return out;
}

// One malformed entry fails the whole answer, even if the chat filter would have dropped that
// entry, because the filter runs only after the fields are checked.
std::expected<std::vector<OpenAIModel>, std::string> read_models(std::string_view body, std::size_t max_bytes) {
  auto doc = read::document(body, max_bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto root = read::object(*doc, "OpenAIApiResponse");
  if (!root) return std::unexpected(std::move(root.error()));
  auto data = read::required_array(**root, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  std::vector<OpenAIModel> out;
  for (const auto& item : **data) {
    auto model = read::object(item, "OpenAIApiModel");
    if (!model) return std::unexpected(std::move(model.error()));
    auto id = read::required_text(**model, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    // These two must be present as text, though their values are not used.
    for (std::string_view name : {"object", "owned_by"}) {
      auto other = read::required_text(**model, name);
      if (!other) return std::unexpected(std::move(other.error()));
    }
    // The id is moved out only after the filter has read it. A list in which nothing passes is an
    // empty result, not an error.
    if (is_chat_model(*id)) out.push_back({std::move(*id)});
  }
  return out;
}

}  // namespace app_lib::openai::openai
