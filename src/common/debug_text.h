#pragma once
// Texts in debug notation for log lines: double quotes, with backslash,
// quote and control characters escaped so one record never spans lines.
#include <string>
#include <string_view>

namespace app_lib::common {

std::string debug_text(std::string_view text);

}  // namespace app_lib::common
