#pragma once
// The front end's settings commands over the open notebook: the notes
// provider and model, the speech provider and model, each provider's API
// key and the custom OpenAI-compatible server record. Saves answer
// {"status": "success", "message": ...}; key reads answer the key or "".
// Logs under app_lib::api::api; keys never reach the log. `auth_token` is
// accepted and never used.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/meetings.h"
#include "database/app_state.h"

namespace app_lib::api {

inline constexpr std::string_view kOnlyLocalOrEnclave =
    "This build only uses a local notes model or a verified private cloud enclave. Other model servers are disabled.";

// Checks the record (endpoint and model required, endpoint starting with
// http:// or https://, temperature in [0, 2], topP in [0, 1], maxTokens at
// least 1), then stores it with endpoint and model trimmed and a blank key
// as none. An existing settings row keeps its provider and model.
boost::asio::awaitable<JsonResult> api_save_custom_openai_config(std::shared_ptr<database::AppState> state,
                                                                std::string endpoint,
                                                                std::optional<std::string> api_key,
                                                                std::string model,
                                                                std::optional<std::int32_t> max_tokens,
                                                                std::optional<float> temperature,
                                                                std::optional<float> top_p);

// The stored key of a speech provider, or "". Error: the storage text (an
// unlisted provider: "...Invalid provider: <provider>").
boost::asio::awaitable<JsonResult> api_get_transcript_api_key(std::shared_ptr<database::AppState> state,
                                                             std::string provider,
                                                             std::optional<std::string> auth_token);

// Stores provider and model as given, then a non-empty key in the
// provider's column. The two writes are separate: when the key cannot be
// stored (an unlisted provider) the provider and model stay.
boost::asio::awaitable<JsonResult> api_save_transcript_config(std::shared_ptr<database::AppState> state,
                                                             std::string provider, std::string model,
                                                             std::optional<std::string> api_key,
                                                             std::optional<std::string> auth_token);

// The stored key of a notes provider, or "" ("builtin-ai" reads nothing;
// "custom-openai" answers the custom server record's key).
boost::asio::awaitable<JsonResult> api_get_api_key(std::shared_ptr<database::AppState> state, std::string provider,
                                                  std::optional<std::string> auth_token);

// Only "builtin-ai" and "nearai" are accepted (else kOnlyLocalOrEnclave,
// nothing stored). Stores provider, model, whisperModel and the local model
// server address (absent clears it); `api_key` is never stored.
boost::asio::awaitable<JsonResult> api_save_model_config(std::shared_ptr<database::AppState> state,
                                                        std::string provider, std::string model,
                                                        std::string whisper_model, std::optional<std::string> api_key,
                                                        std::optional<std::string> ollama_endpoint,
                                                        std::optional<std::string> auth_token);

// {provider, model, whisperModel, apiKey|null, ollamaEndpoint|null}, or
// null without a settings row. "nearai" answers apiKey null.
boost::asio::awaitable<JsonResult> api_get_model_config(std::shared_ptr<database::AppState> state,
                                                       std::optional<std::string> auth_token);

}  // namespace app_lib::api
