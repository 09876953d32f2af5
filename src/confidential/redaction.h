#pragma once
// Personal-data redaction: seven fixed rules in four categories (e-mail
// addresses, web addresses, phone numbers, other numbers) replace what they
// match with fixed tokens. The rules run in a fixed order, each on the result
// of the ones before, so every piece of text is taken by the first rule that
// matches it; scrubbing and counting follow the same precedence.
//
// Fails closed: when a pattern cannot be evaluated (a match limit is hit,
// memory runs out) the caller gets kRedactionFailed, never the text with
// some personal data left in. Ill-formed UTF-8 is tolerated: it matches no
// rule and is copied through as it is.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::confidential {

enum class RuleCategory : std::uint8_t { email = 0, phone = 1, url = 2, number = 3 };

// The categories to scrub. `names` has no rule here: note generation reads
// it for its own instructions.
struct ScrubOptions {
  bool emails = true;
  bool phones = true;
  bool urls = true;
  bool numbers = true;
  bool names = true;
  bool operator==(const ScrubOptions&) const = default;
};

struct DetectedCounts {
  std::uint64_t emails = 0;
  std::uint64_t phones = 0;
  std::uint64_t urls = 0;
  std::uint64_t numbers = 0;
  bool operator==(const DetectedCounts&) const = default;
};

inline constexpr std::string_view kRedactionFailed = "Could not check the text for personal data";

// Bounds on the work of one match attempt, so no input can make a rule run
// away. The defaults are far above anything a transcript needs.
struct MatchLimits {
  std::uint32_t match_limit = 10'000'000;
  std::uint32_t depth_limit = 1'000'000;
  std::uint32_t heap_limit_kib = 64 * 1024;
};

// A new string with the enabled rules applied; the input is not changed.
std::expected<std::string, std::string> scrub_pii_with(std::string_view text, const ScrubOptions& options,
                                                       const MatchLimits& limits = {});

// Matches of every rule, counted per category with the same precedence as a
// scrub with every category on.
std::expected<DetectedCounts, std::string> count_pii(std::string_view text, const MatchLimits& limits = {});

// The ScrubOptions reader: an object whose five keys each default to true
// (other keys ignored), or an array of up to five booleans in field order
// (missing trailing ones true). A non-boolean value or a longer array is an
// error with the JSON reader's wording.
std::expected<ScrubOptions, std::string> read_scrub_options(const nlohmann::ordered_json& value);
// The same from JSON text, through the strict parser (a repeated key is an
// error there).
std::expected<ScrubOptions, std::string> parse_scrub_options(std::string_view json_text);

// {"emails":…,"phones":…,"urls":…,"numbers":…}
nlohmann::ordered_json to_json(const DetectedCounts& counts);

// Overwrites every byte a string owns (its whole capacity, the inline
// buffer included) and releases its storage.
void wipe_string(std::string& text) noexcept;

}  // namespace app_lib::confidential
