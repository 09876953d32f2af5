/*
 * Checks one signed chat exchange in stages: the record's kind, its three-part text against the
 * model and the freshly hashed bodies, the encoding of the signature, then public key recovery and
 * the address comparison. Recovery yields some key for nearly every well-formed signature, so the
 * proof lies in comparing the address derived from that key with the attested one, not in recovery
 * succeeding. Each refusal returns at once with its own message.
 */
#include "summary/nearai/evidence/signature.h"

#include <openssl/evp.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <format>
#include <mutex>
#include <span>

#include "common/codecs.h"
#include "summary/nearai/evidence/hex.h"
#include "summary/nearai/evidence/keccak.h"

namespace app_lib::summary::nearai::evidence {

namespace {

// The order n of the secp256k1 group, big-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,  //
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

// 1 <= value < n.
bool in_scalar_range(std::span<const std::uint8_t, 32> value) {
  if (std::ranges::all_of(value, [](std::uint8_t b) { return b == 0; })) return false;
  // Both sides are 32 big-endian bytes, so comparing them from the left is a numeric comparison.
  // It is strict: n itself is refused, while n - 1, which ends in 0x40, passes.
  return std::ranges::lexicographical_compare(value, kGroupOrder);
}

// The static context needs no allocation or release, but the library wants its self-test run
// before that context is used. call_once puts the test ahead of the first use even when several
// threads arrive together.
const secp256k1_context* context() {
  static std::once_flag checked;
  std::call_once(checked, [] { secp256k1_selftest(); });
  return secp256k1_context_static;
}

std::string sha256_hex(std::string_view body) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return to_hex(digest);
}

}  // namespace

EthAddress eth_address(const secp256k1_pubkey& public_key) {
  std::array<std::uint8_t, 65> encoded{};
  std::size_t length = encoded.size();
  secp256k1_ec_pubkey_serialize(context(), encoded.data(), &length, &public_key, SECP256K1_EC_UNCOMPRESSED);
  // Byte 0 is the 0x04 format tag and stays out of the hash; the other 64 bytes are the
  // coordinates.
  const Keccak256Digest digest = keccak256(std::span<const std::uint8_t>(encoded).subspan(1));
  EthAddress address{};
  std::ranges::copy(std::span(digest).subspan(12), address.begin());
  return address;
}

std::array<std::uint8_t, 32> personal_message_digest(std::string_view text) {
  // The literal is split after \x19 because a hex escape swallows every hex digit that follows,
  // and the E of Ethereum is one. For the text "m:ab:cd" the number written is 7.
  std::string message = std::format(
      "\x19"
      "Ethereum Signed Message:\n{}",
      text.size());
  message.append(text);
  return keccak256(message);
}

std::expected<void, std::string> check_chat_signature(const ChatSignature& signature, std::string_view model,
                                                      std::string_view request_body, std::string_view response_body,
                                                      std::string_view signing_address) {
  if (signature.signature_kind && *signature.signature_kind != "provider_tee") {
    return std::unexpected("The response was not signed by the model enclave");
  }
  // Split from the right: the model id may itself hold a colon.
  const std::string_view text = signature.text;
  const std::size_t last = text.rfind(':');
  // For "a:b:11:22" last is 6 and middle is 3, which gives the model "a:b" and the hashes "11" and
  // "22". With last at 0 there is no room for a second colon, and last - 1 would wrap round to a
  // search from the end.
  const std::size_t middle =
      last == std::string_view::npos || last == 0 ? std::string_view::npos : text.rfind(':', last - 1);
  if (middle == std::string_view::npos) return std::unexpected("The response signature does not name the model");
  const std::string_view model_part = text.substr(0, middle);
  const std::string_view request_hash = text.substr(middle + 1, last - middle - 1);
  const std::string_view response_hash = text.substr(last + 1);
  if (model_part != model) return std::unexpected("The response signature is for a different model");
  if (request_hash != sha256_hex(request_body))
    return std::unexpected("The signed request does not match what was sent");
  if (response_hash != sha256_hex(response_body)) {
    return std::unexpected("The signed response does not match what was received");
  }

  auto bytes = decode_hex("response signature", signature.signature);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != 65) return std::unexpected("The response signature has the wrong length");
  const std::span<const std::uint8_t, 65> raw(bytes->data(), 65);
  if (!in_scalar_range(raw.subspan<0, 32>()) || !in_scalar_range(raw.subspan<32, 32>())) {
    return std::unexpected("The response signature is malformed");
  }
  const std::uint8_t v = raw[64];
  // Two spellings of the same recovery id are taken, so 28 and 1 both mean 1. The ids 2 and 3 are
  // refused.
  if (v != 0 && v != 1 && v != 27 && v != 28)
    return std::unexpected("The response signature has an invalid recovery id");
  const int recovery_id = v >= 27 ? v - 27 : v;

  // The whole text is hashed, so the signature covers the model and both body hashes compared
  // above.
  const auto digest = personal_message_digest(text);
  secp256k1_ecdsa_recoverable_signature parsed;
  secp256k1_pubkey signer;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &parsed, raw.data(), recovery_id) != 1 ||
      secp256k1_ecdsa_recover(context(), &signer, &parsed, digest.data()) != 1) {
    return std::unexpected("The response signature did not verify");
  }
  const EthAddress signer_address = eth_address(signer);

  auto attested = decode_fixed<20>("signing address", signing_address);
  if (!attested) return std::unexpected(std::move(attested.error()));
  // Two things must hold: the recovered key belongs to the attested address, and the record itself
  // names that address, in the same length and differing at most in letter case.
  if (signer_address != *attested || signature.signing_address.size() != signing_address.size() ||
      !common::equal_ignoring_ascii_case(signature.signing_address, signing_address)) {
    return std::unexpected("The response was not signed by the attested enclave");
  }
  return {};
}

}  // namespace app_lib::summary::nearai::evidence
