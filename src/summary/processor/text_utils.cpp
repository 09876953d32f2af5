/*
 * Decodes one UTF-8 scalar by hand, and hands the white-space test and both trims to the shared
 * codecs.
 */
#include "summary/processor/text_utils.h"

#include "common/codecs.h"

namespace app_lib::summary::processor {

char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The read is unchecked, so pos must be below text.size().
  const unsigned char b0 = byte(pos);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end fails here: E2 82 at pos 0 needs index 2, but the size is 2.
  if (pos + need >= text.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, such as C0 80 giving 0 under min 0x80, with length still 1.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = need + 1;
  return cp;
}

bool is_unicode_white_space(char32_t c) noexcept { return common::is_unicode_white_space(c); }

std::string_view trim_unicode_start(std::string_view text) noexcept { return common::trim_unicode_start(text); }

std::string_view trim_unicode(std::string_view text) noexcept { return common::trim_unicode(text); }

}  // namespace app_lib::summary::processor
