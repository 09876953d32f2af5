#pragma once
// The first bytes of a downloaded model file, checked before a library reads
// the file: a file that is not a model is refused with our own message
// rather than handed to a loader.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace app_lib::common {

inline constexpr std::size_t kModelMagicBytes = 4;

// A speech model: one of the GGML/GGUF magic numbers read as a
// little-endian 32-bit word, in either byte order. `head` is the file's
// first bytes (fewer than four: false).
bool is_ggml_magic(std::span<const unsigned char> head) noexcept;

// A notes model: "GGUF", "ggml", "ggjt" or "ggla" in the first four bytes.
// Errors: "failed to fill whole buffer" for fewer than four bytes, else
// "Invalid model file: magic number [a, b, c, d] doesn't match GGUF/GGML".
std::expected<void, std::string> check_gguf_magic(std::span<const unsigned char> head);

}  // namespace app_lib::common
