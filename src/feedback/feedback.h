#pragma once
// The feedback form: a short message (and an optional e-mail address for a
// reply) checked here and posted as one JSON submission to the hosted form
// service. One call is one attempt; nothing is stored or retried. The
// message and the address never reach a log line.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/http_client.h"

namespace app_lib::feedback {

inline constexpr char kDefaultService[] = "https://forms.fennelstow.app";
inline constexpr char kDefaultFormId[] = "fennelstow-beta";
inline constexpr std::size_t kMaxMessageChars = 5000;
inline constexpr std::size_t kMaxEmailChars = 254;
inline constexpr std::size_t kReplyLimit = 16'384;

struct Options {
  // An https origin; the post goes to {service}/f/{form_id}.
  std::string service = kDefaultService;
  std::string form_id = kDefaultFormId;
  std::chrono::milliseconds timeout{15'000};
  // Tests: host names resolved to loopback, the test root trusted.
  common::http::ClientOptions client{};
};

// "linux x86_64": the operating system and the processor architecture.
std::string_view platform();

// Nothing, or the text the dialog shows. `address` is already trimmed.
std::optional<std::string> validate_email(std::string_view address);

// The compact submission body, keys in their fixed order; `email` is left
// out when absent. Values are taken as given (the caller trims them).
std::string submission(std::string_view message, const std::optional<std::string>& email);

// The verdict on the service's reply: success only for a status from 200
// to 299 with `ok` true.
std::expected<void, std::string> accepted(int status, std::string_view body);

// Checks, posts and judges the reply; the error is the sentence the dialog
// shows.
boost::asio::awaitable<std::expected<void, std::string>> send_feedback(Options options, std::string message,
                                                                      std::optional<std::string> email);

}  // namespace app_lib::feedback
