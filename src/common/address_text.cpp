#include "common/address_text.h"

#include <ada.h>

namespace app_lib::common {

std::string address_for_log(std::string_view url) {
  const auto parsed = ada::parse<ada::url_aggregator>(url);
  if (!parsed) return std::string(kUnreadableAddress);
  std::string out(parsed->get_protocol());
  if (parsed->has_hostname()) {
    out += "//";
    out += parsed->get_host();
  }
  return out;
}

}  // namespace app_lib::common
