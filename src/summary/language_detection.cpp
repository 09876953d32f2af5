/*
 * Picks one language for a set of texts by a weighted vote. Each text is trimmed and its letters
 * counted, texts with too few letters are passed over, and the rest go to a language identifier
 * whose accepted guesses add the letter count to their language. A single heaviest language wins;
 * otherwise the result carries a reason and no language. The default identifier wraps CLD2 and
 * maps its codes to those in the supported table.
 */
#include "summary/language_detection.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cctype>
#include <map>

#include <cld2/public/compact_lang_det.h>
#include <unicode/uchar.h>

#include "confidential_security/stack_scrub.h"
#include "summary/processor/text_utils.h"

namespace app_lib::summary::language_detection {

namespace {

// Entries are compared exactly with the identifier's codes, so they must be in its normalised
// form, such as "he" and "zh".
constexpr std::array<std::string_view, 29> kSupported = {
    "en", "ru", "zh", "es", "pt", "it", "fr", "de", "uk", "ar", "hi", "ja", "he", "pl", "ko",
    "no", "da", "sv", "fi", "tr", "nl", "hu", "cs", "el", "ro", "ta", "vi", "th", "id"};

// Holds no state of its own, so one shared instance can serve all callers.
class Cld2Identifier final : public LanguageIdentifier {
 public:
  std::optional<Identification> identify(std::string_view text) const override {
    // CLD2 takes the length as an int, so a longer text is refused before the cast below could
    // change its value.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    CLD2::Language language3[3];
    int percent3[3] = {0, 0, 0};
    double scores3[3] = {0, 0, 0};
    int text_bytes = 0;
    bool reliable = false;
    int valid_prefix = 0;
    // The checking entry point: transcript bytes are not proven UTF-8.
    const CLD2::Language top = CLD2::ExtDetectLanguageSummaryCheckUTF8(
        text.data(), static_cast<int>(text.size()), true, nullptr, 0, language3, percent3, scores3, nullptr,
        &text_bytes, &reliable, &valid_prefix);
    if (top == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
    const char* raw = CLD2::LanguageCode(top);
    if (raw == nullptr || *raw == '\0') return std::nullopt;
    std::string code(raw);
    std::ranges::transform(code, code.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // These codes stand for no real language and are treated like an unknown result, so they do
    // not reach the supported-language check as a guess.
    if (code == "un" || code == "xxx") return std::nullopt;
    if (code == "iw") code = "he";
    if (code.starts_with("zh")) code = "zh";
    // The share is looked up by language because the summary language need not be the first of the
    // three candidates. If it is not among them, the share stays 0.
    int percent = 0;
    for (int i = 0; i < 3; ++i) {
      if (language3[i] == top) percent = std::max(percent, percent3[i]);
    }
    // A share of 62 gives 0.62. An unreliable result gives 0.0, which is below kMinConfidence, so
    // the vote records it as low confidence even for an unsupported language.
    return Identification{std::move(code), reliable ? percent / 100.0 : 0.0};
  }
};

}  // namespace

std::string_view reason_json_name(SummaryLanguageDetectionReason reason) {
  switch (reason) {
    case SummaryLanguageDetectionReason::Detected: return "detected";
    case SummaryLanguageDetectionReason::Tie: return "tie";
    case SummaryLanguageDetectionReason::LowConfidence: return "low_confidence";
    case SummaryLanguageDetectionReason::Unsupported: return "unsupported";
    case SummaryLanguageDetectionReason::Empty: return "empty";
  }
  // Reached only by a value outside the enumerators, which a cast could produce.
  return "empty";
}

std::string_view reason_variant_name(SummaryLanguageDetectionReason reason) {
  switch (reason) {
    case SummaryLanguageDetectionReason::Detected: return "Detected";
    case SummaryLanguageDetectionReason::Tie: return "Tie";
    case SummaryLanguageDetectionReason::LowConfidence: return "LowConfidence";
    case SummaryLanguageDetectionReason::Unsupported: return "Unsupported";
    case SummaryLanguageDetectionReason::Empty: return "Empty";
  }
  return "Empty";
}

nlohmann::ordered_json to_json(const SummaryLanguageDetection& detection) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["language"] = detection.language ? nlohmann::ordered_json(*detection.language) : nlohmann::ordered_json();
  out["reason"] = reason_json_name(detection.reason);
  return out;
}

const LanguageIdentifier& cld2_identifier() {
  // Built on first use and kept for the rest of the process, so the returned reference can serve
  // as a default argument.
  static const Cld2Identifier IDENTIFIER;
  return IDENTIFIER;
}

bool is_supported(std::string_view code) { return std::ranges::find(kSupported, code) != kSupported.end(); }

std::size_t count_letters(std::string_view text) {
  std::size_t letters = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    const char32_t c = processor::decode_utf8(text, pos, length);
    // The step is the length set by the decoder, so multi-byte characters count once. The
    // replacement character is stepped over without counting.
    pos += length;
    if (c == 0xFFFD) continue;
    if (u_isUAlphabetic(static_cast<UChar32>(c))) ++letters;
  }
  return letters;
}

SummaryLanguageDetection detect_summary_language(std::span<const std::string> texts,
                                                 const LanguageIdentifier& identifier) {
  // The views refer to the caller's strings, so no transcript text is copied here.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return detect_summary_language(std::span<const std::string_view>(views), identifier);
}

SummaryLanguageDetection detect_summary_language(std::span<const std::string_view> texts,
                                                 const LanguageIdentifier& identifier) {
  // The identifier scans the text in calls below this frame.
  const confidential_security::StackScrub scrub;
  using Reason = SummaryLanguageDetectionReason;
  if (texts.empty()) return {std::nullopt, Reason::Empty};
  // Sums letters by language. With "en" at 40 and "de" at 30 and 25, "de" wins by 55 to 40
  // although "en" has the longest single text.
  std::map<std::string, std::uint64_t> weights;
  bool analysed = false;
  bool low_confidence = false;
  for (const std::string_view text : texts) {
    const std::string_view trimmed = processor::trim_unicode(text);
    const std::size_t letters = count_letters(trimmed);
    if (letters < kMinLetters) continue;
    analysed = true;
    const auto guess = identifier.identify(trimmed);
    // The negated comparison also turns away a NaN confidence, which a plain less-than test would
    // let through.
    if (!guess || !(guess->confidence >= kMinConfidence)) {
      low_confidence = true;
    } else if (is_supported(guess->code)) {
      weights[guess->code] += letters;
    }
  }
  if (weights.empty()) {
    if (!analysed) return {std::nullopt, Reason::Empty};
    // Analysed, nothing counted and nothing of low confidence: every guess
    // named an unsupported language.
    return {std::nullopt, low_confidence ? Reason::LowConfidence : Reason::Unsupported};
  }
  std::uint64_t best = 0;
  for (const auto& [code, weight] : weights) best = std::max(best, weight);
  const std::string* winner = nullptr;
  for (const auto& [code, weight] : weights) {
    if (weight != best) continue;
    // A second language with the top weight ends the vote: 60 letters each for "en" and "de" gives
    // Tie and not the alphabetically first code.
    if (winner != nullptr) return {std::nullopt, Reason::Tie};
    winner = &code;
  }
  return {*winner, Reason::Detected};
}

}  // namespace app_lib::summary::language_detection
