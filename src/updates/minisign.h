#pragma once
// Checks a minisign signature with OpenSSL: the key id must be the public
// key's, the Ed25519 signature must hold over the data ("Ed") or over its
// BLAKE2b-512 digest ("ED"), and the global signature must hold over the
// signature and the trusted comment. Nothing is accepted without all three.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updates/minisign_format.h"

namespace app_lib::updates::minisign {

std::expected<void, std::string> verify(const PublicKey& key, const SignatureFile& signature,
                                        std::span<const unsigned char> data);

// The signature as the manifest carries it (base64 of the signature file).
std::expected<void, std::string> verify_base64(const PublicKey& key, std::string_view signature_base64,
                                               std::span<const unsigned char> data);

// One Ed25519 check of `signature` over `message` with the raw 32-byte key.
bool ed25519_verify(std::span<const unsigned char, 32> key, std::span<const unsigned char, 64> signature,
                    std::span<const unsigned char> message);

}  // namespace app_lib::updates::minisign
