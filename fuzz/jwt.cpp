// NVIDIA's attestation tokens and key sets: splitting and decoding a token,
// and turning a key set's keys into P-384 keys.
#include <openssl/evp.h>

#include <chrono>

#include "common/json.h"
#include "fuzz_support.h"
#include "summary/nearai/jwt.h"

namespace jwt = app_lib::summary::nearai::jwt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [control, text] = fuzz::steer(data, size);
  if (control & 1) {
    auto set = app_lib::common::parse_strict(text);
    if (!set || !set->is_object() || !set->contains("keys") || !(*set)["keys"].is_array()) return 0;
    for (const auto& key : (*set)["keys"]) {
      auto made = jwt::p384_key(key);
      if (made) fuzz::require(EVP_PKEY_get_bits(made->get()) == 384, "a key that is not P-384");
    }
    return 0;
  }
  auto token = jwt::decode(text);
  if (!token) return 0;
  fuzz::require(token->header.is_object() && token->claims.is_object(), "a token part that is not an object");
  fuzz::require(text.starts_with(token->signing_input), "a signing input that is not the token's prefix");
  // No key can be made from a header, but the checks before the key must hold.
  static const jwt::PublicKey key = [] {
    EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    return jwt::PublicKey(made);
  }();
  auto verified = jwt::verify_es384(*token, key.get(), {.issuer = "https://x", .now = std::chrono::system_clock::now()});
  fuzz::require(!verified, "a token of the fuzzer verified with a fresh key");
  return 0;
}
