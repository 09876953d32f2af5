#pragma once
// The hex readers of every evidence check. Evidence fields carry hex with an
// optional (possibly repeated) lower-case "0x" and digits of either case;
// the label names the field in the error text the user sees.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <format>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::summary::nearai::evidence {

using Bytes = std::vector<std::uint8_t>;

// "Attestation {label} is not valid hex" for an odd length or a non-hex
// digit; the empty text (and a lone "0x") is no bytes.
std::expected<Bytes, std::string> decode_hex(std::string_view label, std::string_view text);

std::string wrong_length(std::string_view label);  // "Attestation {label} has the wrong length"

// Exactly N bytes, else "Attestation {label} has the wrong length"; the
// errors of decode_hex pass through.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_fixed(std::string_view label, std::string_view text) {
  auto bytes = decode_hex(label, text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != N) return std::unexpected(wrong_length(label));
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

// Lower-case hex, two digits per byte.
std::string to_hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return to_hex(bytes.data(), N);
}

}  // namespace app_lib::summary::nearai::evidence
