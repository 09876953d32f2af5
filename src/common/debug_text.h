#pragma once
// Texts in debug notation for log lines: double quotes, with backslash,
// quote and control characters escaped so one record never spans lines.
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::common {

std::string debug_text(std::string_view text);
// A list in the same notation: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace app_lib::common
