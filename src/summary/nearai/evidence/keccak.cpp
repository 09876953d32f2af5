/*
 * Hashes bytes to a 32-byte Keccak-256 digest, through OpenSSL when it supplies the algorithm and
 * through a sponge written here otherwise. A failed OpenSSL call also ends in the built-in path,
 * so callers get a digest and no error. That path XORs input into 25 lanes of 64 bits, permutes
 * them after each full block and once more after padding, then reads the digest from the first
 * four lanes.
 */
#include "summary/nearai/evidence/keccak.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

namespace app_lib::summary::nearai::evidence {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL, 0x000000000000808BULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000AULL, 0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation of lane x + 5y and the lane it moves to, in the order of the
// combined rho and pi walk starting from lane 1.
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

void keccak_f1600(std::uint64_t (&state)[25]) {
  for (const std::uint64_t round_constant : kRoundConstants) {
    std::uint64_t column[5];
    for (int x = 0; x < 5; ++x) {
      column[x] = state[x] ^ state[x + 5] ^ state[x + 10] ^ state[x + 15] ^ state[x + 20];
    }
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = column[(x + 4) % 5] ^ std::rotl(column[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) state[y + x] ^= d;
    }
    // One carried lane is enough to rotate and move 24 lanes in place. First lane 1, rotated by 1,
    // lands in lane 10, then the old lane 10, rotated by 3, lands in lane 7, until the walk closes
    // at lane 1. Lane 0 stays put.
    std::uint64_t carried = state[1];
    for (int i = 0; i < 24; ++i) {
      const std::uint64_t next = state[kLanes[i]];
      state[kLanes[i]] = std::rotl(carried, kRotations[i]);
      carried = next;
    }
    for (int y = 0; y < 25; y += 5) {
      std::uint64_t row[5];
      // The row is copied first because each new lane needs the old values of its two neighbours.
      for (int x = 0; x < 5; ++x) row[x] = state[y + x];
      for (int x = 0; x < 5; ++x) state[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    state[0] ^= round_constant;
  }
}

constexpr std::size_t kRate = 136;

// Lanes are little-endian; XOR byte by byte so the host's order never matters.
void absorb_byte(std::uint64_t (&state)[25], std::size_t offset, std::uint8_t byte) {
  state[offset / 8] ^= static_cast<std::uint64_t>(byte) << (8 * (offset % 8));
}

const EVP_MD* openssl_keccak() {
  // Fetched on the first call and kept for the life of the process; a null result is kept too, so
  // the choice of path does not change later.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "KECCAK-256", nullptr);
  return md;
}

}  // namespace

Keccak256Digest keccak256_builtin(std::span<const std::uint8_t> data) {
  std::uint64_t state[25] = {};
  std::size_t offset = 0;
  for (const std::uint8_t byte : data) {
    absorb_byte(state, offset++, byte);
    if (offset == kRate) {
      keccak_f1600(state);
      offset = 0;
    }
  }
  // The offset is below 136 here, since a full block resets it; empty input or an exact multiple
  // of 136 bytes gets a block of padding alone. At offset 135 both marks fall into one byte, which
  // XOR turns into 0x81.
  absorb_byte(state, offset, 0x01);
  absorb_byte(state, kRate - 1, 0x80);
  keccak_f1600(state);
  Keccak256Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
  return out;
}

bool keccak256_from_openssl() { return openssl_keccak() != nullptr; }

Keccak256Digest keccak256(std::span<const std::uint8_t> data) {
  if (const EVP_MD* md = openssl_keccak()) {
    Keccak256Digest out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) == 1 && length == out.size()) return out;
  }
  return keccak256_builtin(data);
}

Keccak256Digest keccak256(std::string_view data) {
  return keccak256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace app_lib::summary::nearai::evidence
