// Throwing away filler output and shortening immediate repetitions in the
// decoder's text. Pure functions; no state.
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "database/repositories/unicode_text.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::whisper_engine {

namespace {

namespace text = database::repositories::text;

// Video outros, sound labels and stuttered fillers that the decoder invents
// over silence or noise.
constexpr std::array<std::string_view, 9> kFillers = {
    "thank you for watching", "thanks for watching", "like and subscribe", "music playing", "applause",
    "laughter",               "um um um",            "uh uh uh",           "ah ah ah",
};

// Words split at Unicode white space; runs of it give no empty words.
std::vector<std::string_view> split_words(std::string_view input) {
  // The views point into the input, which must outlive them.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (const auto& c : text::characters(input)) {
    // An ill-formed sequence has a negative code point and therefore stays part of a word.
    const bool space = c.code_point >= 0 && text::is_white_space(static_cast<char32_t>(c.code_point));
    if (space) {
      if (start != std::string_view::npos) words.push_back(input.substr(start, c.offset - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = c.offset;
    }
  }
  if (start != std::string_view::npos) words.push_back(input.substr(start));
  return words;
}

// Checks no bounds: the caller must make sure that both runs end within words.
bool same_run(const std::vector<std::string_view>& words, std::size_t a, std::size_t b, std::size_t length) {
  for (std::size_t k = 0; k < length; ++k) {
    if (words[a + k] != words[b + k]) return false;
  }
  return true;
}

}  // namespace

// The share of words that repeat an earlier one, ignoring case: "Go go stop go" has 4 words, 2 of
// them distinct, which gives 0.5.
float calculate_repetition_ratio(std::string_view input) {
  const auto words = split_words(input);
  if (words.empty()) return 0.0f;
  std::unordered_set<std::string> distinct;
  for (auto word : words) distinct.insert(text::to_lower(word));
  return static_cast<float>(words.size() - distinct.size()) / static_cast<float>(words.size());
}

// An empty answer means the whole text was discarded. The order matters: single words are
// collapsed before phrases are compared, and the final ratio judges what is left.
std::string WhisperEngine::clean_repetitive_text(std::string_view input) {
  if (input.empty()) return {};

  const std::string lowered = text::to_lower(input);
  for (auto filler : kFillers) {
    // One filler anywhere, even inside a longer sentence, discards the whole text.
    if (lowered.find(filler) != std::string::npos) return {};
  }

  // Too little variety: "aaaaaaaaaaa", "A a A a A a".
  std::set<int> distinct;
  for (const auto& c : text::characters(input)) {
    // An ill-formed sequence counts as a character of its own kind.
    distinct.insert(c.code_point >= 0 ? c.code_point : -1 - static_cast<int>(c.size));
    if (distinct.size() > 3) break;
  }
  // The size is in bytes: "ha ha ha ha" has 3 distinct characters in 11 bytes and is dropped,
  // while "ha ha ha" with 8 goes on.
  if (distinct.size() <= 3 && input.size() > 10) return {};

  auto words = split_words(input);
  // Returned as it came, with its white space, so "no no" keeps its repetition.
  if (words.size() < 3) return std::string(input);

  std::vector<std::string_view> collapsed;
  collapsed.reserve(words.size());
  for (auto word : words) {
    // Compares exact bytes, so "The the" stays as two words.
    if (collapsed.empty() || collapsed.back() != word) collapsed.push_back(word);
  }

  std::vector<std::string_view> kept;
  if (collapsed.size() < 4) {
    kept = std::move(collapsed);
  } else {
    std::size_t i = 0;
    while (i < collapsed.size()) {
      const std::size_t remaining = collapsed.size() - i;
      if (remaining < 4) {
        kept.push_back(collapsed[i++]);
        continue;
      }
      bool matched = false;
      // Both copies must fit into what remains, so 7 words left allow phrases of up to 3. The
      // shortest matching phrase wins.
      const std::size_t longest = std::min<std::size_t>(remaining / 2, 5);
      for (std::size_t length = 2; length <= longest; ++length) {
        if (same_run(collapsed, i, i + length, length)) {
          kept.insert(kept.end(), collapsed.begin() + static_cast<std::ptrdiff_t>(i),
                      collapsed.begin() + static_cast<std::ptrdiff_t>(i + length));
          // Skips both copies after keeping one; the search resumes behind them, so "go on go on
          // go on" becomes "go on go on".
          i += 2 * length;
          matched = true;
          break;
        }
      }
      if (!matched) kept.push_back(collapsed[i++]);
    }
  }

  std::string joined;
  for (auto word : kept) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }

  // Catches repeats that differ only in case: "Go go GO gO" passes the steps above, but has a
  // ratio of 0.75.
  if (split_words(joined).size() >= 4 && calculate_repetition_ratio(joined) > 0.7f) return {};
  return joined;
}

}  // namespace app_lib::whisper_engine
