#pragma once
// Diagnostics of the local profile service: does anything answer GET
// "/docs"? Any HTTP status counts as reachable; only a failed request (no
// connection, no valid reply, the time limit) is an error. One request
// each, awaited without holding a thread. Log target app_lib::api::api.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "api/profile.h"

namespace app_lib::api {

// "Backend is reachable. Status: <code reason>", or "Failed to connect to
// backend: <error>". With a token, "Authorization: Bearer <token>" is sent;
// without one, no Authorization header at all.
boost::asio::awaitable<std::expected<std::string, std::string>> test_backend_connection(
    std::optional<std::string> auth_token, ServiceTarget target = {});

// "Backend connection successful! Status: <code reason>, URL: <base>", or
// "Backend connection failed: <error>". Never sends a token.
boost::asio::awaitable<std::expected<std::string, std::string>> debug_backend_connection(ServiceTarget target = {});

}  // namespace app_lib::api
