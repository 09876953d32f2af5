// The libcurl wrapper against loopback servers.
#include "common/http_client.h"
#include "common/http_status.h"

#include <gtest/gtest.h>

#include <atomic>

#include "profile/support.h"

namespace app_lib::common::http {
namespace {

using namespace std::chrono_literals;
using profile_testing::LoopbackServer;
using profile_testing::RawServer;
using profile_testing::RefusingPort;
using profile_testing::SilentServer;

TEST(HttpStatusText, RegisteredCodesCarryTheirPhraseOthersTheCodeAlone) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Entity"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299"},
      {418, "418"},  // registered as unused
      {599, "599"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
    response.status = 201;
    response.set_header("X-Reply", "yes");
    response.set_content("made", "text/plain");
  });
  Request request;
  request.method = "PUT";
  request.url = server.base() + "/things?x=1";
  request.headers = {{"X-One", "1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}};
  request.body = R"({"a":1})";
  auto response = perform(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");
  EXPECT_FALSE(response->body_error);
  EXPECT_EQ(find_header(response->headers, "x-reply"), "yes");
  EXPECT_EQ(response->url, request.url);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/things");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("X-One"), "1");
  EXPECT_TRUE(seen[0].has_header("X-Empty"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_FALSE(seen[0].has_header("User-Agent"));
}

TEST(HttpClient, EachMethodGoesOutAsNamed) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  const struct {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {{"GET", std::nullopt}, {"GET", "q"}, {"POST", std::nullopt}, {"DELETE", std::nullopt},
               {"DELETE", "d"},      {"PATCH", "p"}};
  for (const auto& c : cases) {
    Request request{.method = c.method, .url = server.base() + "/m", .body = c.body};
    auto response = perform(request);
    ASSERT_TRUE(response) << c.method << ": " << response.error().message;
    EXPECT_EQ(response->status, 204);
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].body, cases[i].body.value_or(""));
    // No body, no made-up content type.
    EXPECT_FALSE(seen[i].has_header("Content-Type")) << cases[i].method;
  }
}

TEST(HttpClient, RefusesHeaderInjectionBeforeSending) {
  LoopbackServer server([](const httplib::Request&, httplib::Response&) {});
  const Request cases[] = {
      {.method = "GET", .url = server.base(), .headers = {{"X-A", "1\r\nX-Injected: 2"}}},
      {.method = "GET", .url = server.base(), .headers = {{"Bad Name", "1"}}},
      {.method = "GE T", .url = server.base()},
      {.method = "GET", .url = server.base() + "/a b"},
      {.method = "GET", .url = server.base(), .timeout = std::chrono::milliseconds(-1)},
  };
  for (const auto& request : cases) {
    auto response = perform(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::invalid_request) << response.error().message;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, NoListenerIsATransportError) {
  RefusingPort port;
  auto response = perform({.url = port.base() + "/docs"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::transport);
  EXPECT_FALSE(response.error().message.empty());
}

TEST(HttpClient, AServerThatNeverAnswersRunsIntoTheTimeLimit) {
  SilentServer server;
  auto response = perform({.url = server.base() + "/", .timeout = 200ms});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::timeout) << response.error().message;
}

TEST(HttpClient, CancellationStopsAWaitingRequest) {
  SilentServer server;
  std::atomic<int> polls = 0;
  Request request{.url = server.base() + "/", .timeout = 0ms};
  request.cancelled = [&polls] { return ++polls > 2; };
  auto response = perform(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::cancelled);
}

TEST(HttpClient, FailuresAfterTheHeadersKeepTheStatus) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t cap;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", kDefaultMaxBodyBytes,
       ErrorKind::transport},
      {"over the cap", "HTTP/1.1 404 Whatever\r\nContent-Length: 20\r\n\r\n01234567890123456789", 8,
       ErrorKind::too_large},
  };
  for (const auto& c : cases) {
    RawServer server(c.reply);
    auto response = perform({.url = server.base() + "/", .max_body_bytes = c.cap});
    ASSERT_TRUE(response) << c.name << ": " << response.error().message;
    EXPECT_EQ(response->status, c.reply.starts_with("HTTP/1.1 200") ? 200 : 404) << c.name;
    ASSERT_TRUE(response->body_error) << c.name;
    EXPECT_EQ(response->body_error->kind, c.kind) << c.name;
  }
}

TEST(HttpClient, ABrokenStatusLineIsATransportError) {
  RawServer server("garbage\r\n\r\n");
  auto response = perform({.url = server.base() + "/"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::transport);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttpsByDefault) {
  LoopbackServer target([](const httplib::Request&, httplib::Response& response) {
    response.set_content("landed", "text/plain");
  });
  const std::string location = target.base() + "/end";
  LoopbackServer origin([&location](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(location, 302);
  });

  auto plain = perform({.url = origin.base() + "/start"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(find_header(plain->headers, "Location"), location);

  auto refused = perform({.url = origin.base() + "/start", .follow_redirects = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::transport);
  EXPECT_TRUE(target.requests().empty());

  auto followed = perform({.url = origin.base() + "/start", .follow_redirects = true, .https_only_redirects = false});
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "landed");
  EXPECT_EQ(followed->url, location);
}

TEST(HttpClient, HeaderCheckAndBodySinkSeeTheFinalAnswer) {
  LoopbackServer server([](const httplib::Request&, httplib::Response& response) {
    response.status = 206;
    response.set_header("Content-Range", "bytes 0-5/6");
    response.set_content("abcdef", "application/octet-stream");
  });

  std::string streamed;
  Request request{.url = server.base() + "/file"};
  request.on_headers = [](int status, const Headers& headers) -> std::expected<void, std::string> {
    if (status != 206 || find_header(headers, "Content-Range") != "bytes 0-5/6") return std::unexpected("bad range");
    return {};
  };
  request.on_body = [&streamed](std::string_view piece) {
    streamed += piece;
    return true;
  };
  auto response = perform(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(streamed, "abcdef");
  EXPECT_TRUE(response->body.empty());

  streamed.clear();
  request.on_headers = [](int, const Headers&) -> std::expected<void, std::string> {
    return std::unexpected("not this one");
  };
  auto rejected = perform(request);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, ErrorKind::rejected);
  EXPECT_EQ(rejected.error().message, "not this one");
  EXPECT_TRUE(streamed.empty());

  // A throwing callback stops the transfer instead of unwinding through libcurl.
  request.on_headers = nullptr;
  request.on_body = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  auto thrown = perform(request);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, ErrorKind::rejected);
  EXPECT_EQ(thrown.error().message, "callback failed: disk full");
}

TEST(HttpClient, TrailersAreNotHeadersOfTheAnswer) {
  RawServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Late\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Late: 1\r\n\r\n");
  int checks = 0;
  Request request{.url = server.base() + "/"};
  request.on_headers = [&checks](int, const Headers&) -> std::expected<void, std::string> {
    ++checks;
    return {};
  };
  auto response = perform(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "abc");
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(find_header(response->headers, "X-Late"));
}

}  // namespace
}  // namespace app_lib::common::http
