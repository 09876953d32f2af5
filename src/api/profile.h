#pragma once
// The local profile service (plain HTTP on this machine, port 5167) and the
// three profile commands that talk to it. They need no notebook. Each call
// is one request with a fresh connection, awaited without holding a thread;
// cancelling the awaiting task ends it and closes the connection. Log target app_lib::api::api; the bearer token, e-mail addresses
// and the service's replies are never logged.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace app_lib::api {

inline constexpr std::string_view kLogTarget = "app_lib::api::api";
inline constexpr std::string_view kServerAddress = "http://localhost:5167";
// The service sets no bound of its own; one that accepts and never answers
// must not hold a command forever. Reaching it is a failed request.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

// Where requests go. Default-constructed it is the fixed local service;
// only tests pass another base address.
struct ServiceTarget {
  std::string base_address = std::string(kServerAddress);
  std::chrono::milliseconds timeout = kRequestTimeout;
};

// Logs "Using hardcoded server URL: <address>" and answers the address.
std::string get_server_address(const ServiceTarget& target = {});

// Request bodies, written with their members in this order.
struct ProfileRequest {
  std::string email;
  nlohmann::ordered_json to_json() const;
};
struct SaveProfileRequest {
  std::string id;
  std::string email;
  nlohmann::ordered_json to_json() const;
};
struct UpdateProfileRequest {
  std::string email;
  std::string company;
  std::string position;
  nlohmann::ordered_json to_json() const;
};

struct Profile {
  std::string id;
  std::optional<std::string> name;
  std::string email;
  std::optional<std::string> company;
  std::optional<std::string> position;
  std::string created_at;
  std::string updated_at;

  // An object with id, email, created_at and updated_at as strings; name,
  // company and position absent, null or strings; other members ignored.
  static std::expected<Profile, std::string> from_json(const nlohmann::ordered_json& value);
  // All seven members in order, an absent optional as null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Profile&) const = default;
};

using ExtraHeaders = std::map<std::string, std::string>;

// One request to the service: `endpoint` ("/path") on the base address,
// `method` upper-cased to GET, POST, PUT or DELETE ("Unsupported HTTP
// method: <method>" otherwise), "Authorization: Bearer <token>" with a
// token, "Content-Type: application/json", then the extra headers and the
// body. Answers the 2xx reply parsed as JSON. Errors: "Request failed: …",
// "HTTP <code reason>: <body or Unknown error>", "Failed to read
// response: …", "Failed to parse JSON: …".
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> make_api_request(
    std::string endpoint, std::string method, std::optional<std::string> body, std::optional<std::string> token,
    std::optional<ExtraHeaders> headers, ServiceTarget target = {});

// POST "/get-profile" {email}; the reply as a Profile.
boost::asio::awaitable<std::expected<Profile, std::string>> api_get_profile(std::string email,
                                                                            std::optional<std::string> auth_token,
                                                                            ServiceTarget target = {});
// POST "/save-profile" {id, email}; the reply unchanged.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> api_save_profile(
    std::string id, std::string email, std::optional<std::string> auth_token, ServiceTarget target = {});
// POST "/update-profile" {email, company, position}; the reply unchanged.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> api_update_profile(
    std::string email, std::string company, std::string position, std::optional<std::string> auth_token,
    ServiceTarget target = {});

}  // namespace app_lib::api
