#pragma once
// Keccak-256 as Ethereum uses it: the original Keccak padding (0x01), not
// SHA3-256's (0x06). OpenSSL's "KECCAK-256" is used where the installed
// OpenSSL offers it; otherwise our own sponge.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace app_lib::summary::nearai::evidence {

using Keccak256Digest = std::array<std::uint8_t, 32>;

Keccak256Digest keccak256(std::span<const std::uint8_t> data);
Keccak256Digest keccak256(std::string_view data);

// Our own sponge (keccak-f[1600], rate 136 bytes), which keccak256 falls back
// to; public so that both paths are held to the same vectors.
Keccak256Digest keccak256_builtin(std::span<const std::uint8_t> data);

// Whether keccak256 uses OpenSSL's implementation.
bool keccak256_from_openssl();

}  // namespace app_lib::summary::nearai::evidence
