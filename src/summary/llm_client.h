#pragma once
// The one door from note generation to a language model: the built-in model
// through the sidecar, or the private cloud through its attested channel.
// Every other provider is refused before anything is logged or sent. Nothing
// here logs a prompt, a key or an answer.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/cancellation.h"
#include "summary/chat_types.h"
#include "summary/nearai/attest.h"
#include "summary/summary_engine/client.h"

namespace app_lib::summary::llm_client {

inline constexpr std::string_view kLlmTarget = "app_lib::summary::llm_client";
inline constexpr std::string_view kExternalDisabled = "External model servers are disabled in this confidential build.";
inline constexpr std::string_view kSummaryCancelled = "Summary generation was cancelled";
inline constexpr std::string_view kAppDataDirRequired = "app_data_dir is required for BuiltInAI provider";

enum class LLMProvider { OpenAI, Claude, Groq, Ollama, OpenRouter, BuiltInAI, CustomOpenAI, NearAI };

std::expected<LLMProvider, std::string> provider_from_str(std::string_view text);
// Display name for logs ("Local model", ...).
std::string_view provider_name(LLMProvider provider);
// The member's own name ("BuiltInAI", ...), for diagnostic prints.
std::string_view provider_debug_name(LLMProvider provider);

using TextResult = std::expected<std::string, std::string>;

// The two back ends, replaceable in tests. Both watch the token themselves
// and are also raced against it.
struct LlmBackends {
  std::function<boost::asio::awaitable<TextResult>(std::filesystem::path app_data_dir, std::string model_name,
                                                   std::string system_prompt, std::string user_prompt,
                                                   std::optional<runtime::CancellationToken> token)>
      builtin;
  // The private cloud's attested chat exchange: response body bytes.
  std::function<boost::asio::awaitable<TextResult>(std::string model, std::string api_key, std::string body,
                                                   std::optional<runtime::CancellationToken> token)>
      chat_completion;
};

// The sidecar client (with these limits and helper folder), and the private
// cloud's attested chat completion with its release hosts.
LlmBackends default_backends(summary_engine::client::ClientOptions options = {});
// The same with the private cloud reached through `nearai`.
LlmBackends default_backends(summary_engine::client::ClientOptions options, nearai::NearAiConfig cloud);

struct GenerateRequest {
  LLMProvider provider = LLMProvider::BuiltInAI;
  std::string model_name;
  std::string api_key;
  std::string system_prompt;
  std::string user_prompt;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<runtime::CancellationToken> token;
};

boost::asio::awaitable<std::expected<LlmCompletion, std::string>> generate_summary(GenerateRequest request,
                                                                                  const LlmBackends& backends);

// The operation's own result, or kSummaryCancelled when the token fires
// first (also when both are ready at the same wake-up).
boost::asio::awaitable<TextResult> await_or_cancel(boost::asio::awaitable<TextResult> operation,
                                                   std::optional<runtime::CancellationToken> token);

nlohmann::ordered_json build_openai_compat_chat_body(LLMProvider provider, std::string_view model_name,
                                                     std::string_view system_prompt, std::string_view user_prompt);

}  // namespace app_lib::summary::llm_client
