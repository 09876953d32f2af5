#pragma once
// Unicode text work on UTF-8 (ICU underneath): full lower-casing with the
// root locale, the White_Space property and character-safe cuts. Ill-formed
// bytes are never dropped: each ill-formed sequence counts as one character
// that is not white space and lower-cases to itself.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::database::repositories::text {

// Whole-text lower-casing: context rules apply (a word-final capital sigma
// becomes "ς").
std::string to_lower(std::string_view text);

// Lower-casing character by character (no context: capital sigma is always
// "σ"), with the source of every output byte.
struct LoweredText {
  std::string text;
  // source[i]: byte offset in the original of the character that produced
  // text[i]; one more final entry holding the original's length.
  std::vector<std::size_t> source;
};
LoweredText lower_each_character(std::string_view text);

// The shared ones of common/codecs.h, under this module's names.
bool is_white_space(char32_t code_point);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// The first `count` characters (not bytes).
std::string_view first_characters(std::string_view text, std::size_t count);

// Walks a text character by character. `code_point` is negative for an
// ill-formed sequence, which covers `bytes` as one unit.
struct Character {
  std::size_t offset;
  std::size_t size;
  int code_point;
};
std::vector<Character> characters(std::string_view text);

}  // namespace app_lib::database::repositories::text
