/*
 * Splits UTF-8 text into characters and lower-cases it through ICU. The walks here move on by the
 * size next_character returns, which is at least one byte, so they end on malformed input too and
 * drop nothing. Lower-casing either hands ICU the whole text, so that neighbouring letters count,
 * or one character at a time, so that output bytes can be traced back to their source. White space
 * tests and trimming are passed on to the common codecs.
 */
#include "database/repositories/unicode_text.h"

#include <algorithm>

#include "common/codecs.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace app_lib::database::repositories::text {
namespace {

// One character at `offset`: a well-formed UTF-8 sequence, or the maximal
// ill-formed part there (at least one byte).
Character next_character(std::string_view s, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(offset);
  if (b0 < 0x80) return {offset, 1, b0};
  std::size_t need = 0;
  // Bounds for the first continuation byte only. The four special lead bytes narrow them to shut
  // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned lo = 0x80, hi = 0xBF;
  int cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {offset, 1, -1};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = offset + len;
    // The offending byte is left out of the unit and starts the next character: E2 82 41 gives a
    // two-byte ill-formed unit, then 'A'.
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {offset, len, -1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i) & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {offset, len, cp};
}

std::string lower_root(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // If ICU fails, the text comes back unchanged, not partly lowered.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

Characters::iterator::iterator(std::string_view text, std::size_t offset) : text_(text) {
  current_ = offset < text_.size() ? next_character(text_, offset) : Character{text_.size(), 0, 0};
}

Characters::iterator& Characters::iterator::operator++() {
  // At the end the size is 0, so a further increment stays at the end.
  const std::size_t next = current_.offset + current_.size;
  current_ = next < text_.size() ? next_character(text_, next) : Character{text_.size(), 0, 0};
  return *this;
}

std::size_t Characters::size() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text_.size(); ++count) i += next_character(text_, i).size;
  return count;
}

Characters characters(std::string_view text) { return Characters(text); }

std::string to_lower(std::string_view text) {
  // ICU's string API counts in 32-bit lengths; lower larger texts in pieces
  // cut at character boundaries (the sigma context may then differ at a cut).
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  if (text.size() < kPiece) return lower_root(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = std::min(text.size(), pos + kPiece);
    // Kept for the fallback below, since backing up to a character boundary may bring end down to
    // pos.
    const std::size_t limit = end;
    while (end < text.size() && end > pos && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == pos) end = limit;  // a run of stray continuation bytes: cut anywhere
    out += lower_root(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

LoweredText lower_each_character(std::string_view text) {
  LoweredText out;
  out.text.reserve(text.size());
  out.source.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const Character c = next_character(text, i);
    const std::string_view bytes = text.substr(i, c.size);
    if (c.code_point >= 0 && c.code_point < 0x80) {
      char ch = bytes[0];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      out.text.push_back(ch);
      out.source.push_back(i);
    } else {
      // A lone character has no casing context, so this is the plain
      // (context-free) full lower-case mapping.
      const std::string lowered = c.code_point < 0 ? std::string(bytes) : lower_root(bytes);
      out.text += lowered;
      // One entry per output byte, as lengths can change: "İ" (C4 B0) becomes three bytes (69 CC
      // 87), all pointing to i.
      out.source.insert(out.source.end(), lowered.size(), i);
    }
    i += c.size;
  }
  // Lets a range that ends at the end of the lowered text map back too.
  out.source.push_back(text.size());
  return out;
}

bool is_white_space(char32_t code_point) { return common::is_unicode_white_space(code_point); }

std::string_view trim_start(std::string_view text) { return common::trim_unicode_start(text); }

std::string_view trim(std::string_view text) { return common::trim_unicode(text); }

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // A count beyond the text's length returns the whole text.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += next_character(text, i).size;
  return text.substr(0, i);
}

}  // namespace app_lib::database::repositories::text
