#pragma once
// UTF-8 helpers shared by the note-generation text operations.
#include <cstddef>
#include <string_view>

namespace app_lib::summary::processor {

// Decodes the scalar value at `pos`; malformed bytes decode as one U+FFFD
// of length 1, so every scan advances.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) noexcept;

// The shared White_Space test and trims of common/codecs.h.
bool is_unicode_white_space(char32_t c) noexcept;

std::string_view trim_unicode(std::string_view text) noexcept;
std::string_view trim_unicode_start(std::string_view text) noexcept;

}  // namespace app_lib::summary::processor
