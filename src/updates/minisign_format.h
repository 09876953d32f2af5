#pragma once
// The minisign file formats, read strictly: the public-key file (comment
// line, then base64 of "Ed" + 8-byte key id + 32-byte key) and the
// signature file (untrusted comment, base64 of algorithm + key id +
// 64-byte signature, trusted comment, base64 of the 64-byte global
// signature over signature ‖ trusted comment). Parsing only; the checks
// against OpenSSL live in minisign.h.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app_lib::updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { legacy, prehashed };  // "Ed" over the data, "ED" over its BLAKE2b-512

struct SignatureFile {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Larger inputs are refused before any decoding.
inline constexpr std::size_t kMaxFileBytes = 4096;

// The text of a public-key file.
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The base64 form the build configuration and the manifest carry: base64 of
// the whole file.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

std::expected<SignatureFile, std::string> parse_signature_file(std::string_view text);
std::expected<SignatureFile, std::string> parse_signature_base64(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

}  // namespace app_lib::updates::minisign
