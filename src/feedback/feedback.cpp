/*
 * Turns a typed message and optional address into one HTTP post and turns the answer into success
 * or a sentence for the dialog. send_feedback trims and checks both inputs before any network
 * work, builds the JSON through submission, posts it, and hands status and body to accepted for
 * the verdict. Transport failures and unreadable replies are logged with their cause, while the
 * user gets a fixed sentence. The functions share no mutable state, so the checks and the verdict
 * can be used without a connection.
 */
#include "feedback/feedback.h"

#include <format>
#include <utility>

#include "common/codecs.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/log.h"
#include "common/version.h"
#include "summary/nearai/remote.h"

namespace app_lib::feedback {

namespace log = common::log;
namespace remote = summary::nearai::remote;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "app_lib::feedback";
constexpr char kUnreachable[] = "Couldn\u2019t reach the feedback service. Check your connection and try again.";
constexpr char kUnexpected[] = "The feedback service gave an unexpected reply. Try again later.";
constexpr char kMalformed[] = "That doesn\u2019t look like an email address.";

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count as one, so the limits apply to code points and not to bytes.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Whether any character of `s` is Unicode white space; a byte that starts
// no valid sequence is not.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte. Such a byte, or
    // a sequence cut off by the end of the text, is stepped over one byte at a time, so the loop
    // moves forward on malformed input too.
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    // The mask drops the length bits of the lead byte, and each further byte adds six bits. For C2
    // A0 the mask is 0x1F, leaving 2; shifted by six and joined with 0x20 this gives U+00A0, the
    // no-break space.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (common::is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string_view platform() {
#if defined(__x86_64__)
  return "linux x86_64";
#elif defined(__aarch64__)
  return "linux aarch64";
#else
  return "linux unknown";
#endif
}

std::optional<std::string> validate_email(std::string_view address) {
  if (count_chars(address) > kMaxEmailChars) return std::string("That email address is too long.");
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.find('.', at + 1) == std::string_view::npos) {
    return std::string(kMalformed);
  }
  if (has_white_space(address)) return std::string(kMalformed);
  return std::nullopt;
}

std::string submission(std::string_view message, const std::optional<std::string>& email) {
  ordered_json body = ordered_json::object();
  body["_subject"] = std::format("Fennelstow beta feedback (v{})", common::kAppVersion);
  // Without an address the key is absent, not null.
  if (email) body["email"] = *email;
  body["message"] = std::string(message);
  body["app_version"] = std::string(common::kAppVersion);
  body["platform"] = std::string(platform());
  return common::dump_compact(body);
}

std::expected<void, std::string> accepted(int status, std::string_view body) {
  // Stays false when the body is not valid JSON, is not an object, or has no boolean "ok". A 200
  // carrying an HTML page therefore never counts as sent.
  bool ok = false;
  std::vector<std::string> errors;
  common::StrictOptions options;
  options.max_bytes = kReplyLimit;
  if (auto reply = common::parse_strict(body, options); reply && reply->is_object()) {
    if (auto it = reply->find("ok"); it != reply->end() && it->is_boolean()) ok = it->get<bool>();
    if (auto it = reply->find("errors"); it != reply->end() && it->is_array()) {
      for (const ordered_json& item : *it) {
        std::string text;
        if (item.is_object()) {
          if (auto m = item.find("message"); m != item.end() && m->is_string()) text = m->get<std::string>();
        }
        // An entry without a text message is kept as an empty string, so the log still shows how
        // many errors came back.
        errors.push_back(std::move(text));
      }
    }
  }
  if (status >= 200 && status <= 299 && ok) {
    log::info(kTarget, "Feedback sent");
    return {};
  }
  // The service's texts are quoted with escapes, so a reply cannot forge
  // log lines.
  std::string list;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) list += ", ";
    list += std::format("{:?}", common::capped(errors[i], 500));
  }
  log::warn(kTarget, "Feedback service returned {} with errors [{}]", status, list);
  // A 2xx status that gets here lacked a true "ok", which is an odd reply and not a refusal. Other
  // statuses, such as 422, are named to the user.
  if (status >= 200 && status <= 299) return std::unexpected(std::string(kUnexpected));
  return std::unexpected(std::format("The feedback service refused the message ({}).", common::http::status_text(status)));
}

boost::asio::awaitable<std::expected<void, std::string>> send_feedback(Options options, std::string message,
                                                                      std::optional<std::string> email) {
  // A view into `message`, which lives in the coroutine frame; the string must stay unchanged
  // until submission has copied the text.
  const std::string_view trimmed = common::trim_unicode(message);
  if (trimmed.empty()) co_return std::unexpected(std::string("Write a message first."));
  if (count_chars(trimmed) > kMaxMessageChars) {
    co_return std::unexpected(std::format("Keep the message under {} characters.", kMaxMessageChars));
  }
  // Stays empty for a missing address and for one that is only white space, so a blank field is
  // not an error.
  std::optional<std::string> address;
  if (email) {
    const std::string_view trimmed_email = common::trim_unicode(*email);
    if (!trimmed_email.empty()) {
      if (auto invalid = validate_email(trimmed_email)) co_return std::unexpected(std::move(*invalid));
      address = std::string(trimmed_email);
    }
  }
  std::string body = submission(trimmed, address);

  remote::Options fetch;
  fetch.deadline = options.timeout;
  fetch.body_ceiling = kReplyLimit;
  // A redirect is not chased with the user's message; its 3xx status goes to accepted, which
  // treats it as a refusal.
  fetch.follow_redirects = false;
  // The reply is read whatever its status: a refusal's body carries the
  // service's error messages for the log, and a reply over the limit is
  // unexpected whatever its status.
  fetch.refuse_other_statuses = false;
  fetch.client = options.client;
  auto client = remote::http(std::move(fetch));
  if (!client) co_return std::unexpected(std::move(client.error()));

  const std::string url = std::format("{}/f/{}", options.service, options.form_id);
  auto response = co_await remote::post(*client, url, std::move(body),
                                        {{"Accept", "application/json"}, {"Content-Type", "application/json"}});
  if (!response) {
    log::warn(kTarget, "Feedback could not be sent: {}", response.error());
    co_return std::unexpected(std::string(kUnreachable));
  }
  // Read before the response is moved from on the next line.
  const int status = response->status;
  auto reply = remote::body_within(std::move(*response), kReplyLimit);
  if (!reply) {
    log::warn(kTarget, "Feedback reply could not be read: {}", reply.error());
    co_return std::unexpected(std::string(kUnexpected));
  }
  co_return accepted(status, *reply);
}

}  // namespace app_lib::feedback
