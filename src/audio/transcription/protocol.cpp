/*
 * Turns requests and responses into compact JSON and back. Encoding appends straight to one output
 * string, while decoding runs a hand-written cursor, Reader, over the input without building a
 * document tree. The decoders hand Reader::object a callback that reads the value of a known key
 * at the shared cursor position; other keys go through skip_value. A failure anywhere surfaces as
 * false and ends as nullopt, so a half-filled result is never returned. Text is checked as UTF-8
 * on the way in and repaired on the way out.
 */
#include "audio/transcription/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>
#include <system_error>
#include <vector>

#include "common/codecs.h"
#include "confidential_security/worker.h"

namespace app_lib::audio::transcription::protocol {
namespace {

// Values skipped under unknown keys may nest this deep.
constexpr int kMaxSkipDepth = 64;

// The code point must not be a surrogate; string() rules those out before calling. Each
// continuation byte carries six bits under the mark 0x80. U+20AC takes the three-byte branch: 0xE0
// | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// to_chars without a precision picks the shortest digits that read back to the same float, and it
// ignores the locale, so the decimal separator is always a point. Should the conversion fail, a
// plain 0 keeps the surrounding JSON well formed.
void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) value = 0.0f;
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) {
    out.push_back('0');
    return;
  }
  out.append(buffer, end);
}

// A forward cursor over borrowed text, which must outlive the reader. Methods report failure by
// returning false. consume() and literal() leave the cursor in place when they do not match, so
// alternatives can be tried in turn; the larger readers may stop midway, and their failure ends
// the whole decode.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // substr cuts the word short near the end of the input, so a truncated word compares unequal
  // instead of reading past the end. What follows the word is not examined: in "nullx" the x is
  // left for the caller, which then finds neither a comma nor a closing bracket.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Appends the decoded text to out without clearing it, so callers pass an empty string. On
  // failure out may hold the part decoded so far.
  bool string(std::string& out) {
    if (!consume('"')) return false;
    for (;;) {
      if (at_end()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // JSON requires control characters inside strings to be escaped, so a raw line break is
      // refused.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            char32_t code;
            if (!hex4(code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return false;  // lone low surrogate
            if (code >= 0xD800 && code <= 0xDBFF) {
              char32_t low;
              if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, code);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      // Unescaped text is copied one whole character at a time. Malformed UTF-8 is refused here,
      // whereas the writers replace it with U+FFFD.
      const std::size_t length = confidential_security::utf8_sequence_length(s_, i_);
      if (length == 0) return false;
      out.append(s_.substr(i_, length));
      i_ += length;
    }
  }

  // The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number_token(std::string_view& token) {
    const std::size_t start = i_;
    consume('-');
    // After a leading zero no further digit is taken. For "01" the token is "0", and the leftover
    // 1 makes the caller fail where it expects a comma or a closing bracket.
    if (consume('0')) {
    } else if (digit()) {
      while (digit()) {
      }
    } else {
      return false;
    }
    if (consume('.')) {
      if (!digit()) return false;
      while (digit()) {
      }
    }
    if (peek('e') || peek('E')) {
      ++i_;
      // At most one sign is taken: a minus is tried only when there was no plus, so "1e+-5" fails
      // at the digit check.
      if (!consume('+')) consume('-');
      if (!digit()) return false;
      while (digit()) {
      }
    }
    token = s_.substr(start, i_ - start);
    return true;
  }

  // The token is cut out by the JSON grammar first, because from_chars on its own would also take
  // forms such as "inf" and "nan". out is written only on success.
  bool f32(float& out) {
    std::string_view token;
    if (!number_token(token)) return false;
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (end != token.data() + token.size()) return false;
    if (ec == std::errc::result_out_of_range) {
      // Either beyond the largest float (refused: samples stay finite) or in
      // the underflow range, where strtof (correctly rounded) gives the
      // nearest subnormal or signed zero.
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
      // The C conversion functions need a terminated string, which a view into the input does not
      // provide.
      const std::string copy(token);
      // The double only tells which end of the range was missed. 1e39 stays large and is refused,
      // 1e400 becomes infinity and is refused too, while 1e-50 is below 1 and goes on to become a
      // zero with its sign kept. The fixed C locale keeps the point as decimal separator.
      const double wide = ::strtod_l(copy.c_str(), nullptr, c_locale);
      if (!(std::fabs(wide) < 1.0)) return false;
      value = ::strtof_l(copy.c_str(), nullptr, c_locale);
    } else if (ec != std::errc()) {
      return false;
    }
    out = value;
    return true;
  }

  // Checks the syntax of a value while discarding it. The depth limit bounds the recursion, and
  // with it the stack used. object() starts at 1, so 64 nested brackets pass if the innermost pair
  // is empty, but a value inside that pair would be at depth 65 and is refused. Repeated keys
  // within a skipped object are not compared.
  bool skip_value(int depth) {
    if (depth > kMaxSkipDepth) return false;
    skip_ws();
    if (at_end()) return false;
    const char c = s_[i_];
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '{') {
      ++i_;
      skip_ws();
      if (consume('}')) return true;
      for (;;) {
        skip_ws();
        std::string ignored;
        if (!string(ignored)) return false;
        skip_ws();
        if (!consume(':')) return false;
        if (!skip_value(depth + 1)) return false;
        skip_ws();
        if (consume('}')) return true;
        if (!consume(',')) return false;
      }
    }
    if (c == '[') {
      ++i_;
      skip_ws();
      // The empty array is settled before the loop. Inside the loop a value must follow each
      // comma, so "[1,]" fails when the closing bracket is read as a number.
      if (consume(']')) return true;
      for (;;) {
        if (!skip_value(depth + 1)) return false;
        skip_ws();
        if (consume(']')) return true;
        if (!consume(',')) return false;
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    std::string_view token;
    return number_token(token);
  }

  // Walks one object; `member(key)` reads the value of a known key or
  // returns nullopt to have it skipped. Duplicate keys are refused.
  template <class Member>
  bool object(Member&& member) {
    // The cursor stands on the first character of the value when member is called, and member must
    // leave it just behind that value. Returning nullopt requires that nothing was consumed, since
    // skip_value then starts from the same place.
    skip_ws();
    if (!consume('{')) return false;
    std::vector<std::string> seen;
    skip_ws();
    if (consume('}')) return true;
    for (;;) {
      skip_ws();
      std::string key;
      if (!string(key)) return false;
      for (const auto& earlier : seen) {
        if (earlier == key) return false;
      }
      skip_ws();
      if (!consume(':')) return false;
      skip_ws();
      const std::optional<bool> handled = member(key);
      if (handled.has_value()) {
        if (!*handled) return false;
      } else if (!skip_value(1)) {
        return false;
      }
      seen.push_back(std::move(key));
      skip_ws();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  bool finished() {
    skip_ws();
    return at_end();
  }

 private:
  bool digit() {
    if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      ++i_;
      return true;
    }
    return false;
  }

  // The subtraction cannot wrap because the cursor never passes the end of the text. Digits are
  // shifted in from the left, four bits each, so "20ac" yields 0x20AC.
  bool hex4(char32_t& code) {
    if (s_.size() - i_ < 4) return false;
    code = 0;
    for (int k = 0; k < 4; ++k) {
      const int value = common::hex_digit(s_[i_++]);
      if (value < 0) return false;
      code = code << 4 | static_cast<char32_t>(value);
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// After a bad byte the scan moves on by one byte only, so a valid character right behind it is
// kept. The output can outgrow the reserved size, as each replacement takes three bytes for one.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = confidential_security::utf8_sequence_length(text, i);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = confidential_security::utf8_sequence_length(text, i);
      if (length == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid character
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

// The samples 0.5 and NaN with the language "en" become {"audio":[0.5,0],"language":"en"}. An
// absent language is written as null, which keeps it distinct from an empty string.
std::string encode_request(std::span<const float> audio, const std::optional<std::string>& language) {
  std::string out;
  // Typical samples take 10-13 characters; growing from a small buffer would
  // copy a 7 MB request many times over.
  out.reserve(std::max<std::size_t>(128, audio.size() * 12 + 64));
  out.append("{\"audio\":[");
  for (std::size_t k = 0; k < audio.size(); ++k) {
    if (k != 0) out.push_back(',');
    append_f32(out, audio[k]);
  }
  out.append("],\"language\":");
  if (language) {
    out.push_back('"');
    append_json_string(out, *language);
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

// "audio" must be present but may be an empty array. A missing "language" reads the same as null.
// White space around the samples is accepted although the encoder writes none.
std::optional<Request> decode_request(std::string_view text) {
  Reader reader(text);
  Request request;
  bool has_audio = false;
  const bool ok = reader.object([&](const std::string& key) -> std::optional<bool> {
    if (key == "audio") {
      has_audio = true;
      if (!reader.consume('[')) return false;
      reader.skip_ws();
      if (reader.consume(']')) return true;
      for (;;) {
        reader.skip_ws();
        float value;
        if (!reader.f32(value)) return false;
        request.audio.push_back(value);
        reader.skip_ws();
        if (reader.consume(']')) return true;
        if (!reader.consume(',')) return false;
      }
    }
    if (key == "language") {
      if (reader.literal("null")) {
        request.language.reset();
        return true;
      }
      std::string language;
      if (!reader.string(language)) return false;
      request.language = std::move(language);
      return true;
    }
    return std::nullopt;
  });
  // finished() comes last because it tests what is left after the closing brace; a second object
  // on the same line makes the decode fail.
  if (!ok || !has_audio || !reader.finished()) return std::nullopt;
  return request;
}

std::string encode_response(const Response& response) {
  std::string out;
  out.reserve(std::max<std::size_t>(128, response.text.size() + 64));
  out.append("{\"text\":\"");
  append_json_string(out, response.text);
  out.append("\",\"confidence\":");
  // The finite check comes before append_f32, which would turn NaN into 0 and so report a real
  // confidence of zero instead of an unknown one.
  if (response.confidence && std::isfinite(*response.confidence)) {
    append_f32(out, *response.confidence);
  } else {
    out.append("null");
  }
  out.append(",\"is_partial\":");
  out.append(response.is_partial ? "true" : "false");
  out.append(",\"error\":");
  if (response.error) {
    out.push_back('"');
    append_json_string(out, *response.error);
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

// The two flags record that a key was seen, since an empty text and a false is_partial look the
// same as the defaults.
std::optional<Response> decode_response(std::string_view text) {
  Reader reader(text);
  Response response;
  bool has_text = false;
  bool has_partial = false;
  const bool ok = reader.object([&](const std::string& key) -> std::optional<bool> {
    if (key == "text") {
      has_text = true;
      // The text is decoded in place. If it breaks off halfway, the partial text goes away with
      // the response.
      return reader.string(response.text);
    }
    if (key == "is_partial") {
      has_partial = true;
      if (reader.literal("true")) response.is_partial = true;
      else if (reader.literal("false")) response.is_partial = false;
      else return false;
      return true;
    }
    if (key == "confidence") {
      if (reader.literal("null")) return true;
      float value;
      if (!reader.f32(value)) return false;
      response.confidence = value;
      return true;
    }
    if (key == "error") {
      if (reader.literal("null")) return true;
      std::string error;
      if (!reader.string(error)) return false;
      response.error = std::move(error);
      return true;
    }
    return std::nullopt;
  });
  if (!ok || !has_text || !has_partial || !reader.finished()) return std::nullopt;
  return response;
}

}  // namespace app_lib::audio::transcription::protocol
