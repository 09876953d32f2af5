/*
 * Converts between hex text and bytes for the evidence checks; decoding reports failure as an
 * error text built from the caller's label, so no partial result is returned.
 */
#include "summary/nearai/evidence/hex.h"

#include "common/codecs.h"

namespace app_lib::summary::nearai::evidence {

std::expected<Bytes, std::string> decode_hex(std::string_view label, std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::unexpected(std::format("Attestation {} is not valid hex", label));
  Bytes out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps text[i + 1] in range.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = common::hex_digit(text[i]);
    const int low = common::hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::unexpected(std::format("Attestation {} is not valid hex", label));
    // The first digit is the high half: "a3" gives 10 and 3, so 10 * 16 + 3 = 163.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::string wrong_length(std::string_view label) { return std::format("Attestation {} has the wrong length", label); }

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace app_lib::summary::nearai::evidence
