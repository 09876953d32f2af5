#include "openrouter/openrouter.h"

#include <format>

#include "catalogue/read.h"
#include "common/http_client.h"
#include "common/http_status.h"

namespace app_lib::openrouter::openrouter {

namespace read = catalogue::read;
namespace http = common::http;

std::expected<std::vector<OpenRouterModel>, std::string> get_openrouter_models(const catalogue::CatalogueConfig& config) {
  // 30 s for the head and 30 s for the body: no byte for 30 s (counted
  // from the start) ends the wait, and the whole exchange at most 60 s.
  http::Request request =
      catalogue::make_request(config, "GET", config.openrouter_base + "/api/v1/models", 2 * config.openrouter_timeout);
  request.stall_limit = config.openrouter_timeout;
  request.max_body_bytes = config.max_list_bytes;
  auto response = http::Client().perform(request);
  if (!response) return std::unexpected(std::format("Failed to make HTTP request: {}", response.error().message));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(std::format("HTTP request failed with status: {}", common::http::status_text(response->status)));
  }
  if (response->body_error) {
    return std::unexpected(std::format("Failed to parse JSON response: {}", response->body_error->message));
  }
  auto models = read_models(response->body, config.max_list_bytes);
  if (!models) return std::unexpected(std::format("Failed to parse JSON response: {}", models.error()));
  return models;
}

}  // namespace app_lib::openrouter::openrouter
