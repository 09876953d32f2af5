#pragma once
// The speech settings as the rest of the application reads them, and the
// custom OpenAI-compatible server: reading its stored record and testing a
// server with one minimal chat completion. Logs under app_lib::api::api;
// keys and server replies never reach the log.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/meetings.h"
#include "database/app_state.h"

namespace app_lib::api {

inline constexpr std::string_view kDefaultSpeechProvider = "parakeet";
inline constexpr std::string_view kDefaultSpeechModel = "parakeet-tdt-0.6b-v3-int8";

// Which speech provider and model to use, with the provider's key: none for
// "parakeet" and without a settings row, "" when its column is NULL.
struct TranscriptConfig {
  std::string provider;
  std::string model;
  std::optional<std::string> apiKey;
  bool operator==(const TranscriptConfig&) const = default;
};

// {provider, model, apiKey|null}
nlohmann::ordered_json to_ordered_json(const TranscriptConfig& config);

// The stored speech settings, or the defaults ("parakeet",
// kDefaultSpeechModel, no key) when there are none. Error: the storage
// text, e.g. "...Invalid provider: <id>" for a stored provider without a
// key column. Also read before a recording starts and when one stops.
boost::asio::awaitable<std::expected<TranscriptConfig, std::string>> api_get_transcript_config(
    std::shared_ptr<database::AppState> state, std::optional<std::string> auth_token = std::nullopt);

// The stored custom server record (key included) or null. Error: "Failed to
// get custom OpenAI configuration: <error>".
boost::asio::awaitable<JsonResult> api_get_custom_openai_config(std::shared_ptr<database::AppState> state);

struct ConnectionTestOptions {
  // Connect through the last byte of the reply.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  // A longer reply counts as no reply (it is only echoed in errors).
  std::size_t max_reply_bytes = 1u << 20;
  // Trust anchors for https instead of the system's (tests).
  std::optional<std::string> ca_file;
};

// POSTs {"model", "messages": [{"role": "user", "content": "Hi"}],
// "max_tokens": 5} to <endpoint without trailing "/">/chat/completions and
// checks that the reply looks like an OpenAI chat completion. Answers
// {status: "success", message, http_status}. A key goes out as a Bearer
// token only over https or to a loopback host over http; a key for any
// other http server is refused before anything is sent.
boost::asio::awaitable<JsonResult> api_test_custom_openai_connection(std::string endpoint,
                                                                    std::optional<std::string> api_key,
                                                                    std::string model,
                                                                    ConnectionTestOptions options = {});

// Pieces of the connection test, exposed for their tests.
namespace custom_server {
// Trailing "/" removed, "/chat/completions" appended.
std::string completions_url(std::string_view endpoint);
// The request body text, members in their fixed order.
std::string request_body(std::string_view model);
// Whether a key may be sent to this URL: https (unchanged), or http to
// "localhost", 127.0.0.0/8 or [::1] (in the URL parser's normalised form,
// so the host checked is the host contacted). None otherwise.
std::optional<std::string> key_safe_url(std::string_view url);
// Whether a parsed reply has choices[0].message with "content" or
// "reasoning_content" (present, whatever its value).
bool looks_like_chat_completion(const nlohmann::ordered_json& reply);
}  // namespace custom_server

}  // namespace app_lib::api
