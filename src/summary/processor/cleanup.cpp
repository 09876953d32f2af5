/*
 * Cleans model answers of reasoning blocks and checks what is left. Hand-written scanners find the
 * tags: one pass collects the closing tags, a second pairs openings with them and copies the text
 * between envelopes. Cleaning then trims, unwraps a fence and logs a leftover marker, while the
 * separate visibility check turns such a marker or an empty answer into an error text. The PCRE2
 * versions answer the same questions independently, for comparison with the scanners.
 */
#include "summary/processor/cleanup.h"

// Must come before the include: it makes the unsuffixed pcre2_ names mean the 8-bit functions,
// which take UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "summary/processor/text_utils.h"

namespace app_lib::summary::processor {

namespace {

constexpr std::string_view kTarget = "app_lib::summary::processor";
constexpr std::uint32_t kMatchLimit = 10'000'000;

// Folds ASCII letters alone and ignores the locale, so bytes of multi-byte characters pass
// unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive "think" at `pos` as PCRE2 caseless UCP matching sees it:
// the Kelvin sign U+212A also matches "k". Returns the bytes consumed or 0.
std::size_t match_think(std::string_view text, std::size_t pos) {
  static constexpr char kThin[] = "thin";
  for (std::size_t i = 0; i < 4; ++i) {
    if (pos + i >= text.size() || lower_ascii(text[pos + i]) != kThin[i]) return 0;
  }
  const std::size_t k = pos + 4;
  if (k < text.size() && lower_ascii(text[k]) == 'k') return 5;
  // The Kelvin sign takes three bytes in UTF-8, so the match is 4 + 3 = 7 bytes long.
  if (text.substr(k, 3) == "\xE2\x84\xAA") return 7;
  return 0;
}

bool match_ing(std::string_view text, std::size_t pos) {
  static constexpr char kIng[] = "ing";
  for (std::size_t i = 0; i < 3; ++i) {
    if (pos + i >= text.size() || lower_ascii(text[pos + i]) != kIng[i]) return false;
  }
  return true;
}

// \s of PCRE2 in UCP mode: Unicode separators plus \h and \v.
bool pcre_space(char32_t c) { return is_unicode_white_space(c) || c == 0x180E; }

// The first '>' at or after a position. Scans only move forwards, so the
// remembered answer serves most queries and all queries together stay linear.
class NextGreater {
 public:
  explicit NextGreater(std::string_view text) : text_(text) {}
  std::size_t at_or_after(std::size_t from) {
    // If a search from 5 found 20, a query from 12 can reuse it and one from 21 must search again.
    // An earlier miss holds for any later position, which keeps many unclosed openings from
    // rescanning the rest of the text.
    const bool reusable = queried_ && from >= from_ && (found_ == std::string_view::npos || found_ >= from);
    if (!reusable) {
      found_ = text_.find('>', from);
      from_ = from;
      queried_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::size_t from_ = 0;
  std::size_t found_ = std::string_view::npos;
  bool queried_ = false;
};

// The end of a tag whose name ("think" or "thinking") starts at `name`:
// '>' at once, or white space then everything up to the next '>'.
std::size_t tag_end(std::string_view text, std::size_t name, NextGreater& next_gt) {
  // For "<think mode=x>" the name starts at 1 and ends at 6, the space there allows attributes,
  // and the '>' at 13 gives the end 14. "<thinker>" fails, because 'e' is neither '>' nor white
  // space.
  const std::size_t think = match_think(text, name);
  if (think == 0) return std::string_view::npos;
  const auto after_name = [&](std::size_t p) -> std::size_t {
    if (p >= text.size()) return std::string_view::npos;
    if (text[p] == '>') return p + 1;
    std::size_t len = 0;
    if (!pcre_space(decode_utf8(text, p, len))) return std::string_view::npos;
    const std::size_t gt = next_gt.at_or_after(p + len);
    return gt == std::string_view::npos ? gt : gt + 1;
  };
  const std::size_t p = name + think;
  // The longer name is tried first and the shorter one after it, as the optional group in the
  // pattern does.
  if (match_ing(text, p)) {
    if (auto end = after_name(p + 3); end != std::string_view::npos) return end;
  }
  return after_name(p);
}

// Closing tag "</think(ing)?\s*>" at `pos`; its end or npos.
std::size_t closing_end(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != '<' || text[pos + 1] != '/') return std::string_view::npos;
  const std::size_t think = match_think(text, pos + 2);
  if (think == 0) return std::string_view::npos;
  const auto after = [&](std::size_t p) -> std::size_t {
    // Unlike an opening tag, a closing tag takes nothing but white space before '>', so "</think
    // x>" does not close an envelope.
    while (p < text.size()) {
      if (text[p] == '>') return p + 1;
      std::size_t len = 0;
      if (!pcre_space(decode_utf8(text, p, len))) return std::string_view::npos;
      p += len;
    }
    return std::string_view::npos;
  };
  const std::size_t p = pos + 2 + think;
  if (match_ing(text, p)) {
    if (auto end = after(p + 3); end != std::string_view::npos) return end;
  }
  return after(p);
}

// Byte offsets of one tag, with end just past its '>'.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Every closing tag, in order. Candidates start at distinct "</" and their
// white-space runs cannot overlap another candidate's, so this is linear.
std::vector<Span> closing_tags(std::string_view text) {
  std::vector<Span> out;
  std::size_t pos = 0;
  while ((pos = text.find("</", pos)) != std::string_view::npos) {
    if (auto end = closing_end(text, pos); end != std::string_view::npos) out.push_back({pos, end});
    ++pos;
  }
  return out;
}

// In "a<think>b</think>c" the opening ends at 8 and the closing tag spans 9 to 17, so "a" is
// copied, copying resumes at 17 and the result is "ac". Both indexes move only forwards, which
// keeps the work linear. The first closing tag after an opening ends the envelope, so a nested
// pair leaves its outer closing tag behind.
std::string remove_envelopes(std::string_view text) {
  const std::vector<Span> closings = closing_tags(text);
  std::string out;
  out.reserve(text.size());
  std::size_t next_closing = 0;
  std::size_t copied = 0;
  std::size_t pos = 0;
  NextGreater next_gt(text);
  while (next_closing < closings.size() && (pos = text.find('<', pos)) != std::string_view::npos) {
    const std::size_t open_end = tag_end(text, pos + 1, next_gt);
    // Not a reasoning tag: step past this '<' and leave it in the text to be copied.
    if (open_end == std::string_view::npos) {
      ++pos;
      continue;
    }
    while (next_closing < closings.size() && closings[next_closing].begin < open_end) ++next_closing;
    // Closing tags that begin before the opening tag ends have been skipped. If none remain, later
    // openings cannot be closed either, and the rest is kept as it stands.
    if (next_closing == closings.size()) break;
    out.append(text.substr(copied, pos - copied));
    copied = closings[next_closing].end;
    pos = copied;
  }
  // A removed envelope ends well past 0, so 0 here means nothing was removed.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool contains_marker(std::string_view text) {
  std::size_t pos = 0;
  NextGreater next_gt(text);
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    // The slash is optional, so a stray closing tag counts as a marker too. Attributes are
    // accepted after either form, which is wider than what closing_end takes.
    const std::size_t name = (pos + 1 < text.size() && text[pos + 1] == '/') ? pos + 2 : pos + 1;
    if (tag_end(text, name, next_gt) != std::string_view::npos) return true;
    ++pos;
  }
  return false;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// Both patterns are compiled once, on first use, and the static array owns them, so callers must
// not free the result. A pattern that fails to compile stays null, which the callers report as no
// answer.
pcre2_code* compiled(ReasoningPattern::Kind kind, std::string_view pattern) {
  static const std::array<std::unique_ptr<pcre2_code, CodeDeleter>, 2> codes = [&] {
    std::array<std::unique_ptr<pcre2_code, CodeDeleter>, 2> out;
    // Index 0 is the envelope and 1 the marker; the return below relies on this order.
    for (auto [index, text] : {std::pair{0, THINK_ENVELOPE_REGEX.pattern()}, std::pair{1, THINK_MARKER_REGEX.pattern()}}) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      out[index].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP,
                                     &error, &offset, nullptr));
    }
    return out;
  }();
  (void)pattern;
  return codes[kind == ReasoningPattern::Kind::envelope ? 0 : 1].get();
}

// Ties the PCRE2 context to a scope, so the early returns in reference_remove_all release it as
// well.
struct MatchContext {
  MatchContext() : context(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kMatchLimit);
  }
  ~MatchContext() { pcre2_match_context_free(context); }
  pcre2_match_context* context;
};

}  // namespace

bool ReasoningPattern::is_match(std::string_view text) const {
  if (kind_ == Kind::marker) return contains_marker(text);
  // Removal only deletes text and an envelope is not empty, so a changed length means exactly that
  // one was found.
  return remove_envelopes(text).size() != text.size();
}

std::optional<bool> ReasoningPattern::reference_is_match(std::string_view text) const {
  pcre2_code* code = compiled(kind_, pattern_);
  if (code == nullptr) return std::nullopt;
  MatchContext context;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, context.context);
  pcre2_match_data_free(data);
  // Other negative codes, such as a reached limit or invalid UTF-8, mean that there is no verdict,
  // so they must not be read as "no match".
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;
}

std::optional<std::string> ReasoningPattern::reference_remove_all(std::string_view text) const {
  pcre2_code* code = compiled(kind_, pattern_);
  if (code == nullptr) return std::nullopt;
  MatchContext context;
  // Replacing with nothing cannot lengthen the text; the extra byte is for the terminating zero
  // that PCRE2 writes. length goes in as the capacity and comes back as the result's size without
  // that zero.
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL, nullptr, context.context,
                                  reinterpret_cast<PCRE2_SPTR>(""), 0, reinterpret_cast<PCRE2_UCHAR*>(out.data()),
                                  &length);
  if (rc < 0) return std::nullopt;
  out.resize(length);
  return out;
}

CleanedMarkdown clean_llm_markdown_detailed(std::string_view raw) {
  CleanedMarkdown result;
  const std::string without = remove_envelopes(raw);
  result.reasoning_removed = without != raw;
  // A view into without, which has to outlive it; the text is copied once the fence is gone.
  std::string_view text = trim_unicode(without);

  // None of these is a prefix of another, so their order does not matter. A fence with a different
  // tag, such as "```json", stays in place.
  static constexpr std::string_view kOpenings[] = {"```markdown\n", "```\n", "```markdown\r\n", "```\r\n"};
  for (std::string_view opening : kOpenings) {
    if (text.ends_with("```") && text.size() >= opening.size() + 3 && text.starts_with(opening)) {
      // "```\nHi\n```" is 10 bytes: dropping 4 in front and 3 behind leaves "Hi\n", trimmed to
      // "Hi". The break then keeps an inner fence intact.
      text = trim_unicode(text.substr(opening.size(), text.size() - opening.size() - 3));
      break;
    }
  }
  result.text = std::string(text);
  // Logs the lengths and not the text. The answer is still returned; turning it down is left to
  // require_visible_markdown.
  if (contains_marker(result.text)) {
    common::log::warn(kTarget, "LLM output contains an unterminated reasoning marker (raw_len={}, sanitized_len={})",
                      raw.size(), result.text.size());
  }
  return result;
}

// Returns the error, so an empty optional means the text passed. Emptiness is tested by length
// alone, which expects text that is already trimmed.
std::optional<std::string> require_visible_markdown(std::string_view label, std::string_view text) {
  if (contains_marker(text)) return std::string(label) + " contained an unterminated reasoning marker";
  if (text.empty()) return std::string(label) + " returned no visible summary content after reasoning removal";
  return std::nullopt;
}

// Goes line by line and accepts "\r\n" endings. "## Part" does not start with "# " and is skipped,
// while "# # Plan" gives "Plan". A heading with nothing after its marks gives an empty string, not
// a search for the next one.
std::optional<std::string> extract_meeting_name_from_markdown(std::string_view markdown) {
  std::size_t pos = 0;
  while (pos <= markdown.size()) {
    std::size_t end = markdown.find('\n', pos);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("# ")) {
      while (line.starts_with("# ")) line.remove_prefix(2);
      return std::string(trim_unicode(line));
    }
    // The last line has no newline after it, and an empty text is one empty line, so both end here
    // with no title.
    if (end == markdown.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace app_lib::summary::processor
