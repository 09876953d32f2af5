#pragma once
// Clean-up of model answers: complete reasoning envelopes are removed, the
// answer trimmed and one surrounding code fence unwrapped; plus the checks
// every cleaned answer passes and the title taken from finished notes.
//
// The reasoning patterns are matched by linear scanners that accept exactly
// the language of the quoted PCRE2 patterns: backtracking on adversarial
// model output (thousands of unclosed openings) would be quadratic. The
// compiled PCRE2 form, with a match limit, stays available as a reference.
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::summary::processor {

class ReasoningPattern {
 public:
  enum class Kind { envelope, marker };
  constexpr ReasoningPattern(Kind kind, std::string_view pattern) : kind_(kind), pattern_(pattern) {}

  std::string_view pattern() const noexcept { return pattern_; }
  // Whether the pattern matches anywhere in `text`; linear time.
  bool is_match(std::string_view text) const;
  // The same through PCRE2 (UTF, UCP) under a match limit; nothing when the
  // limit is reached or the text is not UTF-8.
  std::optional<bool> reference_is_match(std::string_view text) const;
  // Every match replaced with nothing through PCRE2, as reference_is_match.
  std::optional<std::string> reference_remove_all(std::string_view text) const;

 private:
  Kind kind_;
  std::string_view pattern_;
};

inline constexpr ReasoningPattern THINK_ENVELOPE_REGEX{
    ReasoningPattern::Kind::envelope, R"((?is)<think(?:ing)?(?:\s+[^>]*)?>.*?</think(?:ing)?\s*>)"};
inline constexpr ReasoningPattern THINK_MARKER_REGEX{ReasoningPattern::Kind::marker,
                                                     R"((?is)</?think(?:ing)?(?:\s+[^>]*)?>)"};

struct CleanedMarkdown {
  std::string text;
  bool reasoning_removed = false;
};

// Every complete envelope removed (left to right), trimmed, at most one fence unwrapped.
CleanedMarkdown clean_llm_markdown_detailed(std::string_view raw);

// Nothing when `text` passes; else "{label} contained an unterminated
// reasoning marker" or "{label} returned no visible summary content after
// reasoning removal".
std::optional<std::string> require_visible_markdown(std::string_view label, std::string_view text);

// The first level-one heading ("# " in the first column), without its
// leading "# " repetitions, trimmed.
std::optional<std::string> extract_meeting_name_from_markdown(std::string_view markdown);

}  // namespace app_lib::summary::processor
