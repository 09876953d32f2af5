#pragma once
// The one table of HTTP status texts, for every module's messages.
#include <string>
#include <string_view>

namespace app_lib::common::http {

// The registered reason phrase of a status code ("Not Found"); empty when
// the code has none.
std::string_view reason_phrase(int status) noexcept;
// "404 Not Found"; a code without a registered phrase is written alone
// ("599"), whatever phrase the server sent.
std::string status_text(int status);

}  // namespace app_lib::common::http
