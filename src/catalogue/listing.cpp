/*
 * Fetches a provider's model list with one GET and keeps the API key out of the logged error
 * texts. fetch_list_body turns a transport error, a status outside 200 to 299 or a body error into
 * a warning and nullopt, which list_models answers with the fallback list. Error messages go
 * through masked before they are logged.
 */
#include "catalogue/listing.h"

#include <algorithm>

#include "common/http_status.h"

namespace app_lib::catalogue {

namespace http = common::http;
namespace log = common::log;

std::string masked(std::string text, std::string_view secret) {
  // An empty secret would make the threshold 0, and the loop would add placeholders without
  // advancing.
  if (secret.empty()) return text;
  // A reader's error may quote only part of the key (where it stopped), so
  // any run of six or more of its characters in a row is hidden, not just
  // the whole key.
  constexpr std::size_t kLongestCompared = 4096;
  // A 4-character key must match whole; a 40-character key is hidden from 6 characters on.
  const std::size_t shortest = std::min<std::size_t>(secret.size(), 6);
  if (secret.size() > kLongestCompared) secret = secret.substr(0, kLongestCompared);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t longest = 0;
    for (std::size_t k = 0; k < secret.size(); ++k) {
      std::size_t n = 0;
      while (i + n < text.size() && k + n < secret.size() && text[i + n] == secret[k + n]) ++n;
      longest = std::max(longest, n);
    }
    // With secret abcdefgh, "x cdefgh y" becomes "x [hidden] y", while "cdefg" stays.
    if (longest >= shortest) {
      out += "[hidden]";
      i += longest;
    } else {
      out += text[i++];
    }
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> fetch_list_body(const CatalogueConfig& config,
                                                                  std::string_view word, std::string_view target,
                                                                  std::string url, http::Headers headers,
                                                                  std::string_view key) {
  // The config and the views are read again after the await, so the caller must keep them alive
  // until then.
  http::Request request = make_request(config, "GET", std::move(url), config.provider_timeout);
  request.headers = std::move(headers);
  request.max_body_bytes = config.max_list_bytes;
  auto response = co_await http::Client().fetch(std::move(request));
  if (!response) {
    log::warn(target, "Failed to fetch {} models: {}. Using fallback.", word, masked(response.error().message, key));
    co_return std::nullopt;
  }
  if (response->status < 200 || response->status > 299) {
    log::warn(target, "{} API returned status {}. Using fallback models.", word, common::http::status_text(response->status));
    co_return std::nullopt;
  }
  // A good status can still come with a body error, so this check precedes handing out the body.
  if (response->body_error) {
    log::warn(target, "Failed to parse {} response: {}. Using fallback.", word,
              masked(response->body_error->message, key));
    co_return std::nullopt;
  }
  co_return std::move(response->body);
}

}  // namespace app_lib::catalogue
