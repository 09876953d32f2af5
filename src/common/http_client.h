#pragma once
// A small blocking HTTP(S) client over libcurl: one fresh connection per
// perform(), so run it off the async threads (runtime::spawn_blocking).
//
//   http::Request request{.method = "POST", .url = url, .body = text};
//   request.headers.push_back({"Content-Type", "application/json"});
//   auto response = http::perform(request);
//
// Only http and https are spoken. Every request has a time limit unless the
// caller sets it to zero on purpose; proxies from the environment apply
// unless `direct` is set. A failure after the final header block arrived is
// not an Error: the Response comes back with `body_error` set, so callers can
// tell "no answer" from "an answer whose body could not be read".
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::common::http {

inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;
inline constexpr std::string_view kStalledMessage = "no data received for";

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of a header; names compare ASCII case-insensitively.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

enum class ErrorKind {
  invalid_request,  // refused before anything was sent (bad method or header)
  transport,        // no usable response: connection, TLS, protocol, redirects
  timeout,          // a time limit ran out
  cancelled,        // `cancelled` answered true
  rejected,         // on_headers or on_body stopped the transfer
  too_large,        // the body went past max_body_bytes
};

// A transport or timeout failure, coarsely: the connection could not be
// made, or data stopped arriving in the middle of a response.
enum class Cause { other, connect, receive };

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string message;  // libcurl's own wording for transport failures
  Cause cause = Cause::other;
};

struct Request {
  std::string method = "GET";  // sent as given; HEAD asks for no body
  std::string url{};
  Headers headers{};  // names and values without CR, LF or NUL
  // Sent as is. Without a Content-Type header none is sent.
  std::optional<std::string> body{};

  // Connect through the last body byte; zero means no limit at all.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // Connection set-up alone; zero means the whole-request limit.
  std::chrono::milliseconds connect_timeout{0};
  // No body byte for this long (counted from the start, then from each
  // byte) ends the transfer as ErrorKind::timeout with a message starting
  // with kStalledMessage; zero means no such limit.
  std::chrono::milliseconds stall_limit{0};

  bool follow_redirects = false;
  long max_redirects = 10;
  // When following: only to https targets.
  bool https_only_redirects = true;

  // Ignore proxy settings of the environment (for loopback services).
  bool direct = false;
  // Trust anchors for https instead of the system's (PEM file).
  std::optional<std::string> ca_file{};
  std::string user_agent{};  // empty: no User-Agent header

  // Bodies collected into Response::body stop here (body_error too_large).
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;

  // Polled during the transfer (at least about once a second while idle).
  std::function<bool()> cancelled{};
  // Called once the final header block is in, before any body byte; an
  // error stops the transfer with ErrorKind::rejected and that text.
  std::function<std::expected<void, std::string>(int status, const Headers& headers)> on_headers{};
  // Receives the body piece by piece instead of Response::body (no size cap
  // then); false stops the transfer with ErrorKind::rejected.
  std::function<bool(std::string_view piece)> on_body{};
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;
  // Set when the transfer failed after the final headers: the body is
  // incomplete (timeout, reset, short body, too large).
  std::optional<Error> body_error;
  std::string url;  // the URL that answered, after redirects
};

std::expected<Response, Error> perform(const Request& request);

}  // namespace app_lib::common::http
