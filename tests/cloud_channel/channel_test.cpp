// The attested channel against loopback TLS servers: the pinned key hash,
// the trust store that holds only its own anchors, the host-name check, the
// exact response limit, closed and cancelled connections, and the request
// as it goes over the wire.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <format>
#include <fstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/pem.h>

#include "cloud_channel/run_async.h"
#include "common/codecs.h"
#include "summary/nearai/channel.h"
#include "summary/nearai/web_roots.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"
#include "support/tls_exchange_server.h"

namespace app_lib::summary::nearai::channel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::ScriptedServer;
using test_support::TestAuthority;
using test_support::TlsExchangeServer;

constexpr std::string_view kHost = "tee.test";

// Every channel's socket is bound to this context, which outlives them all.
boost::asio::io_context& io() {
  static boost::asio::io_context context;
  return context;
}

std::string der_of(const std::string& pem) { return test_support::certificate_der(pem); }

ChannelOptions options_for(int port, const TestAuthority* authority) {
  ChannelOptions options;
  if (authority != nullptr) options.trust_anchors = {der_of(authority->root_pem())};
  options.connector = [port](std::string_view) { return Dial{"127.0.0.1", std::to_string(port)}; };
  return options;
}

std::expected<Channel, std::string> open(std::string host, ChannelOptions options) {
  return cloud_test::run_async(io(), Channel::open(std::move(host), std::move(options)));
}

std::expected<Reply, std::string> get(Channel& channel, std::string path, std::size_t limit = kResponseLimit) {
  return cloud_test::run_async(io(), 
      channel.send(Method::get, std::move(path), std::nullopt, std::nullopt, 60s, limit));
}

std::string hex(const KeyHash& hash) {
  std::string out;
  for (const auto byte : hash) out += std::format("{:02x}", byte);
  return out;
}

// The real openssl tool's answer for the certificate in `pem_file`.
std::string openssl_spki_sha256(const std::filesystem::path& pem_file) {
  const std::string command = std::format(
      "openssl x509 -pubkey -noout -in '{}' | openssl pkey -pubin -outform DER | sha256sum", pem_file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

class ChannelTest : public ::testing::Test {
 protected:
  fennelstow_test::TempDir dir_{"cloud-channel"};
  TestAuthority authority_;
};

TEST_F(ChannelTest, TheKeyHashIsThatOfTheServedLeafsPublicKey) {
  const auto leaf = authority_.leaf_for(std::string(kHost));
  ScriptedServer server(leaf);
  server.reply("/v1/ping", 200, "pong");
  auto channel = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(channel) << channel.error();

  const auto pem = dir_ / "leaf.pem";
  std::ofstream(pem) << leaf.cert_pem;
  const std::string expected = openssl_spki_sha256(pem);
  ASSERT_EQ(expected.size(), 64u) << "openssl tool failed";
  EXPECT_EQ(hex(channel->key_hash()), expected);

  const std::string der = der_of(leaf.cert_pem);
  auto direct = spki_sha256({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()});
  ASSERT_TRUE(direct);
  EXPECT_EQ(hex(*direct), expected);
  EXPECT_EQ(channel->host(), kHost);

  auto reply = get(*channel, "/v1/ping");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "pong");

  // Another opening makes another connection, with the hash of the key that
  // handshake presented.
  const auto rotated = authority_.leaf_for(std::string(kHost));
  ScriptedServer other(rotated);
  auto again = open(std::string(kHost), options_for(other.port(), &authority_));
  ASSERT_TRUE(again) << again.error();
  const auto rotated_pem = dir_ / "rotated.pem";
  std::ofstream(rotated_pem) << rotated.cert_pem;
  EXPECT_EQ(hex(again->key_hash()), openssl_spki_sha256(rotated_pem));
  EXPECT_NE(again->key_hash(), channel->key_hash());
}

TEST_F(ChannelTest, ABrokenCertificateIsRefusedByTheParser) {
  const std::string der = der_of(authority_.leaf_for("x.test").cert_pem);
  auto cut = spki_sha256({reinterpret_cast<const std::uint8_t*>(der.data()), der.size() - 1});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Could not parse the server certificate: ")) << cut.error();
}

TEST_F(ChannelTest, OnlyTheChannelsOwnAnchorsAreTrusted) {
  ScriptedServer server(authority_.leaf_for(std::string(kHost)));
  TestAuthority stranger("Another Test Root");
  auto untrusted = open(std::string(kHost), options_for(server.port(), &stranger));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Could not connect to tee.test: ")) << untrusted.error();
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos) << untrusted.error();

  // A certificate for another name, from the trusted root.
  ScriptedServer other(authority_.leaf_for("other.test"));
  auto wrong_name = open(std::string(kHost), options_for(other.port(), &authority_));
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().starts_with("Could not connect to tee.test: ")) << wrong_name.error();
}

TEST_F(ChannelTest, ARootTrustedByTheSystemButNotBuiltInIsRefused) {
  ASSERT_FALSE(builtin_web_roots().empty());
  ScriptedServer server(authority_.leaf_for(std::string(kHost)));
  const auto root = authority_.write_root(dir_ / "root.pem");
  // OpenSSL's default store for this process now holds the test root.
  ::setenv("SSL_CERT_FILE", root.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);

  // Control: an ordinary client using the system store accepts the server.
  {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    SSL_set1_host(stream.native_handle(), std::string(kHost).c_str());
    SSL_set_tlsext_host_name(stream.native_handle(), std::string(kHost).c_str());
    asio::ip::tcp::resolver resolver(io);
    asio::connect(stream.lowest_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    EXPECT_FALSE(error) << error.message();
  }

  // The channel with its built-in roots does not.
  auto channel = open(std::string(kHost), options_for(server.port(), nullptr));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(channel);
  EXPECT_TRUE(channel.error().starts_with("Could not connect to tee.test: ")) << channel.error();
}

TEST_F(ChannelTest, HostsMustBePlainNamesOrAddresses) {
  for (const std::string& bad : std::initializer_list<std::string>{"host:8443", "tee.test:443", "", "https://tee.test", "a..b", "-a.test", "a b.test",
                                "tee.test/x", std::string(64, 'a') + ".test"}) {
    auto channel = open(bad, options_for(1, &authority_));
    ASSERT_FALSE(channel) << bad;
    EXPECT_EQ(channel.error(), std::format("Invalid host name: {}", bad));
  }
  for (const std::string& good : std::initializer_list<std::string>{"tee.test", "tee-1.completions.near.ai", "127.0.0.1", "::1", "localhost"}) {
    EXPECT_TRUE(valid_host(good)) << good;
  }
}

TEST_F(ChannelTest, AHandshakeThatNeverEndsTimesOut) {
  test_support::SilentServer silent;
  const int port = std::stoi(silent.base().substr(silent.base().rfind(':') + 1));
  ChannelOptions options = options_for(port, &authority_);
  options.connect_timeout = 200ms;
  auto channel = open(std::string(kHost), std::move(options));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), "Timed out connecting to tee.test");

  test_support::RefusingPort refusing;
  const int closed_port = std::stoi(refusing.base().substr(refusing.base().rfind(':') + 1));
  auto refused = open(std::string(kHost), options_for(closed_port, &authority_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not connect to tee.test: ")) << refused.error();
}

TEST_F(ChannelTest, BodiesUpToTheLimitPassAndOneByteMoreFails) {
  ScriptedServer server(authority_.leaf_for(std::string(kHost)));
  server.reply("/exact", 200, std::string(kResponseLimit, 'x'));
  server.reply("/over", 200, std::string(kResponseLimit + 1, 'x'));
  server.chunked("/over-chunked", {std::string(kResponseLimit / 2, 'y'), std::string(kResponseLimit / 2, 'y'), "y"});
  server.reply("/denied", 401, R"({"error":"no"})", "application/json");

  auto channel = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(channel) << channel.error();
  auto exact = get(*channel, "/exact");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body.size(), kResponseLimit);
  auto over = get(*channel, "/over");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("Could not read response from tee.test: ")) << over.error();
  // That connection is finished; the next request is refused before sending.
  auto after = get(*channel, "/exact");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().starts_with("Connection to tee.test closed: ")) << after.error();
  EXPECT_EQ(server.request_count(), 2u);

  // Any status is a successful send.
  auto denied_channel = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(denied_channel);
  auto denied = get(*denied_channel, "/denied");
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, R"({"error":"no"})");

  auto fresh = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(fresh);
  auto chunked = get(*fresh, "/over-chunked");
  ASSERT_FALSE(chunked);
  EXPECT_TRUE(chunked.error().starts_with("Could not read response from tee.test: ")) << chunked.error();
}

TEST_F(ChannelTest, RequestsCarryExactlyTheirHeadersInOrder) {
  TlsExchangeServer server(authority_.leaf_for(std::string(kHost)),
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
  auto channel = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(channel) << channel.error();
  auto posted = cloud_test::run_async(io(), channel->send(Method::post, "/v1/chat/completions?x=1", "sk-123",
                                                    std::string(R"({"a":1})"), 900s, kResponseLimit));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->body, "{}");
  auto fetched = get(*channel, "/v1/signature/abc");
  ASSERT_TRUE(fetched) << fetched.error();

  // A key that would break the header block is refused before anything is sent.
  auto broken = cloud_test::run_async(io(), 
      channel->send(Method::get, "/v1/x", "sk-1\r\nX-Evil: 1", std::nullopt, 60s, kResponseLimit));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Could not build request: ")) << broken.error();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: tee.test\r\nAccept: application/json\r\n"
            "Authorization: Bearer sk-123\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(requests[1], "GET /v1/signature/abc HTTP/1.1\r\nHost: tee.test\r\nAccept: application/json\r\n\r\n");

  // The failed build did not spoil the connection.
  auto later = get(*channel, "/v1/y");
  ASSERT_TRUE(later) << later.error();

  // The handshake named the host and offered exactly HTTP/1.1.
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"tee.test"});
  EXPECT_EQ(server.alpn_offers(), std::vector<std::string>{std::string("\x08http/1.1")});
}

TEST_F(ChannelTest, ServersBelowTls12AreRefused) {
  TlsExchangeServer server(authority_.leaf_for(std::string(kHost)), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                           {.max_version = TLS1_1_VERSION});
  auto channel = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_FALSE(channel);
  EXPECT_TRUE(channel.error().starts_with("Could not connect to tee.test: ")) << channel.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChannelTest, AConnectionClosedWhileIdleIsReportedBeforeSending) {
  TlsExchangeServer server(authority_.leaf_for(std::string(kHost)), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                           {.close_after_reply = true});
  auto channel = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(channel) << channel.error();
  auto first = get(*channel, "/v1/attestation/report");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->body, "ok");
  ASSERT_TRUE(server.wait_for_closed(1));

  auto second = get(*channel, "/v1/chat/completions");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("Connection to tee.test closed: ")) << second.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChannelTest, DeadlinesAndCancellationCloseTheConnection) {
  ScriptedServer server(authority_.leaf_for(std::string(kHost)));
  server.stall("/slow");
  auto channel = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(channel) << channel.error();
  auto timed_out = cloud_test::run_async(io(), 
      channel->send(Method::get, "/slow", std::nullopt, std::nullopt, 100ms, kResponseLimit));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Request to tee.test timed out");
  EXPECT_TRUE(server.wait_for_closed(1));

  // The caller's own cancellation (an `||` race, as the note run's cancel
  // wrapper does) ends the exchange and closes the socket too.
  auto second = open(std::string(kHost), options_for(server.port(), &authority_));
  ASSERT_TRUE(second) << second.error();
  auto raced = cloud_test::run_async(io(), [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer cancel(co_await asio::this_coro::executor, 100ms);
    auto outcome = co_await (second->send(Method::get, "/slow", std::nullopt, std::nullopt, 900s, kResponseLimit) ||
                             cancel.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(raced);
  EXPECT_TRUE(server.wait_for_closed(2));
}

}  // namespace
}  // namespace app_lib::summary::nearai::channel
