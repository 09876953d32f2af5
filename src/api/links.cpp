#include "api/links.h"

#include <ada.h>

#include <utility>

namespace app_lib::api {

std::expected<std::string, std::string> validate_external_url(std::string_view text) {
  auto url = ada::parse<ada::url_aggregator>(text);
  if (!url) return std::unexpected(std::string(kInvalidUrl));
  if (url->get_protocol() != "https:" || url->get_hostname().empty()) return std::unexpected(std::string(kOnlyHttps));
  if (!url->get_username().empty() || !url->get_password().empty()) {
    return std::unexpected(std::string(kNoCredentials));
  }
  return std::string(url->get_href());
}

std::expected<void, std::string> open_external_url(std::string_view url, shell::opener::Opener& opener) {
  auto link = validate_external_url(url);
  if (!link) return std::unexpected(std::move(link.error()));
  if (auto opened = opener.open_url(*link); !opened) return std::unexpected("Failed to open URL: " + opened.error());
  return {};
}

}  // namespace app_lib::api
