/*
 * Runs one chat request and releases the reply only after its signature has been checked.
 * chat_completion optionally races the work against a cancellation token; exchange does the work
 * itself: attest, post, read the response id, poll for the signature, check it. The signature is
 * fetched over the channel that carried the request and is checked against the signing address
 * from that channel's attestation, so both must come from the same `attested` value. The request
 * text stays unchanged throughout, because the check needs the bytes that were sent.
 */
#include "summary/nearai/chat.h"

#include <format>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "confidential/redaction.h"
#include "summary/llm_client.h"
#include "summary/nearai/evidence/report.h"
#include "summary/nearai/evidence/signature.h"

namespace app_lib::summary::nearai {

namespace {

namespace asio = boost::asio;
using Result = std::expected<std::string, std::string>;

// Wipes the key and the prompt when the exchange ends, however it ends.
struct Wiped {
  std::string text;
  // Declaring the destructor removes the implicit move, so moving a Wiped would copy its text.
  // Keep these objects in place.
  ~Wiped() { confidential::wipe_string(text); }
};

// Parsing with exceptions off turns malformed JSON into a discarded value, so a bad body gives
// nullopt instead of a throw. {"id":"x1"} gives "x1", while {"id":7} and a top-level array give
// nullopt.
std::optional<std::string> response_id(std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

asio::awaitable<Result> exchange(std::string body, std::string model, std::string api_key, NearAiConfig config) {
  Wiped key{std::move(api_key)};
  Wiped sent{std::move(body)};
  StageProgress progress{ignore_progress, Stage::Connect};
  auto attested = co_await open_and_attest(model, progress, config);
  if (!attested) co_return Result(std::unexpect, std::string(kNothingSent) + attested.error());

  // The channel refuses a connection the server has closed before writing
  // a byte of the request, so a closed connection is found here, at the
  // latest; it gets one new, complete attestation.
  const std::string closed_prefix = std::format("Connection to {} closed: ", attested->channel.host());
  // send takes its strings by value, so the originals remain for a resend and for the signature
  // check.
  auto reply = co_await attested->channel.send(channel::Method::post, "/v1/chat/completions", key.text, sent.text,
                                               config.chat_timeout, channel::kResponseLimit);
  // The match relies on the exact wording of the channel's error. "Connection to h closed: ..."
  // leads to one retry, while "Request to h timed out" does not, since that request may already
  // have reached the server.
  if (!reply && reply.error().starts_with(closed_prefix)) {
    common::log::info(kTarget, "NEAR AI connection closed during verification; verifying a new connection");
    { [[maybe_unused]] auto dropped = std::move(*attested); }
    // The old connection is gone by now, as the block above moved it into a local that has ended.
    // From here `attested` holds the new channel and its own signing address.
    attested = co_await open_and_attest(model, progress, config);
    if (!attested) co_return Result(std::unexpect, std::string(kNothingSent) + attested.error());
    reply = co_await attested->channel.send(channel::Method::post, "/v1/chat/completions", key.text, sent.text,
                                            config.chat_timeout, channel::kResponseLimit);
  }
  if (!reply) co_return Result(std::unexpect, std::move(reply.error()));
  const std::uint16_t status = reply->status;
  if (status == 401 || status == 402 || status == 403) {
    co_return Result(std::unexpect, std::format("{} (HTTP {})", kKeyNotAccepted, status));
  }
  if (status != 200) co_return Result(std::unexpect, std::format("The private cloud model returned HTTP {}", status));
  const auto id = response_id(reply->body);
  if (!id) co_return Result(std::unexpect, std::string("NEAR AI response has no id"));

  // The id comes from the server, so it is encoded to stay a single path segment: "a/b" becomes
  // "a%2Fb".
  const std::string path =
      std::format("/v1/signature/{}?model={}&signing_algo=ecdsa", percent_encode(*id), percent_encode(model));
  std::optional<channel::Reply> signature_reply;
  // A status other than 200 is retried after a wait, but a transport error ends the exchange at
  // once. The last attempt stores its answer whatever the status, so signature_reply is set after
  // the loop. Five attempts mean at most four waits.
  for (std::size_t attempt = 1; attempt <= kSignatureAttempts; ++attempt) {
    auto answer = co_await attested->channel.send(channel::Method::get, path, key.text, std::nullopt,
                                                  config.signature_timeout, channel::kResponseLimit);
    if (!answer) co_return Result(std::unexpect, std::move(answer.error()));
    if (answer->status == 200 || attempt == kSignatureAttempts) {
      signature_reply = std::move(*answer);
      break;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor, config.signature_retry_wait);
    co_await wait.async_wait(asio::use_awaitable);
  }
  if (signature_reply->status != 200) {
    co_return Result(std::unexpect,
                     std::format("NEAR AI did not provide a response signature (HTTP {})", signature_reply->status));
  }
  auto signature = evidence::read_chat_signature(signature_reply->body);
  if (!signature) co_return Result(std::unexpect, "Unexpected response signature: " + signature.error());
  if (auto checked = evidence::check_chat_signature(*signature, model, sent.text, reply->body, attested->signing_address);
      !checked) {
    co_return Result(std::unexpect, std::move(checked.error()));
  }
  co_return std::move(reply->body);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Without the unsigned conversion, bytes above 0x7F could be negative and index outside kHex.
    // The UTF-8 bytes C3 A9 become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

asio::awaitable<Result> chat_completion(std::string body, std::string model, std::string api_key,
                                        std::optional<runtime::CancellationToken> token, NearAiConfig config) {
  // An awaitable does not start until it is awaited, so a token that is already cancelled returns
  // below before any connection is opened.
  auto operation = exchange(std::move(body), std::move(model), std::move(api_key), std::move(config));
  if (!token) co_return co_await std::move(operation);
  if (token->is_cancelled()) co_return Result(std::unexpect, std::string(llm_client::kSummaryCancelled));
  using namespace asio::experimental::awaitable_operators;
  // The token winning cancels the exchange, whose channel then closes its
  // socket wherever it stood.
  auto raced = co_await (std::move(operation) || token->cancelled());
  // The variant follows operand order: index 0 holds the exchange's result, which may itself be an
  // error text, and index 1 means the token finished first.
  if (raced.index() == 1) co_return Result(std::unexpect, std::string(llm_client::kSummaryCancelled));
  co_return std::move(std::get<0>(raced));
}

}  // namespace app_lib::summary::nearai
