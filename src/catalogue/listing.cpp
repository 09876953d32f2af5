#include "catalogue/listing.h"

#include "common/http_status.h"

namespace app_lib::catalogue {

namespace http = common::http;
namespace log = common::log;

std::string masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
    text.replace(at, secret.size(), "[hidden]");
  }
  return text;
}

boost::asio::awaitable<std::optional<std::string>> fetch_list_body(const CatalogueConfig& config,
                                                                  std::string_view word, std::string_view target,
                                                                  std::string url, http::Headers headers,
                                                                  std::string_view key) {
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
  if (response->body_error) {
    log::warn(target, "Failed to parse {} response: {}. Using fallback.", word,
              masked(response->body_error->message, key));
    co_return std::nullopt;
  }
  co_return std::move(response->body);
}

}  // namespace app_lib::catalogue
