/*
 * Reads the stored speech and custom server settings and tries out a custom server with one small
 * chat request. The two reads run repository calls on the database pool, tell a storage error from
 * a missing row, and turn the latter into defaults or null. The connection test touches no
 * storage: it builds a request from its arguments, decides whether the key may travel to that URL,
 * sends it, and then sorts the outcome into a transport, status, JSON or shape failure before
 * reporting success. The custom_server helpers hold the decisions of that test which need no
 * network.
 */
#include "api/speech_settings.h"

#include <ada.h>

#include <cstddef>
#include <format>
#include <span>
#include <utility>

#include "common/address_text.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/log.h"
#include "database/manager.h"
#include "database/repositories/json_forms.h"
#include "database/repositories/setting.h"
#include "database/repositories/unicode_text.h"

namespace app_lib::api {
namespace {

namespace log = common::log;
namespace http = common::http;
using database::Connection;
using database::repositories::SettingsRepository;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "app_lib::api::api";

constexpr std::string_view kTimedOut = "Connection timed out. Please check the endpoint URL.";
constexpr std::string_view kCouldNotConnect =
    "Could not connect to endpoint. Please verify the URL is correct and the server is running.";
constexpr std::string_view kNotOpenAICompatible =
    "Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' array or "
    "'message.content' / 'message.reasoning_content' field.";
// Returned before anything is sent, so the user can tell this refusal from a server that rejected
// the key.
constexpr std::string_view kKeyNeedsTls =
    "An API key is only sent over https://, or over http:// to this computer (localhost). Use an https:// endpoint "
    "or leave the key empty.";

// Server replies stay out of the log; their size is enough to tell an
// empty reply from a page.
std::string withheld(std::string_view reply) { return std::format("[reply withheld, {} bytes]", reply.size()); }

// libcurl's own wording (libcurl 8) for a connection that was never
// established: refused or unreachable, a name that does not resolve, a TLS
// handshake that failed or was not trusted. Everything else is a failure of
// the exchange itself.
bool never_connected(std::string_view message) {
  // Matched as prefixes because libcurl appends details such as host, port and elapsed time.
  // "Failed to connect to localhost port 1234 after 0 ms" matches, while a connection dropped in
  // the middle of a reply does not and keeps its own text. A libcurl that words these messages
  // differently needs new entries here.
  constexpr std::string_view kPrefixes[] = {
      "Failed to connect to ", "Couldn't connect to server", "Could not resolve host", "Could not resolve proxy",
      "Couldn't resolve host", "Couldn't resolve proxy",     "Could not connect to",   "SSL connect error",
      "TLS connect error",     "OpenSSL SSL_connect",        "SSL certificate problem", "SSL peer certificate",
      "SSL: no alternative certificate subject name matches",
  };
  for (const std::string_view prefix : kPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// Judges the parsed host, never the raw text, since the parser has already sorted addresses from
// names and normalised them.
bool is_loopback_host(const ada::url_aggregator& url) {
  const std::string_view host = url.get_hostname();
  // The host type has to be checked before the prefix: "127.0.0.1.example.com" also starts with
  // "127." but is a name, so it reaches the default branch and is refused. IPv6 hosts keep their
  // brackets in the parsed form.
  switch (url.host_type) {
    case ada::url_host_type::IPV4:
      return host.starts_with("127.");
    case ada::url_host_type::IPV6:
      return host == "[::1]";
    default:
      return host == "localhost";
  }
}

}  // namespace

Json to_ordered_json(const TranscriptConfig& config) {
  Json out = Json::object();
  out["provider"] = config.provider;
  out["model"] = config.model;
  // A missing key becomes null and an empty one stays "", so the front end can tell the two apart.
  out["apiKey"] = config.apiKey ? Json(*config.apiKey) : Json(nullptr);
  return out;
}

boost::asio::awaitable<std::expected<TranscriptConfig, std::string>> api_get_transcript_config(
    std::shared_ptr<database::AppState> state, std::optional<std::string>) {
  log::info(kTarget, "api_get_transcript_config called (native)");
  auto pool = state->db_manager.pool();
  // The result has two layers: the outer one holds a storage error, the inner one is empty when
  // there is no row. Both must be checked before the row is dereferenced.
  auto row = co_await pool->run([](Connection& db) { return SettingsRepository::get_transcript_config(db); });
  if (!row) {
    log::error(kTarget, "Failed to get transcript config: {}", row.error());
    co_return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    log::info(kTarget, "No transcript config found, returning default.");
    co_return TranscriptConfig{std::string(kDefaultSpeechProvider), std::string(kDefaultSpeechModel), std::nullopt};
  }
  TranscriptConfig config{std::move((*row)->provider), std::move((*row)->model), std::nullopt};
  log::info(kTarget, "Found transcript config: provider={}, model={}", config.provider, config.model);
  // The key lookup depends on the provider just read, hence a second run on the pool. Capturing
  // config by reference works because this coroutine stays suspended, with config alive in its
  // frame, until the lambda has finished.
  auto key = co_await pool->run(
      [&](Connection& db) { return SettingsRepository::get_transcript_api_key(db, config.provider); });
  // A failed key lookup fails the whole read, even though provider and model are already known;
  // callers never get a config whose key was silently dropped.
  if (!key) {
    log::error(kTarget, "Failed to get transcript API key for provider {}: {}", config.provider, key.error());
    co_return std::unexpected(std::move(key.error()));
  }
  config.apiKey = std::move(*key);
  log::info(kTarget, "Successfully retrieved transcript config and API key.");
  co_return config;
}

boost::asio::awaitable<JsonResult> api_get_custom_openai_config(std::shared_ptr<database::AppState> state) {
  log::info(kTarget, "api_get_custom_openai_config called");
  auto config = co_await state->db_manager.pool()->run(
      [](Connection& db) { return SettingsRepository::get_custom_openai_config(db); });
  if (!config) {
    log::error(kTarget, "❌ Failed to get custom OpenAI config: {}", config.error());
    co_return std::unexpected("Failed to get custom OpenAI configuration: " + config.error());
  }
  if (!*config) {
    log::info(kTarget, "No custom OpenAI config found");
    // Having no record is an ordinary answer, null, and not an error.
    co_return nullptr;
  }
  log::info(kTarget, "✅ Found custom OpenAI config: endpoint='{}', model='{}'",
            common::address_for_log((*config)->endpoint), (*config)->model);
  // Qualified because this namespace has its own to_ordered_json, for TranscriptConfig.
  co_return database::repositories::to_ordered_json(**config);
}

namespace custom_server {

std::string completions_url(std::string_view endpoint) {
  const auto end = endpoint.find_last_not_of('/');
  endpoint = end == std::string_view::npos ? std::string_view() : endpoint.substr(0, end + 1);
  return std::string(endpoint) + "/chat/completions";
}

std::string request_body(std::string_view model) {
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = "Hi";
  // The ordered JSON type writes members in insertion order, so the order of these assignments is
  // the order in the text:
  // {"model":"m","messages":[{"role":"user","content":"Hi"}],"max_tokens":5} for model "m".
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({message});
  body["max_tokens"] = 5;
  return common::dump_compact(body);
}

std::optional<std::string> key_safe_url(std::string_view url) {
  // Whatever host an https URL names, the key travels encrypted; a URL the
  // client cannot use fails there with its own text.
  if (url.starts_with("https://")) return std::string(url);
  auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed || parsed->get_protocol() != "http:" || !is_loopback_host(*parsed)) return std::nullopt;
  return std::string(parsed->get_href());
}

// Each step guards the next one: calling front() on an empty array is undefined, and choices may
// hold anything a server cares to send. Only the first choice is looked at. A null "content" still
// passes, because only the member's presence counts.
bool looks_like_chat_completion(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return false;
  const Json& first = choices->front();
  if (!first.is_object()) return false;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return false;
  return message->contains("content") || message->contains("reasoning_content");
}

}  // namespace custom_server

boost::asio::awaitable<JsonResult> api_test_custom_openai_connection(std::string endpoint,
                                                                    std::optional<std::string> api_key,
                                                                    std::string model,
                                                                    ConnectionTestOptions options) {
  log::info(kTarget, "api_test_custom_openai_connection called: endpoint='{}', model='{}'",
            common::address_for_log(endpoint), model);
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    co_return std::unexpected(std::string("Endpoint must start with http:// or https://"));
  }
  http::Request request;
  request.method = "POST";
  request.url = custom_server::completions_url(endpoint);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = custom_server::request_body(model);
  request.timeout = options.time_limit;
  request.max_body_bytes = options.max_reply_bytes;
  request.ca_file = options.ca_file;

  // A key of nothing but white space counts as no key. The test then goes out without an
  // Authorization header, and a plain http server on another machine can be tried.
  const bool send_key = api_key && !database::repositories::text::trim(*api_key).empty();
  if (send_key) {
    // A key in clear text may only travel inside this computer.
    auto safe = custom_server::key_safe_url(request.url);
    if (!safe) {
      log::warn(kTarget, "⚠️ Custom OpenAI connection test refused: an API key over plain http to a remote host");
      co_return std::unexpected(std::string(kKeyNeedsTls));
    }
    request.url = std::move(*safe);
    // Nor through a proxy the environment names.
    if (request.url.starts_with("http:")) request.direct = true;
    request.headers.push_back({"Authorization", "Bearer " + *api_key});
  }

  auto response = co_await http::fetch(std::move(request));
  if (!response) {
    const http::Error& error = response.error();
    log::error(kTarget, "❌ Custom OpenAI connection test failed: {}", error.message);
    // Timeouts are told apart by kind before the wording is looked at, so the prefix list only has
    // to cover transport errors.
    if (error.kind == http::ErrorKind::timeout) co_return std::unexpected(std::string(kTimedOut));
    if (error.kind == http::ErrorKind::transport && never_connected(error.message)) {
      co_return std::unexpected(std::string(kCouldNotConnect));
    }
    co_return std::unexpected("Connection failed: " + error.message);
  }
  const http::Response& reply = *response;
  // A body cut short, over the cap or not UTF-8 counts as no body.
  std::string_view body = reply.body;
  if (reply.body_error || !database::is_valid_utf8(std::as_bytes(std::span(body.data(), body.size())))) body = {};

  // The status is judged before the body, so an error page in HTML is reported with its status and
  // not as invalid JSON. When the body was discarded above, the text simply ends after the colon.
  if (reply.status < 200 || reply.status > 299) {
    const std::string status = http::status_text(reply.status);
    log::warn(kTarget, "⚠️ Custom OpenAI connection test failed with status {}: {}", status, withheld(body));
    co_return std::unexpected("Connection failed with status " + status + ": " + std::string(body));
  }
  // Any status from 200 to 299 gets here. An empty or discarded body is not valid JSON, so it
  // fails at this step.
  auto parsed = common::parse_strict(body);
  if (!parsed) {
    log::warn(kTarget, "⚠️ Endpoint returned 200 but response is not valid JSON: {}", parsed.error());
    co_return std::unexpected("Endpoint is reachable but returned invalid JSON: " + parsed.error() +
                              ". Response: " + std::string(body));
  }
  if (!custom_server::looks_like_chat_completion(*parsed)) {
    log::warn(kTarget, "⚠️ Endpoint returned 200 but response doesn't match OpenAI format: {}", withheld(body));
    co_return std::unexpected(std::string(kNotOpenAICompatible));
  }
  log::info(kTarget, "✅ Custom OpenAI connection test successful - response validated");
  Json out = Json::object();
  out["status"] = "success";
  out["message"] = "Connection successful and response validated";
  out["http_status"] = reply.status;
  co_return out;
}

}  // namespace app_lib::api
