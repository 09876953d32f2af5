#include "common/codecs.h"

#include <algorithm>
#include <charconv>
#include <format>

namespace app_lib::common {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) {
      out += alphabet[(v >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

// The data characters of `text` (padding already removed) as bytes.
std::expected<Bytes, std::string> decode(std::string_view text, bool url, std::string_view what) {
  if (text.size() % 4 == 1) return std::unexpected(std::format("{}: a length of {} characters cannot be complete", what, text.size()));
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = sextet(text[i], url);
    if (v < 0) return std::unexpected(std::format("{}: unexpected character at offset {}", what, i));
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  if (buffer != 0) return std::unexpected(std::format("{}: the last character has unused bits set", what));
  return out;
}

// One UTF-8 character at `pos`: its code point and length, or a negative
// code point for an ill-formed sequence (length at least 1).
struct Decoded {
  long code_point;
  std::size_t size;
};

Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  long cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + len;
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {-1, len};
    cp = (cp << 6) | (byte(i) & 0x3F);
    ++len;
    lo = 0x80, hi = 0xBF;
  }
  return {cp, len};
}

bool white_at(const Decoded& d) noexcept {
  return d.code_point >= 0 && is_unicode_white_space(static_cast<char32_t>(d.code_point));
}

// A number of MAJOR.MINOR.PATCH or a numeric identifier: digits only, no
// leading zero, within 64 bits.
std::expected<std::uint64_t, std::string> version_number(std::string_view part, std::string_view name) {
  if (part.empty()) return std::unexpected(std::format("empty {}", name));
  for (char c : part) {
    if (c < '0' || c > '9') return std::unexpected(std::format("{} {:?} is not a number", name, part));
  }
  if (part.size() > 1 && part[0] == '0') return std::unexpected(std::format("{} {:?} has a leading zero", name, part));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) {
    return std::unexpected(std::format("{} {:?} is too large", name, part));
  }
  return value;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  constexpr std::string_view what = "not base64";
  if (text.size() % 4 != 0) {
    return std::unexpected(std::format("{}: a length of {} characters is not a multiple of four", what, text.size()));
  }
  std::size_t data = text.size();
  if (text.ends_with("==")) {
    data -= 2;
  } else if (text.ends_with('=')) {
    data -= 1;
  }
  return decode(text.substr(0, data), false, what);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode(text, true, "not base64url");
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string hex_encode(const Bytes& bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::format("not hex: odd length {}", text.size()));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::format("not hex: unexpected character at offset {}", hi < 0 ? i : i + 1));
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre_release.empty() || other.pre_release.empty()) {
    return pre_release.empty() <=> other.pre_release.empty();
  }
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  return pre_release.size() <=> other.pre_release.size();
}

std::string SemanticVersion::to_string() const {
  std::string out = std::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre_release[i];
  }
  if (!build.empty()) out += '+' + build;
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto fail = [&](std::string reason) {
    return std::unexpected(std::format("invalid version {:?}: {}", text, reason));
  };
  SemanticVersion version;
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split_dots(build)) {
      if (id.empty()) return fail("empty build identifier");
      for (char c : id) {
        if (!is_identifier_char(c)) return fail(std::format("build identifier {:?} has a character outside [0-9A-Za-z-]", id));
      }
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      if (id.empty()) return fail("empty pre-release identifier");
      for (char c : id) {
        if (!is_identifier_char(c)) {
          return fail(std::format("pre-release identifier {:?} has a character outside [0-9A-Za-z-]", id));
        }
      }
      if (all_digits(id) && id.size() > 1 && id[0] == '0') {
        return fail(std::format("pre-release identifier {:?} has a leading zero", id));
      }
      version.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view names[] = {"major version", "minor version", "patch version"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = version_number(core[i], names[i]);
    if (!value) return fail(value.error());
    *fields[i] = *value;
  }
  return version;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_utf8(text, i);
    if (!white_at(d)) break;
    i += d.size;
  }
  return text.substr(i);
}

std::string_view trim_unicode_end(std::string_view text) noexcept {
  // Forward, so that every character is read from its true start.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    i += d.size;
    if (!white_at(d)) end = i;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) noexcept { return trim_unicode_end(trim_unicode_start(text)); }

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (at(i + 1) < lo || at(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {
char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace app_lib::common
