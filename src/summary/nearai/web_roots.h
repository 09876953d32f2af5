#pragma once
// The public web root certificates built into the program (DER), the only
// trust anchors of the attested channel by default.
#include <span>

namespace app_lib::summary::nearai::channel {

std::span<const std::span<const unsigned char>> builtin_web_roots();

}  // namespace app_lib::summary::nearai::channel
