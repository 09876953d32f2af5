#include "common/model_header.h"

#include <algorithm>
#include <cstdint>
#include <format>

namespace app_lib::common {

bool is_ggml_magic(std::span<const unsigned char> head) noexcept {
  if (head.size() < kModelMagicBytes) return false;
  const std::uint32_t magic = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
                              std::uint32_t{head[3]} << 24;
  switch (magic) {
    case 0x67676d6c:
    case 0x67676d66:
    case 0x6c6d6767:
    case 0x666d6767:
    case 0x46554747:
    case 0x55475546:
      return true;
    default:
      return false;
  }
}

std::expected<void, std::string> check_gguf_magic(std::span<const unsigned char> head) {
  if (head.size() < kModelMagicBytes) return std::unexpected(std::string("failed to fill whole buffer"));
  static constexpr const char* kMagics[] = {"GGUF", "ggml", "ggjt", "ggla"};
  for (const char* m : kMagics) {
    if (std::equal(head.begin(), head.begin() + kModelMagicBytes, reinterpret_cast<const unsigned char*>(m))) return {};
  }
  return std::unexpected(std::format("Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML",
                                     head[0], head[1], head[2], head[3]));
}

}  // namespace app_lib::common
