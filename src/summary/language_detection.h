#pragma once
// Which language a transcript is in: a weighted vote of per-text guesses by
// a language identifier. Texts with fewer than 20 letters are skipped; a
// guess counts only with confidence of at least 0.25 and for one of the
// supported languages; each counted text weighs its letter count.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::summary::language_detection {

inline constexpr std::size_t kMinLetters = 20;
inline constexpr double kMinConfidence = 0.25;

enum class SummaryLanguageDetectionReason { Detected, Tie, LowConfidence, Unsupported, Empty };

struct SummaryLanguageDetection {
  std::optional<std::string> language;
  SummaryLanguageDetectionReason reason = SummaryLanguageDetectionReason::Empty;
  bool operator==(const SummaryLanguageDetection&) const = default;
};

// "detected", "tie", "low_confidence", "unsupported", "empty".
std::string_view reason_json_name(SummaryLanguageDetectionReason reason);
// "Detected", "Tie", "LowConfidence", "Unsupported", "Empty".
std::string_view reason_variant_name(SummaryLanguageDetectionReason reason);
// {"language": code or null, "reason": name}, in that order.
nlohmann::ordered_json to_json(const SummaryLanguageDetection& detection);

// The language identification facility.
struct Identification {
  std::string code;   // lower case, two letters for the supported set
  double confidence;  // 0..1
};
class LanguageIdentifier {
 public:
  virtual ~LanguageIdentifier() = default;
  virtual std::optional<Identification> identify(std::string_view text) const = 0;
};

// CLD2. The confidence is the top language's share of the text (percent /
// 100), or 0 when CLD2 itself calls the result unreliable; its legacy code
// "iw" reads as "he", and its Chinese variants read as "zh".
const LanguageIdentifier& cld2_identifier();

bool is_supported(std::string_view code);
// Unicode-alphabetic characters of the text.
std::size_t count_letters(std::string_view text);

SummaryLanguageDetection detect_summary_language(std::span<const std::string_view> texts,
                                                 const LanguageIdentifier& identifier = cld2_identifier());
SummaryLanguageDetection detect_summary_language(std::span<const std::string> texts,
                                                 const LanguageIdentifier& identifier = cld2_identifier());

}  // namespace app_lib::summary::language_detection
