// The backend connection checks against loopback services.
#include "api/connection.h"

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/http_status.h"
#include "common/log_capture.h"
#include "profile/support.h"

namespace app_lib::api {
namespace {

using namespace std::chrono_literals;
using common::log::CaptureSink;
using common::log::Level;
using profile_testing::LoopbackServer;
using profile_testing::run;
using profile_testing::RawServer;
using profile_testing::RefusingPort;

// The handler looks at neither method nor path, so every request gets the same answer and the
// tests check the path from the recorded requests. The status is captured by value because the
// handler runs after this function has returned.
LoopbackServer docs_server(int status) {
  return LoopbackServer([status](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content("docs page", "text/html");
  });
}

TEST(BackendConnection, AnyStatusCountsAsReachable) {
  // Error statuses count as reachable too: a reply of 500 proves that something answered. The
  // expected wording comes from status_text, so 599, which has no registered reason phrase, needs
  // no special case here.
  for (int status : {200, 404, 500, 599}) {
    auto server = docs_server(status);
    const ServiceTarget target{server.base(), 5s};
    const std::string text = common::http::status_text(status);

    auto tested = run(test_backend_connection(std::nullopt, target));
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ(*tested, "Backend is reachable. Status: " + text);

    auto debugged = run(debug_backend_connection(target));
    ASSERT_TRUE(debugged) << debugged.error();
    EXPECT_EQ(*debugged, "Backend connection successful! Status: " + text + ", URL: " + server.base());

    // The target holds just the origin; both checks add /docs themselves.
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.path, "/docs");
    }
  }
}

TEST(BackendConnection, OnlyTheTestSendsTheTokenAndOnlyWhenGiven) {
  auto server = docs_server(200);
  const ServiceTarget target{server.base(), 5s};
  ASSERT_TRUE(run(test_backend_connection("tok", target)));
  ASSERT_TRUE(run(test_backend_connection(std::nullopt, target)));
  ASSERT_TRUE(run(debug_backend_connection(target)));
  // Each call has its result before the next one starts, so the order is fixed: index 0 is the
  // test with a token, 1 the test without one, 2 the debug check.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(seen[1].has_header("Authorization"));
  EXPECT_FALSE(seen[2].has_header("Authorization"));
}

TEST(BackendConnection, WritesItsDiagnosticsAtDebugLevel) {
  auto server = docs_server(404);
  CaptureSink sink(Level::debug);
  ASSERT_TRUE(run(test_backend_connection(std::nullopt, {server.base(), 5s})));
  ASSERT_TRUE(run(debug_backend_connection({server.base(), 5s})));
  // The first four messages come from the test, the other five from the debug check. The whole
  // list is compared, so an added, dropped or reordered message under this target fails the test.
  const std::vector<std::string> expected = {
      "Testing backend connection...",
      "Using hardcoded server URL: " + server.base(),
      "Testing connection to: " + server.base(),
      "Backend responded with status: 404 Not Found",
      "=== DEBUG: Testing backend connection ===",
      "Using hardcoded server URL: " + server.base(),
      "✓ Server URL from store: " + server.base(),
      "Testing connection to: " + server.base() + "/docs",
      "✓ Backend responded with status: 404 Not Found",
  };
  EXPECT_EQ(sink.messages(kLogTarget), expected);
  for (const auto& record : sink.records()) {
    if (record.message.starts_with("Using hardcoded")) {
      EXPECT_EQ(record.level, Level::info);
    } else {
      EXPECT_EQ(record.level, Level::debug) << record.message;
    }
  }
}

TEST(BackendConnection, NoServiceFailsWithTheClientsError) {
  RefusingPort port;
  CaptureSink sink;
  auto tested = run(test_backend_connection("tok", {port.base(), 5s}));
  ASSERT_FALSE(tested);
  EXPECT_TRUE(tested.error().starts_with("Failed to connect to backend: ")) << tested.error();
  // The prefix alone is not enough: some text from the client must follow it.
  EXPECT_GT(tested.error().size(), std::string_view("Failed to connect to backend: ").size());

  auto debugged = run(debug_backend_connection({port.base(), 5s}));
  ASSERT_FALSE(debugged);
  ASSERT_TRUE(debugged.error().starts_with("Backend connection failed: ")) << debugged.error();
  // What follows the prefix in the returned error must appear unchanged in the error-level log
  // record.
  const std::string detail = debugged.error().substr(std::string_view("Backend connection failed: ").size());
  EXPECT_TRUE(sink.contains(Level::error, kLogTarget, "✗ Backend connection failed: " + detail));
}

TEST(BackendConnection, AMalformedReplyIsAFailedRequest) {
  // Without a valid status line there is no status to report, so this counts as a failure although
  // the connection itself was accepted.
  RawServer server("this is not HTTP\r\n\r\n");
  auto tested = run(test_backend_connection(std::nullopt, {server.base(), 5s}));
  ASSERT_FALSE(tested);
  EXPECT_TRUE(tested.error().starts_with("Failed to connect to backend: ")) << tested.error();
}

TEST(BackendConnection, AnAnswerWhoseBodyBreaksOffIsStillAnAnswer) {
  // The header promises 100 bytes but the body has 5. The status line has arrived by then, and
  // that is all the check reports.
  RawServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nshort");
  auto tested = run(test_backend_connection(std::nullopt, {server.base(), 5s}));
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(*tested, "Backend is reachable. Status: 404 Not Found");
}

}  // namespace
}  // namespace app_lib::api
