// Bounded fetches: exact body limits, declared and streamed; statuses; the
// text check; header fallbacks and percent-decoding; a stalled body at the
// deadline; https only, across redirects too.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/runtime.h"
#include "summary/nearai/remote.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::summary::nearai::remote {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedServer;
using test_support::TestAuthority;

constexpr std::string_view kHost = "pcs.test";
constexpr std::size_t kLimit = 64;

class BoundedFetch : public ::testing::Test {
 protected:
  BoundedFetch() : server(ca.leaf_for(std::string(kHost))) { ca.write_root(dir / "root.pem"); }

  Options options(std::chrono::milliseconds deadline = 20s) const {
    return Options{.deadline = deadline,
                   .client = {.resolve = {{.host = std::string(kHost), .port = server.port(), .address = "127.0.0.1"}},
                              .ca_file = (dir / "root.pem").string()}};
  }
  std::string url(std::string_view path) const { return server.url_for(kHost, path); }

  std::expected<Response, std::string> get_now(std::string url, Options opts) {
    auto client = http(std::move(opts));
    EXPECT_TRUE(client.has_value());
    return runtime.block_on(get(*client, std::move(url)));
  }
  std::expected<Response, std::string> get_now(std::string url) { return get_now(std::move(url), options()); }

  fennelstow_test::TempDir dir;
  TestAuthority ca;
  ScriptedServer server;
  runtime::Runtime runtime = runtime::Runtime::current_thread();
};

TEST_F(BoundedFetch, BodyLimitsAreExactWhetherDeclaredOrStreamed) {
  server.reply("/exact", 200, std::string(kLimit, 'a'));
  server.reply("/declared-over", 200, std::string(kLimit + 1, 'b'));
  server.chunked("/streamed-over", {std::string(kLimit / 2, 'c'), std::string(kLimit / 2 + 1, 'd')});
  server.chunked("/streamed-exact", {std::string(kLimit / 2, 'c'), std::string(kLimit / 2, 'd')});

  auto exact = get_now(url("/exact"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(body_within(std::move(*exact), kLimit).value(), std::string(kLimit, 'a'));

  for (const char* path : {"/declared-over", "/streamed-over"}) {
    auto response = get_now(url(path));
    ASSERT_TRUE(response) << response.error();
    auto body = body_within(std::move(*response), kLimit);
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), url(path) + " returned more data than expected");
  }
  auto streamed = get_now(url("/streamed-exact"));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(text_within(std::move(*streamed), kLimit)->size(), kLimit);
}

TEST_F(BoundedFetch, AResponseBeyondTheClientsCeilingIsMoreDataNotAReadFailure) {
  server.reply("/big", 200, std::string(4096, 'x'));
  auto opts = options();
  opts.body_ceiling = 1024;
  auto response = get_now(url("/big"), opts);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(body_within(std::move(*response), 1024).error(), url("/big") + " returned more data than expected");
}

TEST_F(BoundedFetch, OnlyTwoHundredsAreAnswersAndTheErrorNamesTheUrlAsPassed) {
  struct Case {
    int status;
    std::string expected_error;  // empty: accepted
  };
  const Case cases[] = {{200, ""}, {204, ""}, {299, ""}, {300, "300 Multiple Choices"}, {404, "404 Not Found"},
                        {503, "503 Service Unavailable"}};
  for (const Case& c : cases) {
    const std::string path = "/status-" + std::to_string(c.status);
    server.reply(path, c.status, c.status == 204 ? "" : "body");
    auto response = get_now(url(path));
    if (c.expected_error.empty()) {
      ASSERT_TRUE(response) << c.status << ": " << response.error();
      EXPECT_EQ(response->status, c.status);
      if (c.status == 204) {
        EXPECT_EQ(text_within(std::move(*response), kLimit).value(), "");
      }
    } else {
      ASSERT_FALSE(response) << c.status;
      EXPECT_EQ(response.error(), url(path) + " returned HTTP " + c.expected_error);
    }
  }
}

TEST_F(BoundedFetch, TextMustBeUtf8AndTheLabelIsTheUrlThatAnsweredAfterRedirects) {
  server.reply("/ff", 200, std::string("\xff", 1));
  server.redirect("/moved", 302, url("/ff"));
  auto response = get_now(url("/moved"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(text_within(std::move(*response), kLimit).error(), url("/ff") + " did not return text");
}

TEST_F(BoundedFetch, OnlyHttpsIsFetchedAndNoRedirectLeadsToPlainHttp) {
  ScriptedServer plain;
  plain.reply("/x", 200, "plain");
  server.redirect("/to-plain", 302, plain.url("/x"));

  auto direct = get_now(plain.url("/x"));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().starts_with("Could not reach " + plain.url("/x") + ": ")) << direct.error();

  auto redirected = get_now(url("/to-plain"));
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().starts_with("Could not reach " + url("/to-plain") + ": ")) << redirected.error();
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(BoundedFetch, AnUntrustedServerIsNotReached) {
  TestAuthority other("Another Root");
  ScriptedServer foreign(other.leaf_for(std::string(kHost)));
  foreign.reply("/x", 200, "hello");
  auto opts = options();
  opts.client.resolve.front().port = foreign.port();
  auto response = get_now(foreign.url_for(kHost, "/x"), opts);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("Could not reach ")) << response.error();
}

TEST_F(BoundedFetch, ABodyThatStallsIsAReadFailureAtTheDeadline) {
  server.stall_after("/stall", "partial");
  auto response = get_now(url("/stall"), options(1500ms));
  ASSERT_TRUE(response) << response.error();
  auto body = body_within(std::move(*response), kLimit);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("Could not read " + url("/stall") + ": ")) << body.error();
  server.release();
}

TEST(RemoteHeader, FirstPresentNameDecidesAndErrorsNameTheFirstOfTheList) {
  using common::http::Headers;
  const std::initializer_list<std::string_view> tcb = {"SGX-TCB-Info-Issuer-Chain", "TCB-Info-Issuer-Chain"};
  struct Case {
    Headers headers;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{{"tcb-info-issuer-chain", "a%2Bb+c%zz"}}, "a+b+c%zz"},
      {{{"TCB-Info-Issuer-Chain", "one"}, {"SGX-TCB-Info-Issuer-Chain", "two"}}, "two"},
      {{{"SGX-TCB-Info-Issuer-Chain", "first"}, {"SGX-TCB-Info-Issuer-Chain", "second"}}, "first"},
      {{{"SGX-TCB-Info-Issuer-Chain", "%2d%2D%4"}}, "--%4"},
      {{{"TCB-Info-Issuer-Chain", "bad\x01"}}, std::unexpected("Invalid SGX-TCB-Info-Issuer-Chain header")},
      {{{"TCB-Info-Issuer-Chain", "%FF"}}, std::unexpected("Invalid SGX-TCB-Info-Issuer-Chain header")},
      {{{"TCB-Info-Issuer-Chain", "caf\xc3\xa9"}}, std::unexpected("Invalid SGX-TCB-Info-Issuer-Chain header")},
      {{{"TCB-Info-Issuer-Chain", "caf%C3%A9"}}, "caf\xc3\xa9"},
      {{{"Other", "x"}}, std::unexpected("Intel PCS response is missing SGX-TCB-Info-Issuer-Chain")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(header(c.headers, tcb), c.expected) << c.headers.front().value;
  }
}

}  // namespace
}  // namespace app_lib::summary::nearai::remote
