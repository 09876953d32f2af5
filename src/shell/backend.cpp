#include "shell/backend.h"

#include <format>

namespace app_lib::shell {

std::string window_not_found(std::string_view label) { return std::format("window `{}` not found", label); }

}  // namespace app_lib::shell
