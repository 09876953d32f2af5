/*
 * Turns minisign public-key and signature files into PublicKey and SignatureFile values, or into
 * an error text that names the part that failed. The base64 entry points first unwrap the whole
 * file through decode_file and then hand its text to the same file parser the plain entry points
 * use, so both forms obey one set of rules. Each parser caps the size, splits the text into lines,
 * checks line count and comment prefixes, and only then decodes the base64 lines and copies fields
 * from fixed offsets. No signature is checked here.
 */
#include "updates/minisign_format.h"

#include <algorithm>
#include <format>
#include <vector>

#include "common/codecs.h"

namespace app_lib::updates::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<std::string> fail(std::string_view what) { return std::unexpected(std::string(what)); }

// Lines split at "\n" with one "\r" before it dropped; a final newline ends
// the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The exact size check is what lets the callers copy from fixed offsets without further bounds
// checks.
std::expected<common::Bytes, std::string> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = common::base64_decode(line);
  if (!bytes) return std::unexpected(std::format("the {} is not base64", what));
  if (bytes->size() != size) return std::unexpected(std::format("the {} has {} bytes, not {}", what, bytes->size(), size));
  return bytes;
}

std::expected<std::string, std::string> decode_file(std::string_view text, std::string_view what) {
  // Base64 grows data by a third, so a full 4096-byte file takes 5464 characters and passes the
  // 8192 limit. The file parser applies the exact limit again to the decoded text.
  if (text.size() > kMaxFileBytes * 2) return std::unexpected(std::format("the {} is too large", what));
  auto bytes = common::base64_decode(text);
  if (!bytes) return std::unexpected(std::format("the {} is not base64", what));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  if (text.size() > kMaxFileBytes) return fail("the public key file is too large");
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("not a minisign public key file");
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the copy offsets 2 and 10
  // below.
  auto bytes = decode_line(lines[1], 42, "public key");
  if (!bytes) return std::unexpected(bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
  auto file = decode_file(text, "public key");
  if (!file) return std::unexpected(file.error());
  return parse_public_key_file(*file);
}

std::expected<SignatureFile, std::string> parse_signature_file(std::string_view text) {
  if (text.size() > kMaxFileBytes) return fail("the signature file is too large");
  const auto lines = lines_of(text);
  if (lines.size() != 4) return fail("the signature file does not have four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("the signature file has no untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("the signature file has no trusted comment");
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  auto sig = decode_line(lines[1], 74, "signature");
  if (!sig) return std::unexpected(sig.error());
  SignatureFile out;
  const std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
  // The two tags differ only in the case of the second letter, so the comparison has to stay
  // case-sensitive.
  if (algorithm == "Ed") {
    out.algorithm = Algorithm::legacy;
  } else if (algorithm == "ED") {
    out.algorithm = Algorithm::prehashed;
  } else {
    return fail("the signature algorithm is not Ed25519");
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // The prefix is cut off and the rest kept byte for byte, because the global signature covers
  // this text.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return std::unexpected(global.error());
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<SignatureFile, std::string> parse_signature_base64(std::string_view text) {
  auto file = decode_file(text, "signature");
  if (!file) return std::unexpected(file.error());
  return parse_signature_file(*file);
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Walks from the last byte to the first, so an id stored as 01 02 … 08 prints as
  // 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += std::format("{:02X}", *it);
  return out;
}

}  // namespace app_lib::updates::minisign
