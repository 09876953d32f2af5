#pragma once
// Tokens and keys in the JOSE forms NVIDIA's attestation service uses, made
// at test time: a public EC key as a JWK, and compact tokens signed with
// ECDSA (r‖s of fixed width, as JWS wants).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/codecs.h"

namespace app_lib::test_support {

struct EvpKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EcKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// "P-256" or "P-384".
inline EcKey make_ec_key(const char* curve) { return EcKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)); }

// `coordinate` is 48 for P-384, 32 for P-256.
inline nlohmann::ordered_json jwk_of(EVP_PKEY* key, std::string kid, std::size_t coordinate = 48) {
  unsigned char point[200];
  std::size_t length = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
  const std::string raw(reinterpret_cast<char*>(point) + 1, length - 1);
  return nlohmann::ordered_json{{"kty", "EC"},
                                {"crv", coordinate == 48 ? "P-384" : "P-256"},
                                {"kid", std::move(kid)},
                                {"x", common::base64url_encode(raw.substr(0, coordinate))},
                                {"y", common::base64url_encode(raw.substr(coordinate))}};
}

// A compact token over `header` and `claims`, signed with ECDSA over
// `digest`, the signature r‖s of `width` bytes each.
inline std::string ec_token(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims, EVP_PKEY* key,
                            const EVP_MD* digest, std::size_t width) {
  const std::string input =
      common::base64url_encode(header.dump()) + "." + common::base64url_encode(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t der_length = 0;
  EVP_DigestSignInit(ctx, nullptr, digest, nullptr, key);
  EVP_DigestSign(ctx, nullptr, &der_length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string der(der_length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &der_length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length));
  std::string raw(2 * width, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(width));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + width, static_cast<int>(width));
  ECDSA_SIG_free(sig);
  return input + "." + common::base64url_encode(raw);
}

inline std::string es384_token(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims,
                               EVP_PKEY* key) {
  return ec_token(header, claims, key, EVP_sha384(), 48);
}

}  // namespace app_lib::test_support
