#pragma once
// An HTTP(S) client over libcurl's multi interface, driven by Asio: a fetch
// holds no thread while it waits, and cancelling the awaiting coroutine ends
// the transfer at once and closes its connection.
//
//   http::Request request{.method = "POST", .url = url, .body = text};
//   request.headers.push_back({"Content-Type", "application/json"});
//   auto response = co_await http::fetch(std::move(request));
//
// One fresh connection per fetch, closed when it ends. The I/O waits run on
// the awaiting coroutine's executor, which must not run two of its handlers
// at once (a task of the runtime runs on a strand of its own). perform() is
// the same transfer for code outside any coroutine: it drives a private
// io_context on the calling thread until the transfer ends.
//
// Only http and https are spoken: an address of another scheme (or none) is
// refused before anything is sent, and no redirect ever leads from an https
// address to anything but https. A followed redirect to another origin
// (scheme, host or port) never carries a credential header along: the
// request goes on there without them. Every request has a time limit unless the caller sets it to
// zero on purpose; proxies from the environment apply unless `direct` is
// set. A failure after the final header block arrived is not an Error: the
// Response comes back with `body_error` set, so callers can tell "no answer"
// from "an answer whose body could not be read".
#include <boost/asio/awaitable.hpp>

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

// Headers that stay with the origin a request was made for: Authorization,
// Proxy-Authorization, Cookie, and any whose name speaks of a key, token,
// secret, password or session (x-api-key, api-key, x-auth-token, ...).
bool is_credential_header(std::string_view name);

enum class ErrorKind {
  invalid_request,  // refused before anything was sent (bad method or header)
  transport,        // no usable response: connection, TLS, protocol, redirects
  timeout,          // a time limit ran out
  cancelled,        // the awaiting coroutine was cancelled, or `cancelled` answered true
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
  // When following from an http address: only to https targets. From an
  // https address a redirect never leads anywhere but https. A redirect to
  // another origin drops the credential headers (is_credential_header).
  bool https_only_redirects = true;

  // Ignore proxy settings of the environment (for loopback services).
  bool direct = false;
  // Trust anchors for https instead of the system's (PEM file).
  std::optional<std::string> ca_file{};
  std::string user_agent{};  // empty: no User-Agent header

  // Bodies collected into Response::body stop here (body_error too_large);
  // a declared Content-Length above it stops the transfer before the body.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;

  // Polled during the transfer (every few tens of milliseconds), for callers
  // whose cancellation is a flag rather than the coroutine's own.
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

// A host name answered without asking DNS: `host` on `port` connects to
// `address` (a numeric IPv4 or IPv6 address). TLS still checks the
// certificate against `host`.
struct HostAddress {
  std::string host;
  int port = 443;
  std::string address;
};

// What a client fixes for all its requests. Production code uses the
// defaults; tests point certificate host names at loopback and trust their
// own root here.
struct ClientOptions {
  std::vector<HostAddress> resolve{};
  // Trust anchors (PEM file) for requests that name no `ca_file` themselves.
  std::optional<std::string> ca_file{};
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // The request is copied into the operation; its callbacks run on the
  // awaiting coroutine's executor. Cancelling the coroutine (its
  // cancellation slot, an `||` race, an aborted task) ends the transfer at
  // once, closes the connection and yields ErrorKind::cancelled.
  boost::asio::awaitable<std::expected<Response, Error>> fetch(Request request) const;

  // The same transfer, blocking the calling thread; never call it on the
  // runtime's own threads.
  std::expected<Response, Error> perform(const Request& request) const;

  const ClientOptions& options() const noexcept { return options_; }

 private:
  ClientOptions options_;
};

// Through a default Client.
boost::asio::awaitable<std::expected<Response, Error>> fetch(Request request);
std::expected<Response, Error> perform(const Request& request);

}  // namespace app_lib::common::http
