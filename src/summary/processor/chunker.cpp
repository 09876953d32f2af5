/*
 * Text helpers for building prompts. The chunker turns token counts into character counts, indexes
 * the text by character and slides an overlapping window over it, preferring to cut at a sentence
 * or word end. The privacy block is put together from the scrub options, so the prompt tells the
 * model which details to leave out and which the user kept. Language codes are normalized and
 * looked up by their primary part. The functions share no state.
 */
#include "summary/processor/chunker.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/log.h"
#include "summary/processor/text_utils.h"

namespace app_lib::summary::processor {

namespace {

constexpr std::string_view kTarget = "app_lib::summary::processor";

// Rounds up, so a nonzero token count gives at least one character: 10 tokens are 28.57, hence 29
// characters.
std::uint64_t chars_for_tokens(std::uint64_t tokens) {
  const double value = std::ceil(static_cast<double>(tokens) * kCharsPerToken);
  // Saturating: a cast of an out-of-range double is undefined.
  if (!(value < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// With chunk_size 10 and overlap 2 the window is 29 characters and the overlap 6. A text of 60
// characters without spaces gives [0, 29), [23, 52) and [46, 60). An empty text or a zero
// chunk_size gives no chunks.
std::vector<std::string> chunk_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap) {
  common::log::info(kTarget, "Chunking text with token-based chunk_size: {} and overlap: {}", chunk_size, overlap);
  std::vector<std::string> chunks;
  if (text.empty() || chunk_size == 0) return chunks;

  const std::uint64_t max_chars = chars_for_tokens(chunk_size);
  const std::uint64_t overlap_chars = chars_for_tokens(overlap);

  // Byte offset of every scalar value, plus the end.
  std::vector<std::size_t> offsets;
  // A character takes at least one byte, so this is enough room for all offsets and the end.
  offsets.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    offsets.push_back(pos);
    std::size_t len = 0;
    decode_utf8(text, pos, len);
    pos += len;
  }
  // Counted before the end offset is added; that extra entry makes offsets[count] valid when a
  // window reaches the end of the text.
  const std::uint64_t count = offsets.size();
  offsets.push_back(text.size());

  if (count <= max_chars) {
    common::log::info(kTarget, "Text is shorter than chunk size, returning as a single chunk.");
    chunks.emplace_back(text);
    return chunks;
  }

  // Last occurrence of `needle` (ASCII) whose start lies in [start, end) of
  // the characters and which ends within the window.
  const auto last_in_window = [&](std::uint64_t start, std::uint64_t end,
                                  std::string_view needle) -> std::optional<std::uint64_t> {
    const std::string_view window = text.substr(offsets[start], offsets[end] - offsets[start]);
    const std::size_t hit = window.rfind(needle);
    if (hit == std::string_view::npos) return std::nullopt;
    // Character index just after the needle.
    const std::size_t byte_end = offsets[start] + hit + needle.size();
    // An ASCII needle ends on a character boundary, so byte_end is itself in offsets and the
    // search finds it exactly.
    const auto it = std::lower_bound(offsets.begin(), offsets.end(), byte_end);
    return static_cast<std::uint64_t>(it - offsets.begin());
  };

  std::uint64_t start = 0;
  while (true) {
    // start stays below count, so the subtraction cannot wrap.
    const std::uint64_t end = (count - start <= max_chars) ? count : start + max_chars;
    std::uint64_t cut = end;
    if (end < count) {
      // A cut within the overlap would send the next start back to this one or before it. With
      // start 23 and overlap 6, a sentence end at 28 is 5 characters in and is passed over; the
      // last space is tried next, then the full window is used.
      if (auto after = last_in_window(start, end, ". "); after && *after - start > overlap_chars) {
        cut = *after;
      } else if (auto space = last_in_window(start, end, " "); space && *space - start > overlap_chars) {
        cut = *space;
      }
    }
    chunks.emplace_back(text.substr(offsets[start], offsets[cut] - offsets[start]));
    // Stops once the end is covered; going back by the overlap would emit the tail a second time.
    if (cut >= count) break;
    const std::uint64_t back = cut > overlap_chars ? cut - overlap_chars : 0;
    // Guarantees progress when the overlap is as large as the window: back would then equal start,
    // and the loop would repeat the same chunk forever.
    const std::uint64_t next = std::max(back, start + 1);
    if (next >= count) break;
    start = next;
  }
  common::log::info(kTarget, "Created {} chunks from text", chunks.size());
  return chunks;
}

std::string privacy_rules(const confidential::ScrubOptions& options) {
  // The order here is the order in which the labels appear in the prompt.
  const std::pair<bool, std::string_view> categories[] = {
      {options.phones, "phone numbers"},
      {options.emails, "email addresses"},
      {options.urls, "links"},
      {options.numbers, "ID, card or account numbers"},
  };
  std::string out =
      "PRIVACY RULES (mandatory): The source text is a confidential meeting. Do not invent roles or infer who is "
      "speaking.";
  // The names option decides whether details are listed at all. With names, phones and emails
  // scrubbed, the phone and email labels join the forbidden list, while links and numbers go into
  // the exception sentence. With names off, neither list is written.
  if (options.names) {
    std::string list = "names, addresses, employer or school names, dates of birth";
    std::string kept;
    for (const auto& [scrubbed, label] : categories) {
      if (scrubbed) {
        list += ", ";
        list += label;
      } else {
        if (!kept.empty()) kept += ", ";
        kept += label;
      }
    }
    out += " Refer to people by non-identifying roles where explicitly supported, or as participants. Never write "
           "anyone's personal name, even if it is spoken. Do not include identifying details of any kind: ";
    out += list;
    out += ", or unusual specifics that would identify a participant or third party. Refer to other people by a "
           "non-identifying relationship or role (for example \"a colleague\" or \"a family member\").";
    if (!kept.empty()) {
      out += " Exception: the user chose to keep ";
      out += kept;
      out += " as written in the source text; these may appear in the notes.";
    }
  } else {
    out += " People may be referred to by the names used in the source text.";
  }
  // Depends on the four pattern options and not on names, so scrubbing names alone adds no
  // sentence about placeholders.
  if (options.emails || options.phones || options.urls || options.numbers) {
    out += " Bracketed placeholders such as [EMAIL], [PHONE], [ID], [CARD], [URL] or [NUMBER] mark redacted content: "
           "never reproduce or guess at them.";
  }
  return out;
}

// "PT_br" becomes "pt-br", matches neither full code, and is looked up as "pt", giving Portuguese.
// The full codes must be tested first, since "zh-tw" would otherwise be cut to "zh" and lose
// "Traditional".
std::optional<std::string> language_name_from_code(std::string_view code) {
  std::string normalized(code);
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (normalized == "zh-tw") return "Traditional Chinese";
  if (normalized == "zh-cn") return "Chinese";
  const std::string_view primary = std::string_view(normalized).substr(0, normalized.find('-'));
  // Three-letter codes such as "eng" and an empty code end here with nothing; an unlisted
  // two-letter code falls out of the table search below.
  if (primary.size() != 2) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"en", "English"},   {"zh", "Chinese"},  {"de", "German"},     {"es", "Spanish"},    {"ru", "Russian"},
      {"ko", "Korean"},    {"fr", "French"},   {"ja", "Japanese"},   {"pt", "Portuguese"}, {"ro", "Romanian"},
      {"it", "Italian"},   {"nl", "Dutch"},    {"pl", "Polish"},     {"ar", "Arabic"},     {"hi", "Hindi"},
      {"ta", "Tamil"},     {"tr", "Turkish"},  {"vi", "Vietnamese"}, {"th", "Thai"},       {"uk", "Ukrainian"},
      {"id", "Indonesian"}, {"sv", "Swedish"}, {"cs", "Czech"},      {"da", "Danish"},     {"fi", "Finnish"},
      {"el", "Greek"},     {"he", "Hebrew"},   {"hu", "Hungarian"},  {"no", "Norwegian"},
  };
  for (const auto& [key, name] : kNames) {
    if (key == primary) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace app_lib::summary::processor
