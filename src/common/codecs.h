#pragma once
// Byte and text codecs shared by every module: base64 (standard and URL
// alphabets, RFC 4648), lower-case hex, semantic versions and the Unicode
// White_Space trim. Decoders are strict: anything but the canonical form is
// an error, never a best guess.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::common {

using Bytes = std::vector<std::uint8_t>;

// --- base64 -------------------------------------------------------------
// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// Only canonical padded base64: length a multiple of four, padding only at
// the end, unused bits zero. Error "not base64: ..." naming the fault.
std::expected<Bytes, std::string> base64_decode(std::string_view text);

// URL alphabet ('-' and '_'), without padding (as JOSE uses it).
std::string base64url_encode(std::string_view bytes);
// Unpadded base64url; '=' and the standard alphabet's '+' and '/' are
// refused, as are non-zero unused bits. Error "not base64url: ...".
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// --- hex ----------------------------------------------------------------
// Lower-case, two digits per byte.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const Bytes& bytes);
// Either case; an odd length or any other character is an error
// ("not hex: ...").
std::expected<Bytes, std::string> hex_decode(std::string_view text);
// One digit of either case: its value, or -1.
int hex_digit(char c) noexcept;

// --- ASCII case -----------------------------------------------------------
// Only A-Z change; other bytes (UTF-8 included) stay as they are.
std::string ascii_lower(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// --- UTF-8 ----------------------------------------------------------------
// Well-formed UTF-8 only: no overlong forms, surrogates or code points past
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// --- semantic versions (semver.org 2.0.0) ---------------------------------
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                      // ignored when comparing

  // Precedence: numbers, then a version with a pre-release sorts before the
  // same version without one; identifiers compare numerically when both
  // are numeric, numeric before alphanumeric, else in ASCII order; more
  // identifiers win when all before are equal. Build metadata is ignored.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }

  std::string to_string() const;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" exactly: no leading 'v', no leading
// zeros in numbers or numeric identifiers, no empty identifiers, numbers
// within 64 bits. Errors read "invalid version \"...\": <reason>".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// --- Unicode white space ------------------------------------------------
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point) noexcept;
// Strips White_Space characters from both ends (or one end) of UTF-8
// text. An ill-formed byte sequence is never white space and stops the
// trim, so nothing but whole white-space characters is removed.
std::string_view trim_unicode(std::string_view text) noexcept;
std::string_view trim_unicode_start(std::string_view text) noexcept;
std::string_view trim_unicode_end(std::string_view text) noexcept;

}  // namespace app_lib::common
