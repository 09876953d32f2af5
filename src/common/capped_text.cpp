#include "common/capped_text.h"

namespace app_lib::common {

std::string_view shown_part(std::string_view text, std::size_t limit) noexcept {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size(); ++count) {
    if (count == limit) return text.substr(0, at);
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Only whole sequences count as one character: a cut never splits one.
    std::size_t step = 1;
    while (step < length && at + step < text.size() &&
           (static_cast<unsigned char>(text[at + step]) & 0xC0) == 0x80)
      ++step;
    at += step == length ? length : 1;
  }
  return text;
}

std::string capped(std::string_view text, std::size_t limit) {
  const std::string_view shown = shown_part(text, limit);
  if (shown.size() == text.size()) return std::string(text);
  return std::format("{}… ({} bytes)", shown, text.size());
}

}  // namespace app_lib::common
