#pragma once
// ES384 JSON Web Tokens checked against JSON Web Keys, on OpenSSL. The
// algorithm is fixed by the caller, never taken from the token: a header
// that names anything else is refused before any key is touched, so "none"
// and HMAC tokens keyed with a public key cannot pass.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace app_lib::summary::nearai::jwt {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept;
};
using PublicKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct Token {
  nlohmann::ordered_json header;
  nlohmann::ordered_json claims;
  std::string signing_input;  // "header.payload" as sent
  std::string signature;      // raw bytes
};

// Splits and decodes a compact token without verifying anything.
std::expected<Token, std::string> decode(std::string_view token);
// Only the header of a compact token of three parts, unverified: enough to
// find the signing key before the claims and signature are read.
std::expected<nlohmann::ordered_json, std::string> decode_header(std::string_view token);

// A P-384 public key from a JWK (kty "EC", crv "P-384", x and y of 48
// bytes each, base64url).
std::expected<PublicKey, std::string> p384_key(const nlohmann::ordered_json& jwk);

struct Expectations {
  std::string issuer;
  std::chrono::system_clock::time_point now;
  std::chrono::seconds leeway{60};
};

// The token's header names ES384 and its signature (96 bytes r‖s) verifies
// with `key` over SHA-384; `exp` is present and not passed by more than
// the leeway; `iss` equals the expected issuer. `nbf` and `aud` are not
// checked.
std::expected<void, std::string> verify_es384(const Token& token, EVP_PKEY* key, const Expectations& expected);

}  // namespace app_lib::summary::nearai::jwt
