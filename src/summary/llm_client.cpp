/*
 * Sends a system and a user prompt to one of two back ends and returns the model's completion. A
 * request is first checked for provider and cancellation; the built-in model then receives the
 * prompts as they are, while the private cloud receives them as one encoded chat body and its
 * reply is parsed. The back ends are function objects, so the same flow runs with replacements.
 * Copies of prompts and answers held here are wiped when the call ends, on error paths as well.
 */
#include "summary/llm_client.h"

#include <array>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/capped_text.h"
#include "common/log.h"
#include "confidential/redaction.h"
#include "confidential_security/stack_scrub.h"
#include "database/repositories/unicode_text.h"
#include "summary/nearai/chat.h"
#include "summary/summary_engine/client.h"

namespace app_lib::summary::llm_client {

namespace {

struct ProviderRow {
  LLMProvider provider;
  std::string_view debug_name;
  std::string_view display_name;
  // Unused slots are empty views, since most providers have one identifier. Lookups have to skip
  // them.
  std::array<std::string_view, 3> identifiers;
};

// Rows are found by searching, so their order need not follow the enum, but the first row doubles
// as the fallback of row_of.
constexpr std::array<ProviderRow, 8> kProviders = {{
    {LLMProvider::OpenAI, "OpenAI", "OpenAI", {"openai"}},
    {LLMProvider::Claude, "Claude", "Claude", {"claude"}},
    {LLMProvider::Groq, "Groq", "Groq", {"groq"}},
    {LLMProvider::Ollama, "Ollama", "Ollama", {"ollama"}},
    {LLMProvider::OpenRouter, "OpenRouter", "OpenRouter", {"openrouter"}},
    {LLMProvider::BuiltInAI, "BuiltInAI", "Local model", {"builtin-ai", "localllama", "local-llama"}},
    {LLMProvider::CustomOpenAI, "CustomOpenAI", "Custom OpenAI", {"custom-openai"}},
    {LLMProvider::NearAI, "NearAI", "Private cloud (verified enclave)", {"nearai"}},
}};

const ProviderRow& row_of(LLMProvider provider) {
  for (const auto& row : kProviders) {
    if (row.provider == provider) return row;
  }
  return kProviders[0];
}

// Holds a copy of prompt text and wipes it when the call ends.
struct Wiped {
  std::string text;
  ~Wiped() { confidential::wipe_string(text); }
};

}  // namespace

std::expected<LLMProvider, std::string> provider_from_str(std::string_view text) {
  const std::string lowered = database::repositories::text::to_lower(text);
  for (const auto& row : kProviders) {
    for (std::string_view id : row.identifiers) {
      // Without the empty check, an empty provider name would match the first unused slot and
      // select OpenAI.
      if (!id.empty() && id == lowered) return row.provider;
    }
  }
  return std::unexpected("Unsupported LLM provider: " + common::capped(text));
}

std::string_view provider_name(LLMProvider provider) { return row_of(provider).display_name; }
std::string_view provider_debug_name(LLMProvider provider) { return row_of(provider).debug_name; }

LlmBackends default_backends(summary_engine::client::ClientOptions options) {
  return default_backends(std::move(options), nearai::NearAiConfig{});
}

LlmBackends default_backends(summary_engine::client::ClientOptions options, nearai::NearAiConfig cloud) {
  LlmBackends backends;
  // Each function object owns its copy of the options or cloud settings. The coroutine it returns
  // reads them through that object, so the LlmBackends must stay alive until the awaitable has
  // finished.
  backends.builtin = [options](std::filesystem::path dir, std::string model, std::string system_prompt,
                        std::string user_prompt,
                        std::optional<runtime::CancellationToken> token) -> boost::asio::awaitable<TextResult> {
    co_return co_await summary_engine::client::generate_with_builtin(std::move(dir), std::move(model),
                                                                     std::move(system_prompt),
                                                                     std::move(user_prompt), std::move(token), options);
  };
  backends.chat_completion = [cloud = std::move(cloud)](
                                std::string model, std::string api_key, std::string body,
                                std::optional<runtime::CancellationToken> token) -> boost::asio::awaitable<TextResult> {
    co_return co_await nearai::chat_completion(std::move(body), std::move(model), std::move(api_key), std::move(token),
                                               cloud);
  };
  return backends;
}

boost::asio::awaitable<TextResult> await_or_cancel(boost::asio::awaitable<TextResult> operation,
                                                   std::optional<runtime::CancellationToken> token) {
  if (!token) co_return co_await std::move(operation);
  // An awaitable does not start until it is awaited, so with a token already cancelled the
  // operation is dropped without having run.
  if (token->is_cancelled()) co_return std::unexpected(std::string(kSummaryCancelled));
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator finishes with the first side that succeeds and cancels the other. Index 0 holds
  // the operation's result and index 1 means the token fired.
  auto raced = co_await (std::move(operation) || token->cancelled());
  // Cancellation wins a tie.
  if (token->is_cancelled() || raced.index() == 1) co_return std::unexpected(std::string(kSummaryCancelled));
  co_return std::move(std::get<0>(raced));
}

// The provider is ignored, as the body has the same shape for all: the model name, then a messages
// array with the system prompt before the user prompt.
nlohmann::ordered_json build_openai_compat_chat_body(LLMProvider, std::string_view model_name,
                                                     std::string_view system_prompt, std::string_view user_prompt) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model_name;
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", system_prompt}});
  messages.push_back({{"role", "user"}, {"content", user_prompt}});
  body["messages"] = std::move(messages);
  return body;
}

boost::asio::awaitable<std::expected<LlmCompletion, std::string>> generate_summary(GenerateRequest request,
                                                                                  const LlmBackends& backends) {
  using Result = std::expected<LlmCompletion, std::string>;
  // Both prompts are moved into wiping holders before the first check, so a refused or cancelled
  // request also has them cleared.
  Wiped system_prompt{std::move(request.system_prompt)};
  Wiped user_prompt{std::move(request.user_prompt)};
  if (request.provider != LLMProvider::BuiltInAI && request.provider != LLMProvider::NearAI) {
    co_return Result(std::unexpect, kExternalDisabled);
  }
  // Stops a cancelled request before a back end is called or the prompts are encoded.
  if (request.token && request.token->is_cancelled()) co_return Result(std::unexpect, kSummaryCancelled);
  if (request.provider == LLMProvider::BuiltInAI) {
    // The built-in model is the one path that needs the data folder, so its absence is an error
    // here and is ignored for the cloud.
    if (!request.app_data_dir) co_return Result(std::unexpect, kAppDataDirRequired);
    auto text = co_await backends.builtin(std::move(*request.app_data_dir), request.model_name, system_prompt.text,
                                          user_prompt.text, request.token);
    if (!text) co_return Result(std::unexpect, std::move(text.error()));
    co_return LlmCompletion{std::move(*text), false};
  }
  // The encoded body is what is sent and signature-checked, byte for byte.
  auto chat = ChatRequest::from_prompts(request.model_name, system_prompt.text, user_prompt.text);
  Wiped body{chat.encode()};
  // Encoding leaves the prompts in the chat object too. That copy is no longer needed once the
  // body exists, so it is cleared before the network wait and not at the end of the call.
  for (auto& message : chat.messages) confidential::wipe_string(message.content);
  // The serialiser escapes the prompts through a scratch array on the stack.
  confidential_security::scrub_stack();
  common::log::info(kLlmTarget, "🐞 LLM Request to {}: model={}", provider_name(request.provider), request.model_name);
  auto answer = co_await await_or_cancel(
      backends.chat_completion(request.model_name, request.api_key, body.text, request.token), request.token);
  // The back end was given its own copy of the key. This one is wiped before the answer is
  // examined, so a failed exchange clears it as well.
  confidential::wipe_string(request.api_key);
  if (!answer) co_return Result(std::unexpect, std::move(answer.error()));
  Wiped response{std::move(*answer)};
  // The raw response stays in its wiping holder while it is parsed, and a parse failure leaves
  // through the same cleanup.
  auto parsed = ChatResponse::parse(response.text);
  if (!parsed) co_return Result(std::unexpect, "Failed to parse LLM response: " + parsed.error());
  common::log::info(kLlmTarget, "🐞 LLM Response received from {}", provider_name(request.provider));
  co_return parsed->completion();
}

}  // namespace app_lib::summary::llm_client
