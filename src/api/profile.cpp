/*
 * Sends requests to the profile service and turns the replies into JSON or a Profile. Every
 * request passes through fetch_text, which builds it, awaits it and sorts the outcome into a
 * failed request, a status outside 2xx, an unreadable body or the reply's text; parse_reply then
 * reads that text as JSON. make_api_request joins these two steps for commands that hand the reply
 * on as it is, while api_get_profile runs them itself and adds Profile::from_json as a third. The
 * calls share no state.
 */
#include "api/profile.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

#include "common/capped_text.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/log.h"
#include "database/commands.h"

namespace app_lib::api {

namespace log = common::log;
namespace http = common::http;
using nlohmann::ordered_json;

namespace {

// E-mail addresses and the service's replies stay out of the log.
constexpr std::string_view kRedacted = "[redacted]";

// Counts the bytes that start a character, skipping UTF-8 continuation bytes, whose top two bits
// are 10. The bytes 61 C3 A9 ("aé") count 1 + 1 + 0 = 2. This is a character count only for valid
// UTF-8; the callers pass the output of lossy_utf8 or a fixed ASCII text.
std::size_t count_characters(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Full Unicode upper-casing, so the check sees what the text means.
std::string upper_case(std::string_view text) {
  // The root locale keeps the result independent of the system's language. "post" becomes "POST",
  // and so does "poſt", whose long s has S as its capital. Bytes that are not valid UTF-8 become
  // replacement characters, so such a method matches none of the accepted verbs.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Logs the very text it returns, so it must not be given anything that quotes a reply. That is why
// the branch for a status outside 2xx, whose error contains the body, does without it.
std::expected<std::string, std::string> fail(std::string message) {
  log::error(kLogTarget, "{}", message);
  return std::unexpected(std::move(message));
}

// The request steps up to the 2xx reply's text.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_text(std::string endpoint, std::string method,
                                                                           std::optional<std::string> body,
                                                                           std::optional<std::string> token,
                                                                           std::optional<ExtraHeaders> headers,
                                                                           ServiceTarget target) {
  http::Request request;
  // Plain concatenation: the endpoint has to bring its own leading slash, and the base address
  // must not end in one.
  request.url = get_server_address(target) + std::string(endpoint);
  log::info(kLogTarget, "Making {} request to: {}", method, request.url);

  // The upper-cased form is both checked and sent, so "get" goes out as "GET"; the refusal quotes
  // the caller's own spelling.
  std::string verb = upper_case(method);
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE") {
    co_return std::unexpected(std::format("Unsupported HTTP method: {}", common::Capped{method}));
  }
  request.method = std::move(verb);

  // Only an absent token leaves the header out; an empty string still counts as a token.
  if (token) {
    log::info(kLogTarget, "Adding authorization header");
    request.headers.push_back({"Authorization", "Bearer " + *token});
  } else {
    log::warn(kLogTarget, "No auth token provided, making unauthenticated request");
  }
  request.headers.push_back({"Content-Type", "application/json"});
  // Appended behind the fixed headers and not merged with them: an extra "Content-Type" would be a
  // second entry, not a replacement. The map yields them sorted by name.
  if (headers) {
    for (const auto& [name, value] : *headers) request.headers.push_back({name, value});
  }
  request.body = body;
  request.timeout = target.timeout;
  // A loopback service: the bearer token never goes through a proxy.
  request.direct = true;

  // Failure comes in two forms: an error instead of a response, handled here, and a response that
  // has a status but whose body could not be read, marked by body_error and handled below.
  auto response = co_await http::fetch(std::move(request));
  if (!response) co_return fail("Request failed: " + response.error().message);

  const std::string status = http::status_text(response->status);
  log::info(kLogTarget, "Response status: {}", status);

  // The status is judged before the body error. A 500 whose body broke off is therefore reported
  // as HTTP 500 with "Unknown error", and "Failed to read response" is left for 2xx replies.
  if (response->status < 200 || response->status > 299) {
    const std::string text =
        response->body_error ? std::string("Unknown error") : database::lossy_utf8(response->body);
    // The caller gets the service's text in the error, the log only its length.
    log::error(kLogTarget, "HTTP {}: {} ({} characters)", status, kRedacted, count_characters(text));
    co_return std::unexpected(std::format("HTTP {}: {}", status, text));
  }
  if (response->body_error) co_return fail("Failed to read response: " + response->body_error->message);
  std::string text = database::lossy_utf8(response->body);
  log::info(kLogTarget, "Response body: {} ({} characters)", kRedacted, count_characters(text));
  co_return text;
}

// The reply text as JSON; the reader's messages never quote the input.
std::expected<ordered_json, std::string> parse_reply(const std::string& text) {
  auto parsed = common::parse_strict(text);
  if (!parsed) {
    std::string message = "Failed to parse JSON: " + parsed.error();
    log::error(kLogTarget, "{}", message);
    return std::unexpected(std::move(message));
  }
  return parsed;
}

// Has no parameter for the e-mail address, so a caller cannot log one by mistake. The token
// appears as true or false.
void log_call(std::string_view command, const std::optional<std::string>& auth_token) {
  log::info(kLogTarget, "{} called for email: {}, auth_token: {}", command, kRedacted, auth_token.has_value());
}

// Finds a member, refusing a wrong type; required members must be present.
std::expected<std::optional<std::string>, std::string> member(const ordered_json& object, std::string_view name,
                                                              bool required) {
  // Null counts as absent only for an optional member; in a required one it goes on to get_string
  // like any other value. When a required member succeeds, the returned optional is filled, and
  // from_json relies on that.
  const auto found = object.find(name);
  if (found == object.end() || (!required && found->is_null())) {
    if (required) return std::unexpected(common::missing_field(name));
    return std::optional<std::string>{};
  }
  auto text = common::get_string(*found);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace

// fetch_text calls this for each request, so its record comes just before the one naming the
// method and the full URL.
std::string get_server_address(const ServiceTarget& target) {
  log::info(kLogTarget, "Using hardcoded server URL: {}", target.base_address);
  return target.base_address;
}

// nlohmann reads a braced list as an object when each element is a pair starting with a string,
// and ordered_json keeps the pairs in the order written.
ordered_json ProfileRequest::to_json() const { return ordered_json{{"email", email}}; }

ordered_json SaveProfileRequest::to_json() const { return ordered_json{{"id", id}, {"email", email}}; }

ordered_json UpdateProfileRequest::to_json() const {
  return ordered_json{{"email", email}, {"company", company}, {"position", position}};
}

// Fields are read in table order and the first bad one decides the error: {"name": null} is
// refused for its missing id, and email is not looked at.
std::expected<Profile, std::string> Profile::from_json(const ordered_json& value) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct Profile"));
  Profile profile;
  // Exactly one of the two targets is set. A field with a plain target must also be required,
  // because the loop dereferences its value without testing it.
  struct Field {
    std::string_view name;
    bool required;
    std::string* plain;
    std::optional<std::string>* optional;
  };
  // The table points into the local profile, so it may only be used while that object stays in
  // place.
  const Field fields[] = {
      {"id", true, &profile.id, nullptr},
      {"name", false, nullptr, &profile.name},
      {"email", true, &profile.email, nullptr},
      {"company", false, nullptr, &profile.company},
      {"position", false, nullptr, &profile.position},
      {"created_at", true, &profile.created_at, nullptr},
      {"updated_at", true, &profile.updated_at, nullptr},
  };
  for (const auto& field : fields) {
    auto text = member(value, field.name, field.required);
    if (!text) return std::unexpected(std::move(text.error()));
    // For a plain target the optional is known to be filled, hence the double dereference.
    // Otherwise it is stored as it came, empty for an absent or null member.
    if (field.plain != nullptr) {
      *field.plain = std::move(**text);
    } else {
      *field.optional = std::move(*text);
    }
  }
  return profile;
}

ordered_json Profile::to_json() const {
  // A default-constructed ordered_json is null, so an absent text keeps its place in the object.
  // from_json reads that null back as absent.
  auto optional = [](const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(); };
  return ordered_json{{"id", id},
                      {"name", optional(name)},
                      {"email", email},
                      {"company", optional(company)},
                      {"position", optional(position)},
                      {"created_at", created_at},
                      {"updated_at", updated_at}};
}

boost::asio::awaitable<std::expected<ordered_json, std::string>> make_api_request(
    std::string endpoint, std::string method, std::optional<std::string> body, std::optional<std::string> token,
    std::optional<ExtraHeaders> headers, ServiceTarget target) {
  auto text = co_await fetch_text(std::move(endpoint), std::move(method), std::move(body), std::move(token),
                                  std::move(headers), std::move(target));
  // The error already has its final wording, and parse_reply words its own, so no prefix is added
  // here.
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parse_reply(*text);
}

boost::asio::awaitable<std::expected<Profile, std::string>> api_get_profile(std::string email,
                                                                            std::optional<std::string> auth_token,
                                                                            ServiceTarget target) {
  log_call("api_get_profile", auth_token);
  std::string body = common::dump_compact(ProfileRequest{email}.to_json());
  auto text = co_await fetch_text("/get-profile", "POST", std::move(body), auth_token, std::nullopt, std::move(target));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto reply = parse_reply(*text);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply can be valid JSON and still have the wrong shape. Both cases carry the prefix "Failed
  // to parse JSON", so only the rest of the text tells them apart.
  auto profile = Profile::from_json(*reply);
  if (!profile) {
    // A type error may quote a value of the reply.
    log::error(kLogTarget, "Failed to parse JSON: {}", kRedacted);
    co_return std::unexpected("Failed to parse JSON: " + profile.error());
  }
  co_return std::move(*profile);
}

boost::asio::awaitable<std::expected<ordered_json, std::string>> api_save_profile(
    std::string id, std::string email, std::optional<std::string> auth_token, ServiceTarget target) {
  log_call("api_save_profile", auth_token);
  std::string body = common::dump_compact(SaveProfileRequest{id, email}.to_json());
  // The shape of the reply is not checked: whatever JSON comes with a 2xx status is passed on.
  co_return co_await make_api_request("/save-profile", "POST", std::move(body), std::move(auth_token), std::nullopt,
                                      std::move(target));
}

boost::asio::awaitable<std::expected<ordered_json, std::string>> api_update_profile(
    std::string email, std::string company, std::string position, std::optional<std::string> auth_token,
    ServiceTarget target) {
  log_call("api_update_profile", auth_token);
  // Company and position are plain strings, so an empty one is sent as "" and is neither left out
  // nor turned into null.
  std::string body = common::dump_compact(UpdateProfileRequest{email, company, position}.to_json());
  co_return co_await make_api_request("/update-profile", "POST", std::move(body), std::move(auth_token),
                                      std::nullopt, std::move(target));
}

}  // namespace app_lib::api
