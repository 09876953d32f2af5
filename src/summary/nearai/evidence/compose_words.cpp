/*
 * Turns a service's entrypoint and command into one flat list of words and picks a flag's values
 * out of such a list. command_words first asks shell_form whether the entrypoint is a shell,
 * because that decides whether the items of a command list are split again. collect then gathers
 * both members through shell_words and add_word, and variables_allowed must accept the words
 * before they are returned. An unreadable part drops the whole result, so a caller does not get a
 * partial command line.
 */
#include "summary/nearai/evidence/compose_words.h"

#include <algorithm>
#include <array>

#include "common/codecs.h"

namespace app_lib::summary::nearai::evidence {

namespace {

// The length of the UTF-8 sequence at `i` and its code point; a stray byte
// is a character of its own that is no white space.
std::size_t next_char(std::string_view text, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  // Bytes that cannot start a sequence (80 to C1, F5 and above) keep length 1.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
  }
  // A sequence cut off by the end of the text is taken as a single byte, which keeps the caller's
  // substr in range and still moves it forward.
  if (length == 1 || i + length > text.size()) {
    cp = c < 0x80 ? c : 0xFFFD;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte: 1F, 0F or 07 for lengths 2, 3 and 4. For E3
  // 80 80 this starts with 3 and ends at U+3000, a space that separates words.
  char32_t value = c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return length;
}

// Parts a flag from its value so that flag_values sees two words: "--model=a=b" becomes "--model"
// and "a=b". A word without a leading dash, such as "NAME=x", stays whole.
void add_word(std::vector<std::string>& words, std::string word) {
  if (word.starts_with('-')) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) {
      words.push_back(word.substr(0, equals));
      words.push_back(word.substr(equals + 1));
      return;
    }
  }
  words.push_back(std::move(word));
}

bool program_is_shell(std::string_view word) {
  const auto slash = word.rfind('/');
  const std::string_view program = slash == std::string_view::npos ? word : word.substr(slash + 1);
  constexpr std::array<std::string_view, 6> shells{"sh", "ash", "zsh", "bash", "dash", "busybox"};
  return std::ranges::find(shells, program) != shells.end();
}

// Whether an entrypoint runs its command through a shell ("sh -c ...").
bool shell_form(const YamlValue* entrypoint) {
  if (entrypoint == nullptr) return false;
  std::vector<std::string> words;
  if (entrypoint->is_text()) {
    auto split = shell_words(entrypoint->text);
    // Answering false hides nothing: collect splits the same text again and fails, so
    // command_words returns nothing.
    if (!split) return false;
    words = std::move(*split);
  } else if (entrypoint->is_sequence()) {
    for (const auto& item : entrypoint->items) {
      const YamlValue& plain = untag(item);
      if (!plain.is_text()) return false;
      words.push_back(plain.text);
    }
  } else {
    return false;
  }
  if (words.empty() || !program_is_shell(words.front())) return false;
  // A 'c' anywhere in a dashed word counts, which covers joined options such as "-lc" and "-ec".
  return std::ranges::any_of(words, [](const std::string& w) { return w.starts_with('-') && w.contains('c'); });
}

// A missing member adds no words and succeeds; a present value that is neither text nor a sequence
// fails, an explicit null included.
bool collect(const YamlValue* value, bool split_items, std::vector<std::string>& words) {
  if (value == nullptr) return true;
  if (value->is_text()) {
    auto split = shell_words(value->text);
    if (!split) return false;
    for (auto& word : *split) add_word(words, std::move(word));
    return true;
  }
  if (!value->is_sequence()) return false;
  for (const auto& item : value->items) {
    const YamlValue& plain = untag(item);
    if (!plain.is_text()) return false;
    // List items are finished arguments, so "a b" stays one word. Behind a shell an item is a
    // script instead, and "serve --model x" has to become three words for its flag to be found.
    if (!split_items) {
      add_word(words, plain.text);
      continue;
    }
    auto split = shell_words(plain.text);
    if (!split) return false;
    for (auto& word : *split) add_word(words, std::move(word));
  }
  return true;
}

// Every '$' must open a "${...:+alternative}" whose alternative names no
// model flag: anything else lets the host fill in the command.
bool variables_allowed(std::string_view word) {
  std::size_t i = 0;
  while ((i = word.find('$', i)) != std::string_view::npos) {
    // "${GPU:+--fast}" passes, while "$MODEL" and the escape "$$" stop here.
    if (i + 1 >= word.size() || word[i + 1] != '{') return false;
    const auto close = word.find('}', i + 2);
    if (close == std::string_view::npos) return false;
    const std::string_view expression = word.substr(i + 2, close - i - 2);
    const auto alternative_at = expression.find(":+");
    if (alternative_at == std::string_view::npos) return false;
    const std::string_view alternative = expression.substr(alternative_at + 2);
    if (alternative.contains("--model") || alternative.contains("--revision") || alternative.contains("--served")) {
      return false;
    }
    i = close + 1;
  }
  return true;
}

}  // namespace

// Walks the text as a three-state machine. `open` records that a word has begun even while it is
// empty, so a '' b gives "a", "" and "b". Quotes do not end a word: --x='a b' is the one word
// "--x=a b".
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
  enum class State { Outside, Single, Double };
  State state = State::Outside;
  std::vector<std::string> words;
  std::string word;
  bool open = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t length = next_char(text, i, cp);
    const std::string_view ch = text.substr(i, length);
    switch (state) {
      case State::Outside:
        if (common::is_unicode_white_space(cp)) {
          if (open) words.push_back(std::exchange(word, {}));
          open = false;
        } else if (cp == '\'') {
          state = State::Single;
          open = true;
        } else if (cp == '"') {
          state = State::Double;
          open = true;
        } else if (cp == '\\') {
          if (i + 1 >= text.size()) return std::nullopt;
          // A backslash before a newline joins the lines: both bytes vanish and the current word
          // goes on.
          if (text[i + 1] == '\n') {
            i += 2;
            continue;
          }
          char32_t escaped = 0;
          // The escaped character is taken as a whole sequence, so an escaped wide space joins the
          // word instead of ending it.
          const std::size_t escaped_length = next_char(text, i + 1, escaped);
          word += text.substr(i + 1, escaped_length);
          open = true;
          i += 1 + escaped_length;
          continue;
        } else {
          word += ch;
          open = true;
        }
        break;
      case State::Single:
        if (cp == '\'') {
          state = State::Outside;
        } else {
          word += ch;
        }
        break;
      case State::Double:
        if (cp == '"') {
          state = State::Outside;
        } else if (cp == '\\') {
          if (i + 1 >= text.size()) return std::nullopt;
          const char next = text[i + 1];
          // Inside double quotes only these four can be escaped. Before another character the
          // backslash is kept, and that character is read in the next round.
          if (next == '"' || next == '\\' || next == '$' || next == '`') {
            word += next;
            i += 2;
            continue;
          }
          word += '\\';
        } else {
          word += ch;
        }
        break;
    }
    i += length;
  }
  if (state != State::Outside) return std::nullopt;
  if (open) words.push_back(std::move(word));
  return words;
}

std::optional<std::vector<std::string>> command_words(const YamlValue& definition) {
  const YamlValue* entrypoint = definition.find("entrypoint");
  const YamlValue* command = definition.find("command");
  const bool shell = shell_form(entrypoint);
  std::vector<std::string> words;
  // Entrypoint words go first, since a flag that ends the entrypoint takes its values from the
  // command.
  if (!collect(entrypoint, false, words) || !collect(command, shell, words)) return std::nullopt;
  // Checked after splitting, so an unquoted "${A:+--x y}" is refused: its first word "${A:+--x"
  // has no closing brace.
  if (!std::ranges::all_of(words, variables_allowed)) return std::nullopt;
  return words;
}

// Words without a dash belong to the last flag before them, so "--served-model-name a b --port 80"
// gives "a" and "b". A repeated flag adds its values to the same list.
std::vector<std::string> flag_values(std::span<const std::string> words, std::string_view flag) {
  std::vector<std::string> values;
  bool values_follow = false;
  for (const auto& word : words) {
    if (word.starts_with('-')) {
      std::string normal = word;
      std::ranges::replace(normal, '_', '-');
      // For "--revision", "--re" matches and "--r" is too short. Only the copy has its underscores
      // replaced; values are returned as written.
      values_follow = normal == flag || (normal.size() >= 4 && normal.size() < flag.size() && flag.starts_with(normal));
    } else if (values_follow) {
      values.push_back(word);
    }
  }
  return values;
}

}  // namespace app_lib::summary::nearai::evidence
