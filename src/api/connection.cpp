/*
 * Tests whether the backend answers by requesting its /docs page. Both public coroutines build the
 * address from the target and share one probe, which returns the status text of the answer or the
 * transport error. Any HTTP status counts as success; only a failed fetch is an error. They differ
 * in whether a token is sent, in the log level of a failure and in the message returned.
 */
#include "api/connection.h"

#include <format>
#include <utility>

#include "common/http_client.h"
#include "common/http_status.h"
#include "common/log.h"

namespace app_lib::api {

namespace log = common::log;
namespace http = common::http;

namespace {

// GET <url>; the status text of any answer.
boost::asio::awaitable<std::expected<std::string, std::string>> probe(std::string url,
                                                                      std::optional<std::string> token,
                                                                      ServiceTarget target) {
  http::Request request;
  request.url = std::move(url);
  // Without a token the header is left out altogether, not sent empty.
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  request.timeout = target.timeout;
  request.direct = true;
  // Only the status matters; the page itself is read and dropped.
  request.on_body = [](std::string_view) { return true; };
  auto response = co_await http::fetch(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));
  // A body that breaks off after the status line still proves an answer.
  co_return http::status_text(response->status);
}

}  // namespace

// The parameters are taken by value, so the coroutine's frame holds its own copies while it is
// suspended.
boost::asio::awaitable<std::expected<std::string, std::string>> test_backend_connection(
    std::optional<std::string> auth_token, ServiceTarget target) {
  log::debug(kLogTarget, "Testing backend connection...");
  const std::string address = get_server_address(target);
  log::debug(kLogTarget, "Testing connection to: {}", address);
  // A 401 or 404 also ends in "Backend is reachable": the result says that something answered, not
  // that the token was accepted.
  auto status = co_await probe(address + "/docs", std::move(auth_token), target);
  if (!status) {
    std::string message = "Failed to connect to backend: " + status.error();
    log::debug(kLogTarget, "{}", message);
    co_return std::unexpected(std::move(message));
  }
  log::debug(kLogTarget, "Backend responded with status: {}", *status);
  co_return std::format("Backend is reachable. Status: {}", *status);
}

// Sends no token, so a backend that wants one may answer with a refusal, which is still reported
// as a success along with its status. The address in that message is the server's, without
// "/docs".
boost::asio::awaitable<std::expected<std::string, std::string>> debug_backend_connection(ServiceTarget target) {
  log::debug(kLogTarget, "=== DEBUG: Testing backend connection ===");
  const std::string address = get_server_address(target);
  log::debug(kLogTarget, "✓ Server URL from store: {}", address);
  const std::string test_address = address + "/docs";
  log::debug(kLogTarget, "Testing connection to: {}", test_address);
  auto status = co_await probe(test_address, std::nullopt, target);
  if (!status) {
    log::error(kLogTarget, "✗ Backend connection failed: {}", status.error());
    co_return std::unexpected("Backend connection failed: " + status.error());
  }
  log::debug(kLogTarget, "✓ Backend responded with status: {}", *status);
  co_return std::format("Backend connection successful! Status: {}, URL: {}", *status, address);
}

}  // namespace app_lib::api
