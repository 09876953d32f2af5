/*
 * Encodes chat requests and reads the answers in two steps. parse checks the document and walks
 * down through read_choice and read_message, passing the first error up unchanged. completion then
 * reduces the parsed choices to one text and a flag for reasoning. Members the reader doesn't use
 * are ignored, even when repeated.
 */
#include "summary/chat_types.h"

#include "common/json.h"
#include "summary/processor/text_utils.h"

namespace app_lib::summary::llm_client {

namespace {

using nlohmann::ordered_json;

// A missing key and an explicit null both give an empty optional; a value that isn't a string is
// an error. The outer layer of the result carries failure, the inner one absence.
std::expected<std::optional<std::string>, std::string> optional_text(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  auto text = common::get_string(*it);
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<MessageContent, std::string> read_message(const ordered_json& value) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct MessageContent"));
  MessageContent message;
  // The members are read in a fixed order, so with several bad ones the error is about the first
  // in this order.
  auto content = optional_text(value, "content");
  if (!content) return std::unexpected(content.error());
  auto reasoning_content = optional_text(value, "reasoning_content");
  if (!reasoning_content) return std::unexpected(reasoning_content.error());
  auto reasoning = optional_text(value, "reasoning");
  if (!reasoning) return std::unexpected(reasoning.error());
  message.content = std::move(*content);
  message.reasoning_content = std::move(*reasoning_content);
  message.reasoning = std::move(*reasoning);
  return message;
}

std::expected<Choice, std::string> read_choice(const ordered_json& value) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct Choice"));
  const auto it = value.find("message");
  // The message is required, and a null one fails too, in read_message, because it isn't an
  // object.
  if (it == value.end()) return std::unexpected(common::missing_field("message"));
  auto message = read_message(*it);
  if (!message) return std::unexpected(message.error());
  return Choice{std::move(*message)};
}

// Only the members the reader takes may not repeat; a repeated member it
// skips (an "id", token counts, anything nested in them) is of no concern.
bool named_member(std::span<const common::JsonPathStep> path, std::string_view name) {
  // The path leads to the object that holds the name, so an empty path means the top level. For
  // choices[0].message.content it has three steps (choices, the item, message) and the name is
  // content, which gives true. The item's index isn't looked at, so the rule covers every choice.
  if (path.empty()) return name == "choices";
  if (path.size() == 2 && !path[0].item && path[0].name == "choices" && path[1].item) return name == "message";
  if (path.size() == 3 && !path[0].item && path[0].name == "choices" && path[1].item && !path[2].item &&
      path[2].name == "message") {
    return name == "content" || name == "reasoning_content" || name == "reasoning";
  }
  return false;
}

bool has_visible(const std::optional<std::string>& text) {
  // Text made only of whitespace counts as absent.
  return text && !processor::trim_unicode(*text).empty();
}

}  // namespace

ChatRequest ChatRequest::from_prompts(std::string model, std::string system_prompt, std::string user_prompt) {
  // The optional settings stay unset here, so encode leaves them out unless the caller fills them
  // in.
  ChatRequest request;
  request.model = std::move(model);
  request.messages.push_back({"system", std::move(system_prompt)});
  request.messages.push_back({"user", std::move(user_prompt)});
  return request;
}

std::string ChatRequest::encode() const {
  ordered_json object = ordered_json::object();
  // Members are written in insertion order, so moving these assignments changes the encoded bytes.
  object["model"] = model;
  ordered_json list = ordered_json::array();
  for (const ChatMessage& message : messages) {
    ordered_json item = ordered_json::object();
    item["role"] = message.role;
    item["content"] = message.content;
    list.push_back(std::move(item));
  }
  object["messages"] = std::move(list);
  if (max_tokens) object["max_tokens"] = *max_tokens;
  // A float stored directly would be widened to double, and 0.7f would print as 0.699999988079071;
  // both floats go through f32_json instead.
  if (temperature) object["temperature"] = common::f32_json(*temperature);
  if (top_p) object["top_p"] = common::f32_json(*top_p);
  if (reasoning_effort) object["reasoning_effort"] = *reasoning_effort;
  return common::dump_compact(object);
}

std::expected<ChatResponse, std::string> ChatResponse::parse(std::string_view body) {
  common::StrictOptions options;
  // Makes the strict parser ask named_member which repeated members to refuse.
  options.refuse_repeat = named_member;
  auto doc = common::parse_strict(body, options);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) return std::unexpected(common::invalid_type(*doc, "struct ChatResponse"));
  const auto choices = doc->find("choices");
  if (choices == doc->end()) return std::unexpected(common::missing_field("choices"));
  if (!choices->is_array()) return std::unexpected(common::invalid_type(*choices, "a sequence"));
  ChatResponse response;
  // One malformed choice fails the whole answer, even though completion uses only the first. An
  // empty array passes here and becomes an error in completion.
  for (const auto& item : *choices) {
    auto choice = read_choice(item);
    if (!choice) return std::unexpected(choice.error());
    response.choices.push_back(std::move(*choice));
  }
  return response;
}

std::expected<LlmCompletion, std::string> ChatResponse::completion() const {
  if (choices.empty()) return std::unexpected(std::string("No content in LLM response"));
  const MessageContent& message = choices.front().message;
  LlmCompletion out;
  // Missing content gives an empty text, not an error. With null content and reasoning "x", the
  // result is an empty text with had_reasoning true, so callers can tell that case from a wholly
  // empty answer.
  if (message.content) out.text = std::string(processor::trim_unicode(*message.content));
  out.had_reasoning = has_visible(message.reasoning_content) || has_visible(message.reasoning);
  return out;
}

}  // namespace app_lib::summary::llm_client
