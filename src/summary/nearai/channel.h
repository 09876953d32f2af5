#pragma once
// The attested channel: one HTTP/1.1 connection over TLS to a private cloud
// TEE host, together with the SHA-256 of the SubjectPublicKeyInfo the host
// presented in that very handshake. The attestation compares that key hash
// with the one the enclave's report vouches for, and every later request
// goes over the same connection, so the attested key is the key that
// protects the request. A channel is never reconnected: once the server
// closes it, send fails and the owner opens a new one.
//
//   auto channel = co_await Channel::open("tee-1.completions.near.ai");
//   auto reply = co_await channel->send(Method::get, "/v1/attestation/report?nonce=..",
//                                       std::nullopt, std::nullopt, 60s, 4 << 20);
//
// Trust: only the web roots built into the program (or the anchors a test
// passes); the system's store and SSL_CERT_FILE are never consulted.
// Cancelling an open or a send closes the socket.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace app_lib::summary::nearai::channel {

using KeyHash = std::array<std::uint8_t, 32>;

// Where a host is dialled: a name or numeric address to resolve, and a port.
struct Dial {
  std::string address;
  std::string port;
};
// Release: the host itself on port 443. Tests map hosts to 127.0.0.1:port.
using Connector = std::function<Dial(std::string_view host)>;

inline constexpr std::chrono::milliseconds kConnectTimeout{20'000};
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{20};
// The largest response body any caller accepts.
inline constexpr std::size_t kResponseLimit = 4u << 20;

struct ChannelOptions {
  // DER certificates; empty: the built-in web roots.
  std::vector<std::string> trust_anchors{};
  Connector connector{};
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::seconds keepalive_idle = kKeepAliveIdle;
  std::chrono::seconds keepalive_interval = kKeepAliveInterval;
};

enum class Method { get, post };

struct Reply {
  std::uint16_t status = 0;  // any status is a successful send
  std::string body;
};

class Channel {
 public:
  // Errors: "Invalid host name: {host}", "TLS setup failed: {}",
  // "Timed out connecting to {host}", "Could not connect to {host}: {}",
  // "The server presented no certificate", "Could not parse the server
  // certificate: {}". (HTTP/1.1 over Beast needs no handshake of its own.)
  static boost::asio::awaitable<std::expected<Channel, std::string>> open(std::string host,
                                                                          ChannelOptions options = {});

  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  ~Channel();

  const std::string& host() const;
  const KeyHash& key_hash() const;

  // One request at a time. Errors: "Could not build request: {}",
  // "Request to {host} timed out", "Connection to {host} closed: {}",
  // "Request to {host} failed: {}", "Could not read response from {host}: {}".
  // A timeout or failure in the middle of an exchange closes the connection.
  boost::asio::awaitable<std::expected<Reply, std::string>> send(Method method, std::string path,
                                                                 std::optional<std::string> key,
                                                                 std::optional<std::string> body,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::size_t limit);

  struct State;

 private:
  explicit Channel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// SHA-256 over the DER bytes of the certificate's SubjectPublicKeyInfo,
// exactly as they stand in the certificate.
// Error: "Could not parse the server certificate: {}".
std::expected<KeyHash, std::string> spki_sha256(std::span<const std::uint8_t> certificate);

// Whether `host` is a DNS name or an IP address (no port, no scheme).
bool valid_host(std::string_view host);

}  // namespace app_lib::summary::nearai::channel
