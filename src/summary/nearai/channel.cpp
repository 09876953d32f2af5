/*
 * Opens a certificate-checked TLS connection to one host and runs HTTP/1.1 exchanges over it one
 * after another. Opening resolves, connects and handshakes under one deadline, then hashes the
 * server's public key, so the hash belongs to the very connection that later requests use. What
 * lasts between calls lives in State: the stream, bytes read but not yet parsed, and the reason
 * the connection is finished. An exchange that fails closes the socket, and later sends report the
 * recorded reason instead of reconnecting. A send must finish before the next begins, since they
 * share the stream and the buffer.
 */
#include "summary/nearai/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <format>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "summary/nearai/web_roots.h"

namespace app_lib::summary::nearai::channel {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Errors come back as values in a tuple instead of exceptions. The races below rely on this: the
// || operator takes the first operation that ends without throwing, so an I/O error counts as
// finished and is not waited past.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a readable idle connection is read to tell a late handshake
// message (a session ticket) from the server closing it.
constexpr std::chrono::milliseconds kIdleProbe{50};
constexpr std::uint32_t kHeaderLimit = 64u << 10;

// Takes the oldest queued error and drops the rest, so a later failure on this thread is not
// reported with a stale reason.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The copy supplies the terminating NUL that inet_pton needs and a string_view may lack. IPv6 is
// accepted without brackets.
bool ip_literal(std::string_view host) {
  const std::string text(host);
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Checks letters, digits and hyphens in labels of 1 to 63 characters. One trailing dot is allowed,
// so "a.b." passes while "a..b" fails on its empty label.
bool dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes size() so that an empty last label is still visited: "a.." loses one dot to
  // become "a.", and the pass with start = 2 finds the empty label and refuses it.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// One DER element: where its contents start and how long they are.
struct Element {
  // Bytes taken by the tag and the length field together.
  std::size_t header = 0;
  std::size_t length = 0;
  std::size_t total() const { return header + length; }
};

// Reads the tag and length at the front of der and requires the contents to fit in it. Lengths
// below 0x80 stand in one byte; otherwise the low seven bits count the length bytes that follow.
// 30 82 01 0a gives header 4 and length 266. The indefinite form (0x80) and more than four length
// bytes are refused.
std::optional<Element> der_element(std::span<const std::uint8_t> der, std::uint8_t tag) {
  if (der.size() < 2 || der[0] != tag) return std::nullopt;
  std::size_t length = der[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
    header += count;
  }
  // Written as a subtraction because header + length could wrap where size_t is narrow; header is
  // at most der.size() here, so this cannot go below zero.
  if (length > der.size() - header) return std::nullopt;
  return Element{header, length};
}

// The SubjectPublicKeyInfo element of a certificate, as it stands.
std::optional<std::span<const std::uint8_t>> spki_bytes(std::span<const std::uint8_t> der) {
  // Steps into Certificate, then into its first member, and skips fields until the key is next.
  // The result points into the caller's bytes, so it is valid just as long as they are.
  const auto certificate = der_element(der, 0x30);
  if (!certificate) return std::nullopt;
  auto rest = der.subspan(certificate->header, certificate->length);
  const auto tbs = der_element(rest, 0x30);
  if (!tbs) return std::nullopt;
  rest = rest.subspan(tbs->header, tbs->length);
  // The version field is left out of version 1 certificates, so its absence is no error.
  if (const auto version = der_element(rest, 0xa0)) rest = rest.subspan(version->total());
  // serialNumber, signature, issuer, validity, subject.
  constexpr std::uint8_t kSkipped[] = {0x02, 0x30, 0x30, 0x30, 0x30};
  for (const std::uint8_t tag : kSkipped) {
    const auto element = der_element(rest, tag);
    if (!element) return std::nullopt;
    rest = rest.subspan(element->total());
  }
  const auto spki = der_element(rest, 0x30);
  if (!spki) return std::nullopt;
  // Tag and length are included, because the hash is taken over the whole element and not just its
  // contents.
  return rest.first(spki->total());
}

// Closes the socket unless the exchange ended cleanly: a cancelled, timed
// out or failed exchange must not leave a half-read response behind.
struct CloseUnlessKept {
  // A destructor does the closing so that it also happens when the coroutine is destroyed while
  // suspended, where no code after the co_await would run.
  tcp::socket& socket;
  bool keep = false;
  ~CloseUnlessKept() {
    if (keep) return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// A CR or LF in the value would end the header line and begin another. Tabs and bytes from 0x80 up
// pass.
bool header_value_ok(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Spaces are refused because a space ends the target in the request line; control and non-ASCII
// bytes must arrive percent-encoded.
bool target_ok(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

}  // namespace

// Kept on the heap so that the stream, and references into it, stay in place when the Channel is
// moved.
struct Channel::State {
  // The stream is built from the member context, not from the moved-from argument, so context must
  // stay declared before stream.
  State(const asio::any_io_executor& executor, ssl::context context_in, std::string host_in)
      : host(std::move(host_in)), context(std::move(context_in)), stream(executor, context) {}

  std::string host;
  // All zero until open fills it in after the handshake.
  KeyHash key_hash{};
  ssl::context context;
  ssl::stream<tcp::socket> stream;
  // Reading a response head may take in bytes beyond it; they wait here for the next read, so the
  // buffer must outlive a single read call.
  boost::beast::flat_buffer buffer;
  // Why the connection can take no more requests, once it cannot.
  std::optional<std::string> closed;
};

bool valid_host(std::string_view host) { return ip_literal(host) || dns_name(host); }

// OpenSSL parses the certificate just to prove it well formed; the hash is then taken from the
// original bytes, not from a re-encoding.
std::expected<KeyHash, std::string> spki_sha256(std::span<const std::uint8_t> certificate) {
  const unsigned char* cursor = certificate.data();
  X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size()));
  if (parsed == nullptr) return std::unexpected(std::format("Could not parse the server certificate: {}", openssl_reason()));
  X509_free(parsed);
  // d2i_X509 moves cursor past what it parsed, so any difference from the end means extra bytes.
  if (cursor != certificate.data() + certificate.size()) {
    return std::unexpected(std::string("Could not parse the server certificate: trailing data after the certificate"));
  }
  const auto spki = spki_bytes(certificate);
  if (!spki) {
    return std::unexpected(std::string("Could not parse the server certificate: no SubjectPublicKeyInfo"));
  }
  KeyHash hash{};
  unsigned int size = 0;
  if (EVP_Digest(spki->data(), spki->size(), hash.data(), &size, EVP_sha256(), nullptr) != 1 || size != hash.size()) {
    return std::unexpected(std::format("Could not parse the server certificate: {}", openssl_reason()));
  }
  return hash;
}

Channel::Channel(std::unique_ptr<State> state) : state_(std::move(state)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() {
  // A moved-from channel has no state and nothing to close.
  if (!state_) return;
  boost::system::error_code ignored;
  state_->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  state_->stream.lowest_layer().close(ignored);
}

// Neither accessor may be called on a moved-from channel, as both dereference state_.
const std::string& Channel::host() const { return state_->host; }
const KeyHash& Channel::key_hash() const { return state_->key_hash; }

// Settings go on the context first, then the expected name on the TLS handle, then the handshake
// runs; a setting made after its step would not apply to this connection.
asio::awaitable<std::expected<Channel, std::string>> Channel::open(std::string host, ChannelOptions options) {
  using Result = std::expected<Channel, std::string>;
  if (!valid_host(host)) co_return Result(std::unexpect, std::format("Invalid host name: {}", host));
  const bool by_address = ip_literal(host);

  // The trust store holds the given anchors and nothing else: no default
  // verify paths, so neither the system store nor SSL_CERT_FILE/DIR count.
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  const auto setup_failed = [](std::string reason) {
    return Result(std::unexpect, std::format("TLS setup failed: {}", reason));
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) co_return setup_failed(openssl_reason());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const auto add_anchor = [&](std::span<const unsigned char> der) -> bool {
    const unsigned char* cursor = der.data();
    X509* anchor = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (anchor == nullptr) return false;
    // The store takes its own reference, so ours is released whether or not adding succeeded.
    const int added = X509_STORE_add_cert(store, anchor);
    X509_free(anchor);
    return added == 1;
  };
  // Given anchors replace the built-in roots; they are not added to them.
  if (options.trust_anchors.empty()) {
    for (const auto root : builtin_web_roots()) {
      if (!add_anchor(root)) co_return setup_failed(openssl_reason());
    }
  } else {
    for (const std::string& root : options.trust_anchors) {
      if (!add_anchor({reinterpret_cast<const unsigned char*>(root.data()), root.size()})) {
        co_return setup_failed(openssl_reason());
      }
    }
  }
  // Makes the handshake itself fail when the chain or the expected name does not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN's wire form puts a length byte before the name: 8, then the eight characters of http/1.1.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // Unlike the calls above, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) co_return setup_failed("ALPN could not be set");

  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_unique<State>(executor, std::move(context), host);
  SSL* ssl_handle = state->stream.native_handle();
  // An address is matched against the certificate's IP entries and no server name is sent, since
  // SNI carries DNS names and not addresses.
  if (by_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str()) != 1) {
      co_return setup_failed(openssl_reason());
    }
  } else {
    if (SSL_set1_host(ssl_handle, host.c_str()) != 1) co_return setup_failed(openssl_reason());
    if (SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) co_return setup_failed(openssl_reason());
  }

  // A connector changes just where the TCP connection goes. The certificate is still checked
  // against host, and the server name sent is still host.
  const Dial dial = options.connector ? options.connector(host) : Dial{host, "443"};
  auto connect = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(dial.address, dial.port, kTuple);
    if (resolve_error) co_return std::unexpected(resolve_error.message());
    if (endpoints.empty()) co_return std::unexpected(std::string("the name resolves to no address"));
    auto [connect_error, endpoint] = co_await asio::async_connect(state->stream.lowest_layer(), endpoints, kTuple);
    if (connect_error) co_return std::unexpected(connect_error.message());
    auto& socket = state->stream.lowest_layer();
    boost::system::error_code option_error;
    socket.set_option(asio::socket_base::keep_alive(true), option_error);
    if (option_error) co_return std::unexpected(option_error.message());
    // The kernel reads these two values as seconds, and the counts are passed on unconverted.
    const int idle = static_cast<int>(options.keepalive_idle.count());
    const int interval = static_cast<int>(options.keepalive_interval.count());
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
      co_return std::unexpected(std::string("TCP keep-alive could not be set"));
    }
    auto [handshake_error] = co_await state->stream.async_handshake(ssl::stream_base::client, kTuple);
    if (handshake_error) {
      // When the certificate was the cause, the verify result says why, which the handshake error
      // alone does not.
      const long verify = SSL_get_verify_result(ssl_handle);
      if (verify != X509_V_OK) {
        co_return std::unexpected(
            std::format("{}: {}", handshake_error.message(), X509_verify_cert_error_string(verify)));
      }
      co_return std::unexpected(handshake_error.message());
    }
    co_return std::expected<void, std::string>();
  };
  asio::steady_timer timer(executor, options.connect_timeout);
  // One deadline covers name lookup, connecting and handshake together. Index 1 means the timer
  // ended first, and the other side has then been cancelled.
  auto raced = co_await (connect() || timer.async_wait(kTuple));
  if (raced.index() == 1) co_return Result(std::unexpect, std::format("Timed out connecting to {}", host));
  if (auto& connected = std::get<0>(raced); !connected) {
    co_return Result(std::unexpect, std::format("Could not connect to {}: {}", host, connected.error()));
  }

  // A borrowed pointer that the TLS handle keeps owning, so it is not freed here.
  X509* leaf = SSL_get0_peer_certificate(ssl_handle);
  if (leaf == nullptr) co_return Result(std::unexpect, std::string("The server presented no certificate"));
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(leaf, &der);
  if (der_size <= 0) co_return Result(std::unexpect, std::format("Could not parse the server certificate: {}", openssl_reason()));
  auto hash = spki_sha256({der, static_cast<std::size_t>(der_size)});
  // The hash is a copy, so the DER buffer allocated by i2d_X509 can go before the result is
  // checked.
  OPENSSL_free(der);
  if (!hash) co_return Result(std::unexpect, std::move(hash.error()));
  state->key_hash = *hash;
  co_return Channel(std::move(state));
}

asio::awaitable<std::expected<Reply, std::string>> Channel::send(Method method, std::string path,
                                                                 std::optional<std::string> key,
                                                                 std::optional<std::string> body,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::size_t limit) {
  using Result = std::expected<Reply, std::string>;
  // References into State are held across every suspension below, so the channel must stay alive
  // until the send finishes.
  State& s = *state_;
  // Both argument checks come before the closing guard exists, so a refused request leaves the
  // connection usable.
  if (!target_ok(path)) co_return Result(std::unexpect, "Could not build request: invalid request target");
  if (key && !header_value_ok(*key)) {
    co_return Result(std::unexpect, "Could not build request: invalid character in the Authorization header value");
  }
  http::request<http::string_body> request(method == Method::post ? http::verb::post : http::verb::get, path, 11);
  request.set(http::field::host, s.host);
  request.set(http::field::accept, "application/json");
  if (key) request.set(http::field::authorization, std::format("Bearer {}", *key));
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*body);
  }
  // Derives Content-Length from the body, so it must follow the body assignment.
  request.prepare_payload();

  const auto executor = co_await asio::this_coro::executor;
  const auto now = std::chrono::steady_clock::now();
  // A deadline past the clock's end is no deadline; the comparison is made
  // in milliseconds so that a huge time-out cannot overflow it.
  const bool bounded =
      timeout <= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);

  auto& socket = s.stream.next_layer();
  CloseUnlessKept guard{socket};
  auto exchange = [&]() -> asio::awaitable<Result> {
    if (s.closed) co_return Result(std::unexpect, std::format("Connection to {} closed: {}", s.host, *s.closed));
    if (!socket.is_open()) co_return Result(std::unexpect, std::format("Connection to {} closed: the socket is closed", s.host));
    // A readable idle connection either carries a late handshake message or
    // has been closed by the server; read a little to tell which.
    pollfd probe{socket.native_handle(), POLLIN, 0};
    // A zero time-out makes poll return at once, so a quiet connection goes straight to writing.
    if (::poll(&probe, 1, 0) > 0) {
      char byte = 0;
      asio::steady_timer window(executor, kIdleProbe);
      // A session ticket yields no application data, so the read stays pending until the window
      // ends and the request goes ahead. A read that finishes means an error or an unrequested
      // byte; both retire the connection.
      auto idle = co_await (s.stream.async_read_some(asio::buffer(&byte, 1), kTuple) || window.async_wait(kTuple));
      if (idle.index() == 0) {
        const auto& [error, read] = std::get<0>(idle);
        s.closed = error ? error.message() : std::string("the server sent data while the connection was idle");
        co_return Result(std::unexpect, std::format("Connection to {} closed: {}", s.host, *s.closed));
      }
    }
    auto [write_error, written] = co_await http::async_write(s.stream, request, kTuple);
    if (write_error) co_return Result(std::unexpect, std::format("Request to {} failed: {}", s.host, write_error.message()));
    http::response_parser<http::string_body> parser;
    parser.body_limit(static_cast<std::uint64_t>(limit));
    // Beast's 8 KiB default would refuse heads that ordinary servers send.
    parser.header_limit(kHeaderLimit);
    // The head is read apart from the body so that the error can tell a request that got no usable
    // answer from a response that broke off.
    auto [head_error, head_read] = co_await http::async_read_header(s.stream, s.buffer, parser, kTuple);
    // A declared Content-Length above the limit already fails here, before any body is read; a
    // chunked body fails in the next read once it grows past the limit.
    if (head_error == http::error::body_limit) {
      co_return Result(std::unexpect, std::format("Could not read response from {}: {}", s.host, head_error.message()));
    }
    if (head_error) co_return Result(std::unexpect, std::format("Request to {} failed: {}", s.host, head_error.message()));
    auto [body_error, body_read] = co_await http::async_read(s.stream, s.buffer, parser, kTuple);
    if (body_error) {
      co_return Result(std::unexpect, std::format("Could not read response from {}: {}", s.host, body_error.message()));
    }
    // This reply is still delivered; the mark makes the guard close the socket and the next send
    // refuse.
    if (!parser.keep_alive()) s.closed = "the server ended the connection after its response";
    auto response = parser.release();
    // Any HTTP status counts as a successful exchange, so judging a 404 or 500 is left to the
    // caller.
    co_return Reply{static_cast<std::uint16_t>(response.result_int()), std::move(response.body())};
  };

  Result result;
  if (bounded) {
    asio::steady_timer deadline(executor, timeout);
    auto raced = co_await (exchange() || deadline.async_wait(kTuple));
    if (raced.index() == 1) {
      // The response may still be on its way, and a later request could take it for its own, so
      // the connection is given up.
      s.closed = "an earlier request timed out";
      co_return Result(std::unexpect, std::format("Request to {} timed out", s.host));
    }
    result = std::move(std::get<0>(raced));
  } else {
    result = co_await exchange();
  }
  // A more exact reason set during the exchange, such as one from the idle check, is kept.
  if (!result && !s.closed) s.closed = "an earlier request failed";
  guard.keep = result.has_value() && !s.closed;
  co_return result;
}

}  // namespace app_lib::summary::nearai::channel
