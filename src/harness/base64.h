#pragma once
// Standard base64 (RFC 4648, with padding) for byte payloads on the harness's
// JSON lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::harness {

std::string base64_encode(std::string_view bytes);
// nullopt for anything but canonical padded base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace app_lib::harness
