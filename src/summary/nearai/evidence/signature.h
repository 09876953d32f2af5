#pragma once
// The check that one chat exchange was signed by the attested enclave: the
// host's signature record must name the requested model and the SHA-256 of
// the exact request and response bodies, and its EIP-191 secp256k1
// signature must recover to the attested signing address. Pure.
#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "summary/nearai/evidence/report.h"

namespace app_lib::summary::nearai::evidence {

using EthAddress = std::array<std::uint8_t, 20>;

// The last 20 bytes of Keccak-256 over the key's uncompressed X ‖ Y.
EthAddress eth_address(const secp256k1_pubkey& public_key);

// Keccak-256 of "\x19Ethereum Signed Message:\n" + decimal byte length + text.
std::array<std::uint8_t, 32> personal_message_digest(std::string_view text);

// `signing_address` is the attested address text, as the attestation gave it.
// A signature whose s lies in the upper half of the group order is accepted:
// recovery does not depend on it.
std::expected<void, std::string> check_chat_signature(const ChatSignature& signature, std::string_view model,
                                                      std::string_view request_body, std::string_view response_body,
                                                      std::string_view signing_address);

}  // namespace app_lib::summary::nearai::evidence
