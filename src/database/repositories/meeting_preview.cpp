/*
 * Turns stored note results into sidebar text and cuts snippets for search hits. For a preview,
 * notes_from_result streams the JSON through MarkdownReader, and notes_preview walks the notes
 * line by line until one still has content once its block markers, then its inline markup, are
 * removed. Searching works on plain text: contains_ignoring_case answers whether the query occurs,
 * match_context finds where and cuts around it. Both take a short path when text and query are
 * pure ASCII, and otherwise go through the Unicode helpers.
 */
#include "database/repositories/meeting_preview.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/codecs.h"
#include "database/repositories/unicode_text.h"

namespace app_lib::database::repositories {
namespace {

using Json = nlohmann::json;

// In ASCII lower-casing is ASCII's and keeps every offset, and every byte is
// a character, so the snippet needs none of the Unicode work per character.
bool is_ascii(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// text[from, to), with "..." where text was cut off on either side.
std::string between_ellipses(std::string_view text, std::size_t from, std::size_t to) {
  // Needs from <= to <= text.size(): a smaller `to` would wrap the unsigned length, and a `from`
  // past the end makes substr throw.
  std::string out;
  if (from > 0) out += kEllipsis;
  out += text.substr(from, to - from);
  if (to < text.size()) out += kEllipsis;
  return out;
}

// Reads only the top-level "markdown" member while still checking that the
// whole text is JSON, without building the document (results can be large).
class MarkdownReader {
 public:
  std::optional<std::string> markdown;
  bool top_is_object = false;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool string(Json::string_t& value) {
    // A later "markdown" member overwrites this one, which is how the last duplicate wins.
    if (member_of_interest()) markdown = std::move(value);
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_is_object = true;
    // Runs before the depth goes up, while depth_ still describes the level holding this value. In
    // {"markdown":"a","markdown":{"markdown":"b"}} the inner object clears "a" at depth 1, and "b"
    // arrives at depth 2 and is ignored, so the answer is none.
    scalar();
    ++depth_;
    return true;
  }
  bool key(Json::string_t& name) {
    // Deeper keys leave the flag as it was. That does no harm, since the next value at depth 1 is
    // preceded by its own key, which sets the flag anew.
    if (depth_ == 1) key_is_markdown_ = name == "markdown";
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // not an object: no notes, stop reading
    scalar();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool member_of_interest() const { return depth_ == 1 && key_is_markdown_; }
  // A non-string value under "markdown" replaces an earlier string one.
  bool scalar() {
    if (member_of_interest()) markdown.reset();
    return true;
  }

  // Number of containers open. Because a top-level array is refused, depth 1 can only mean
  // directly inside the top-level object.
  int depth_ = 0;
  bool key_is_markdown_ = false;
};

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return s.starts_with(p); });
}

// A negative code point stands for bytes that did not decode. It counts as not white and must be
// kept from the cast, which would turn it into a huge unsigned value.
bool is_white(int code_point) { return code_point >= 0 && text::is_white_space(static_cast<char32_t>(code_point)); }

// The next line of `rest` (split at line feeds, without a carriage return
// before the feed), taken off it.
std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // Without a feed the whole rest is taken, so the loop in notes_preview ends. The npos case needs
  // its own branch: npos + 1 wraps to 0, nothing would be removed and that loop would never
  // finish.
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> notes_from_result(std::string_view result_json) {
  MarkdownReader reader;
  const bool ok = Json::sax_parse(result_json, &reader);
  // `ok` has to be checked even when markdown is set: a text cut off after {"markdown":"a" has
  // already stored "a" when the parse fails.
  if (!ok || !reader.top_is_object) return std::nullopt;
  return std::move(reader.markdown);
}

bool is_rule(std::string_view line) {
  // Blanks between the marks don't count, so "- - -" becomes "---" and is a rule, while "--" is
  // too short and "-*-" mixes marks.
  std::string kept;
  for (const auto& c : text::characters(line)) {
    if (!is_white(c.code_point)) kept.append(line.substr(c.offset, c.size));
  }
  if (kept.size() < 3) return false;
  return std::ranges::all_of(kept, [](char ch) { return ch == '-'; }) ||
         std::ranges::all_of(kept, [](char ch) { return ch == '*'; }) ||
         std::ranges::all_of(kept, [](char ch) { return ch == '_'; });
}

std::string strip_block_markers(std::string_view line) {
  // Quote markers, nested or not, and the blanks between them.
  std::size_t i = 0;
  for (const auto& c : text::characters(line)) {
    if (c.code_point != '>' && !is_white(c.code_point)) break;
    i = c.offset + c.size;
  }
  std::string_view s = line.substr(i);
  // At most one list marker goes, then a checkbox. "> 1. [x] Call" loses "> " above, "1. " in the
  // else branch and "[x] " at the end, leaving "Call".
  if (starts_with_any(s, {"- ", "* ", "+ "})) {
    s = text::trim_start(s.substr(2));
  } else {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // The size test comes first so that both index reads stay in range. The blank after the dot is
    // required, so "3.5 kg" keeps its number.
    if (digits > 0 && s.size() >= digits + 2 && (s[digits] == '.' || s[digits] == ')') && s[digits + 1] == ' ') {
      s = text::trim_start(s.substr(digits + 2));
    }
  }
  if (s.size() > 3 && starts_with_any(s, {"[ ] ", "[x] ", "[X] "})) s.remove_prefix(4);
  return std::string(s);
}

std::string strip_inline_markup(std::string_view input) {
  // Backticks go; a star or underscore stays only inside a word or standing
  // alone, judged by its neighbours among the characters that are not
  // backticks. The walk keeps just those neighbours, not the whole line.
  const text::Characters all = text::characters(input);
  auto it = all.begin();
  const auto end = all.end();
  // Hands out the next character that is not a backtick and moves past it; none at the end, and
  // again on further calls.
  const auto next_kept = [&]() -> std::optional<text::Character> {
    for (; it != end; ++it) {
      if (it->code_point != '`') return *it++;
    }
    return std::nullopt;
  };
  const auto is_marker = [](const text::Character& c) { return c.code_point == '*' || c.code_point == '_'; };
  const auto is_word = [&](const text::Character& c) { return !is_white(c.code_point) && !is_marker(c); };
  std::string out;
  out.reserve(input.size());
  std::optional<text::Character> prev;
  std::optional<text::Character> current = next_kept();
  std::optional<text::Character> next = next_kept();
  // Slides a window of three over the kept characters. prev is the neighbour in the input even if
  // it was dropped from the output. So "**bold** a_b" gives "bold a_b": each star touches another
  // star or the line's edge, while the underscore has a word on both sides. "2 * 3" keeps its
  // star, which has blanks on both sides.
  for (; current; prev = current, current = next, next = next_kept()) {
    const text::Character& c = *current;
    if (is_marker(c)) {
      const bool intra_word = prev && next && is_word(*prev) && is_word(*next);
      const bool standing_alone = (!prev || is_white(prev->code_point)) && (!next || is_white(next->code_point));
      if (!intra_word && !standing_alone) continue;
    }
    out.append(input.substr(c.offset, c.size));
  }
  return out;
}

std::optional<std::string> notes_preview(std::string_view result_json) {
  const auto notes = notes_from_result(result_json);
  if (!notes) return std::nullopt;
  bool in_fence = false;
  for (std::string_view rest = *notes; !rest.empty();) {
    const std::string_view line = text::trim(next_line(rest));
    // Tested before the in_fence skip below, otherwise the closing fence would be skipped as
    // fenced text and the rest of the notes would be lost.
    if (line.size() > 2 && starts_with_any(line, {"```", "~~~"})) {
      in_fence = !in_fence;
      continue;
    }
    // Also guards the front() calls below, which need a non-empty line.
    if (line.empty() || in_fence) continue;
    if (line.front() == '#' || line.front() == '|') continue;
    if (is_rule(line)) continue;
    // "- **Decision:** ship" becomes "**Decision:** ship", then "Decision: ship".
    const std::string stripped = strip_inline_markup(strip_block_markers(line));
    const std::string_view content = text::trim(stripped);
    // A line of markers alone, such as ">", ends up empty here and the search goes on.
    if (content.empty()) continue;
    return std::string(text::first_characters(content, kPreviewCharacters));
  }
  return std::nullopt;
}

std::string match_context(std::string_view text, std::string_view query) {
  if (is_ascii(text) && is_ascii(query)) {
    const std::size_t hit = common::ascii_lower(text).find(common::ascii_lower(query));
    if (hit == std::string::npos) return std::string(text.substr(0, kSnippetFallbackCharacters));
    // Comparing before subtracting keeps the unsigned start from wrapping. A 5-byte query found at
    // 250 in 1000 bytes gives 150 to 355, with dots on both sides.
    return between_ellipses(text, hit >= kSnippetWindowBytes ? hit - kSnippetWindowBytes : 0,
                            std::min(hit + query.size() + kSnippetWindowBytes, text.size()));
  }
  // Lower-casing can change a character's byte length, so a hit in the lowered text is no offset
  // into `text`; `source` maps it back.
  const text::LoweredText lowered = text::lower_each_character(text);
  const std::string lowered_query = text::lower_each_character(query).text;
  const std::size_t hit = lowered.text.find(lowered_query);
  if (hit == std::string::npos) return std::string(text::first_characters(text, kSnippetFallbackCharacters));

  const std::size_t start = lowered.source[hit];
  // The index equals lowered.text.size() when the hit ends the text, so `source` must have an
  // entry one past the last lowered byte.
  const std::size_t end = lowered.source[std::min(hit + lowered_query.size(), lowered.text.size())];

  // Widen both edges outward to character boundaries.
  std::size_t from = start >= kSnippetWindowBytes ? start - kSnippetWindowBytes : 0;
  std::size_t to = std::min(end + kSnippetWindowBytes, text.size());
  // The window is counted in bytes and may land inside a character. With a three-byte character at
  // 99, a `from` of 100 moves back to 99; an edge already on a boundary stays.
  for (const auto& c : text::characters(text)) {
    if (c.offset < from && from < c.offset + c.size) from = c.offset;
    if (c.offset < to && to < c.offset + c.size) to = c.offset + c.size;
  }
  return between_ellipses(text, from, to);
}

bool contains_ignoring_case(std::string_view text, std::string_view query) {
  // Both must be ASCII: the Kelvin sign U+212A lower-cases to a plain "k", so an ASCII query can
  // match non-ASCII text and the other way round.
  if (is_ascii(text) && is_ascii(query)) {
    return common::ascii_lower(text).find(common::ascii_lower(query)) != std::string::npos;
  }
  // Only a yes or no is needed, so no offsets are mapped. Should this lowering and the
  // per-character one in match_context disagree, the snippet falls back to the start of the text.
  return text::to_lower(text).find(text::to_lower(query)) != std::string::npos;
}

}  // namespace app_lib::database::repositories
