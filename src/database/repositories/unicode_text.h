#pragma once
// Unicode text work on UTF-8 (ICU underneath): full lower-casing with the
// root locale, the White_Space property and character-safe cuts. Ill-formed
// bytes are never dropped: each ill-formed sequence counts as one character
// that is not white space and lower-cases to itself.
#include <cstddef>
#include <iterator>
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

// The characters of a text, found one at a time as the walk goes (texts can
// be large: nothing is stored per character).
class Characters {
 public:
  class iterator {
   public:
    using value_type = Character;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view text, std::size_t offset);
    const Character& operator*() const { return current_; }
    const Character* operator->() const { return &current_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return current_.offset == other.current_.offset; }

   private:
    std::string_view text_;
    Character current_{0, 0, 0};
  };

  explicit Characters(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }
  // Counted by walking the text.
  std::size_t size() const;

 private:
  std::string_view text_;
};
Characters characters(std::string_view text);

}  // namespace app_lib::database::repositories::text
