/*
 * Turns vocabulary text into a table of token strings indexed by id, and token ids back into
 * readable text. parse_vocabulary checks the encoding, collects the lines that hold a token and an
 * id, then sizes and fills the table with U+2581 replaced by a space. detokenize joins tokens from
 * that table and tidies the spaces with a regular expression compiled on first use. argmax stands
 * apart and finds the index of the largest score.
 */
#include "parakeet_engine/model.h"

// The vocabulary reader and the detokeniser: plain text work, apart from the
// ONNX Runtime code so that it builds on its own (the fuzz tree reads with
// it alone).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <format>
#include <memory>
#include <optional>
#include <utility>

namespace app_lib::parakeet_engine {

namespace {

ParakeetError make(ParakeetError::Kind kind, std::string detail = {}) { return ParakeetError{kind, std::move(detail)}; }

// --- Vocabulary ------------------------------------------------------------

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      // Leads 0xc0 and 0xc1 could only spell values below 0x80 in two bytes, so the accepted range
      // starts at 0xc2.
      extra = 1;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end, before the loop reads past it: for the two bytes e2
    // 96, extra is 2 and 0 + 2 >= 2.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. For example, e0 80 80 decodes
    // to 0, which is below 0x800.
    if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) || (extra == 3 && (code < 0x10000 || code > 0x10ffff))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The digits must fill the whole field, so "12a" gives nullopt, as does a value beyond 64 bits.
// The plus sign is removed here because from_chars does not accept one.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string replace_word_marks(std::string_view text) {
  static constexpr std::string_view kMark = "\xe2\x96\x81";  // U+2581
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(kMark, at);
    out.append(text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) break;
    out += ' ';
    at = found + kMark.size();
  }
  return out;
}

// --- Detokeniser pattern -----------------------------------------------------

struct SpacePattern {
  // Stays null when the pattern does not compile; normalise_spaces then returns its text
  // unchanged.
  pcre2_code* code = nullptr;
  SpacePattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Group 1 is set only for a space directly before a word character. A space at the very start,
    // or before punctuation, another space or the end, matches without it and is dropped: " hello
    // , world" becomes "hello, world".
    static constexpr char kPattern[] = R"(\A\s|\s\B|(\s)\b)";
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                         &offset, nullptr);
  }
  ~SpacePattern() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

const SpacePattern& space_pattern() {
  static const SpacePattern DECODE_SPACE_RE;
  return DECODE_SPACE_RE;
}

std::string normalise_spaces(const std::string& text) {
  const auto& pattern = space_pattern();
  if (pattern.code == nullptr) return text;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr), &pcre2_match_data_free);
  if (!match) return text;
  std::string out;
  out.reserve(text.size());
  PCRE2_SIZE at = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (at <= text.size()) {
    // The full text is passed with an offset rather than a shortened view, so \A matches only at
    // the real start of the text.
    const int rc = pcre2_match(pattern.code, subject, text.size(), at, 0, match.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    out.append(text, at, ovector[0] - at);
    // rc is one more than the highest group set: 1 means a space to drop, 2 a space to keep.
    const bool group = rc >= 2 && ovector[2] != PCRE2_UNSET;
    if (group) out += ' ';
    // Every alternative consumes one character, so the loop advances.
    at = std::max(ovector[1], ovector[0] + 1);
  }
  if (at < text.size()) out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

// The ort, io and shape kinds leave detail out, so the reasons parse_vocabulary gives can be read
// only from the detail field.
std::string ParakeetError::display() const {
  switch (kind) {
    case Kind::ort: return "ORT error";
    case Kind::io: return "I/O error";
    case Kind::shape: return "Array shape error";
    case Kind::input_not_found: return std::format("Model input not found: {}", detail);
    case Kind::output_not_found: return std::format("Model output not found: {}", detail);
    case Kind::tensor_shape: return std::format("Failed to get tensor shape for input: {}", detail);
    case Kind::ort_unavailable: return std::format("ONNX Runtime unavailable: {}", detail);
    case Kind::damaged_file: return detail;
  }
  return "ORT error";
}

std::expected<Vocabulary, ParakeetError> parse_vocabulary(std::string_view content) {
  if (!valid_utf8(content)) return std::unexpected(make(ParakeetError::Kind::io, "stream did not contain valid UTF-8"));
  std::vector<std::pair<std::string_view, std::uint64_t>> pairs;
  std::optional<std::uint64_t> blank;
  std::uint64_t largest = 0;
  std::size_t at = 0;
  // The bound is inclusive so that empty content and an empty last line still get a pass; the last
  // line then moves at to size + 1, which ends the loop.
  while (at <= content.size()) {
    auto end = content.find('\n', at);
    const bool last = end == std::string_view::npos;
    std::string_view line = content.substr(at, last ? std::string_view::npos : end - at);
    at = last ? content.size() + 1 : end + 1;
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && std::string_view(" \t\r\n\v\f").find(line.back()) != std::string_view::npos) {
      line.remove_suffix(1);
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view text = line.substr(0, space);
    std::string_view field = line.substr(space + 1);
    field = field.substr(0, field.find(' '));
    auto id = parse_id(field);
    if (!id) continue;
    // This bound also limits the table allocated below, whose size follows the largest id and not
    // the number of lines.
    if (*id > kMaxVocabularyId) {
      return std::unexpected(make(ParakeetError::Kind::io, std::format("vocabulary id {} is out of range", *id)));
    }
    if (text == "<blk>") blank = *id;
    largest = std::max(largest, *id);
    pairs.emplace_back(text, *id);
  }
  if (!blank) return std::unexpected(make(ParakeetError::Kind::io, "Missing <blk> token in vocabulary"));
  Vocabulary vocab;
  // Ids that no line names keep an empty string: with ids 0 and 3 the table has four slots, and 1
  // and 2 are empty.
  vocab.tokens.assign(largest + 1, std::string());
  // When an id occurs twice, the later line wins. The views in pairs point into content, and the
  // copy made here ends that dependence.
  for (const auto& [text, id] : pairs) vocab.tokens[id] = replace_word_marks(text);
  vocab.blank_idx = static_cast<std::int32_t>(*blank);
  return vocab;
}

TimestampedResult detokenize(const Vocabulary& vocab, std::span<const std::int32_t> token_ids,
                             std::span<const std::size_t> frames) {
  TimestampedResult result;
  std::string joined;
  for (auto id : token_ids) {
    // Ids outside the table are skipped. The blank id is not filtered here and would add its
    // "<blk>" text, so callers leave it out.
    if (id < 0 || static_cast<std::size_t>(id) >= vocab.tokens.size()) continue;
    result.tokens.push_back(vocab.tokens[static_cast<std::size_t>(id)]);
    joined += result.tokens.back();
  }
  // Only the joined text is tidied; the entries in result.tokens keep the spaces made from their
  // word marks.
  result.text = normalise_spaces(joined);
  result.timestamps.reserve(frames.size());
  for (auto frame : frames) result.timestamps.push_back(static_cast<float>(frame) * kFrameSeconds);
  return result;
}

// Ties go to the later index, so {1, 3, 3} gives 2. Empty input gives 0, which is then no valid
// index.
std::size_t argmax(std::span<const float> values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[best] > values[i])) best = i;
  }
  return best;
}

}  // namespace app_lib::parakeet_engine
