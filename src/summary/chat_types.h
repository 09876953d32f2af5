#pragma once
// The JSON bodies of one chat-completions exchange with the private cloud:
// the request (members in fixed order, unset options left out) and the
// leniently read answer, turned into the client's LlmCompletion.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::llm_client {

// The result of one model call.
struct LlmCompletion {
  std::string text;
  bool had_reasoning = false;
  bool operator==(const LlmCompletion&) const = default;
};

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::string> reasoning_effort;

  // The two-message request: system prompt, then user prompt.
  static ChatRequest from_prompts(std::string model, std::string system_prompt, std::string user_prompt);
  // Compact UTF-8 JSON; these exact bytes are sent and signature-checked.
  std::string encode() const;
};

struct MessageContent {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
};

struct Choice {
  MessageContent message;
};

struct ChatResponse {
  std::vector<Choice> choices;

  // Strict on the named members (types, repeats, trailing text), other
  // members skipped. The error is the JSON reader's message.
  static std::expected<ChatResponse, std::string> parse(std::string_view body);
  // "No content in LLM response" without choices.
  std::expected<LlmCompletion, std::string> completion() const;
};

}  // namespace app_lib::summary::llm_client
