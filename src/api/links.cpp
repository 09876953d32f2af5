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
  // Only a link that reads back as itself leaves: the parser turns some
  // hosts into an ASCII form it then refuses ("xn-ü" becomes
  // "xn--xn--joa"), and the desktop would read such a link its own way.
  std::string href(url->get_href());
  auto again = ada::parse<ada::url_aggregator>(href);
  if (!again || again->get_href() != href) return std::unexpected(std::string(kInvalidUrl));
  return href;
}

std::expected<void, std::string> open_external_url(std::string_view url, shell::opener::Opener& opener) {
  auto link = validate_external_url(url);
  if (!link) return std::unexpected(std::move(link.error()));
  if (auto opened = opener.open_url(*link); !opened) return std::unexpected("Failed to open URL: " + opened.error());
  return {};
}

}  // namespace app_lib::api
