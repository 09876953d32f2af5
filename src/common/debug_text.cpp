/*
 * Builds quoted, escaped copies of texts for log lines. The list form passes each item through the
 * single-text form, so both escape alike.
 */
#include "common/debug_text.h"

#include <format>

namespace app_lib::common {

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped; the cast
    // lets UTF-8 text through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += std::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace app_lib::common
