/*
 * Sends HTTPS requests under the limits of a Client and turns replies into bounded bodies, text or
 * header values. get and post build a request for send, which imposes the client's options and
 * returns a Response even if the body broke off. That body error stays in the Response until
 * body_within or text_within consumes it, so callers must go through one of them to learn whether
 * the body is complete. Failures are returned as message strings.
 */
#include "summary/nearai/remote.h"

#include <charconv>
#include <format>
#include <memory>
#include <utility>

#include "common/codecs.h"
#include "common/http_status.h"

namespace app_lib::summary::nearai::remote {

namespace http_ns = common::http;

namespace {

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() && common::equal_ignoring_ascii_case(url.substr(0, scheme.size()), scheme);
}

std::optional<std::uint64_t> declared_length(const http_ns::Headers& headers) {
  const auto value = http_ns::find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The number must fill the whole value. A sign, a list such as "12, 12" or an overflow counts as
  // no declaration, leaving body_within to judge by the bytes received.
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::string more_data(std::string_view label) { return std::format("{} returned more data than expected", label); }

}  // namespace

std::expected<Client, std::string> http(Options options) {
  if (options.body_ceiling == 0) return std::unexpected(std::string("HTTP client setup failed: no body size allowed"));
  return Client(std::move(options));
}

// The client is held by reference and must outlive the awaitable. Limits and redirect settings
// already in the request are overwritten by the client's options.
boost::asio::awaitable<std::expected<Response, std::string>> send(const Client& client, http_ns::Request request) {
  // Kept for the messages and the fallback below, since the request is moved away.
  const std::string url = request.url;
  if (!starts_with_https(url)) {
    co_return std::unexpected(std::format("Could not reach {}: only https addresses are fetched", url));
  }
  const Options& options = client.options();
  request.timeout = options.deadline;
  request.follow_redirects = options.follow_redirects;
  request.max_redirects = 10;
  // The scheme check above covers just the first address; this extends the rule to redirects.
  request.https_only_redirects = true;
  request.max_body_bytes = options.body_ceiling;
  // A refused status ends the transfer before its body is read.
  auto refused_status = std::make_shared<int>(0);
  if (options.refuse_other_statuses) {
    // The callback shares ownership of the status with this frame, so it can be read after the
    // request has been consumed. Zero means nothing was refused.
    request.on_headers = [refused_status](int status, const http_ns::Headers&) -> std::expected<void, std::string> {
      if (status >= 200 && status <= 299) return {};
      *refused_status = status;
      return std::unexpected(std::string("status refused"));
    };
  }
  auto result = co_await client.transport().fetch(std::move(request));
  // Comes before the general failure check, so a refusal reads as an HTTP status and not as an
  // unreachable host.
  if (*refused_status != 0) {
    co_return std::unexpected(std::format("{} returned HTTP {}", url, http_ns::status_text(*refused_status)));
  }
  if (!result) co_return std::unexpected(std::format("Could not reach {}: {}", url, result.error().message));
  Response response;
  response.status = result->status;
  response.headers = std::move(result->headers);
  response.url = result->url.empty() ? url : std::move(result->url);
  response.body_ = std::move(result->body);
  // A broken body is passed on here without failing, so the status and headers remain usable.
  response.body_error_ = std::move(result->body_error);
  co_return response;
}

boost::asio::awaitable<std::expected<Response, std::string>> get(const Client& client, std::string url) {
  co_return co_await send(client, http_ns::Request{.method = "GET", .url = std::move(url)});
}

boost::asio::awaitable<std::expected<Response, std::string>> post(const Client& client, std::string url,
                                                                  std::string body, http_ns::Headers headers) {
  co_return co_await send(
      client, http_ns::Request{.method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)});
}

std::expected<std::string, std::string> body_within(Response response, std::size_t limit) {
  const std::string& label = response.url;
  // Refuses on the declaration alone. With a limit of 1048576, a declared 1048577 fails and
  // 1048576 goes on to the size check.
  if (const auto declared = declared_length(response.headers); declared && *declared > limit) {
    return std::unexpected(more_data(label));
  }
  // The limit is passed as soon as more than `limit` bytes arrived, even if
  // the transfer failed afterwards.
  if (response.body_.size() > limit) return std::unexpected(more_data(label));
  // A partial body is not returned. The too_large case covers a client ceiling below the limit,
  // where the bytes held may be fewer than the limit.
  if (response.body_error_) {
    if (response.body_error_->kind == http_ns::ErrorKind::too_large) return std::unexpected(more_data(label));
    return std::unexpected(std::format("Could not read {}: {}", label, response.body_error_->message));
  }
  return std::move(response.body_);
}

std::expected<std::string, std::string> text_within(Response response, std::size_t limit) {
  // A copy, unlike in body_within, because the response is moved away before the label is used.
  std::string label = response.url;
  auto body = body_within(std::move(response), limit);
  if (!body) return body;
  if (!common::is_valid_utf8(*body)) return std::unexpected(std::format("{} did not return text", label));
  return body;
}

// Returns the percent-decoded value of the first listed name that is present. Messages use the
// first name even when a later one matched, so the preferred name belongs at the front.
std::expected<std::string, std::string> header(const http_ns::Headers& headers,
                                               std::initializer_list<std::string_view> names) {
  const std::string_view first = names.size() > 0 ? *names.begin() : std::string_view{};
  std::optional<std::string_view> value;
  for (const std::string_view name : names) {
    value = http_ns::find_header(headers, name);
    if (value) break;
  }
  if (!value) return std::unexpected(std::format("Intel PCS response is missing {}", first));
  const auto invalid = [first] { return std::unexpected(std::format("Invalid {} header", first)); };
  std::string decoded;
  decoded.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const char c = (*value)[i];
    // Applies to the raw characters, before decoding, so an encoded "%0A" still yields a line
    // feed.
    if (!(c == '\t' || (c >= 32 && c <= 126))) return invalid();
    // Both digits must lie inside the value. "%41" becomes 4 * 16 + 1 = 65, the letter A, while
    // "%4" at the end and "%zz" are kept as written.
    if (c == '%' && i + 2 < value->size()) {
      const int high = common::hex_digit((*value)[i + 1]);
      const int low = common::hex_digit((*value)[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes over all three characters.
        i += 2;
        continue;
      }
    }
    decoded.push_back(c);
  }
  // Checked on the finished string because one character may span several escapes: "%C3%A9" is
  // valid together, but "%C3" alone is refused.
  if (!common::is_valid_utf8(decoded)) return invalid();
  return decoded;
}

}  // namespace app_lib::summary::nearai::remote
