#pragma once
// The only way a prompt leaves the device for the private cloud: the
// model's enclave is attested on a new connection, the chat request goes
// over that same connection, and the answer is handed back only once the
// enclave's signature over the exact request and response bytes verifies.
// Nothing of the request, and no API key, is sent before the attestation
// has passed.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.h"
#include "summary/nearai/attest.h"

namespace app_lib::summary::nearai {

inline constexpr std::string_view kNothingSent = "NEAR AI TEE verification failed, nothing was sent: ";
inline constexpr std::string_view kKeyNotAccepted = "NEAR AI did not accept the API key";
inline constexpr std::size_t kSignatureAttempts = 5;

// Keeps ASCII letters, digits and "-._~"; every other byte is "%XX".
std::string percent_encode(std::string_view text);

// The response body exactly as received, or an error text. When `token`
// fires the exchange is abandoned wherever it stands (its connection is
// closed) and the answer is "Summary generation was cancelled".
boost::asio::awaitable<std::expected<std::string, std::string>> chat_completion(
    std::string body, std::string model, std::string api_key,
    std::optional<runtime::CancellationToken> token = std::nullopt, NearAiConfig config = {});

}  // namespace app_lib::summary::nearai
