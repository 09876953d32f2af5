#pragma once
// An address as a log line or an error text may show it: scheme, host and
// port only. A typed address can carry a password in its user part and a
// token in its path or query, and the log can be shown from the
// application, so every line that names such an address goes through here.
//
//   log::info(kTarget, "saved for endpoint: {}", common::address_for_log(endpoint));
//   // "https://user:secret@host:8443/v1?key=k"  ->  "https://host:8443"
#include <string>
#include <string_view>

namespace app_lib::common {

// What stands for a text that is not a URL at all.
inline constexpr std::string_view kUnreadableAddress = "[not a URL]";

// "scheme://host[:port]" of a URL (the port only when it is not the
// scheme's default), or kUnreadableAddress.
std::string address_for_log(std::string_view url);

}  // namespace app_lib::common
