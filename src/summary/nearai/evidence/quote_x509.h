#pragma once
// OpenSSL helpers shared by the quote verifier and the collateral fetch.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "summary/nearai/evidence/quote.h"

namespace app_lib::summary::nearai {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509CrlFree {
  void operator()(X509_CRL* x) const { X509_CRL_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The oldest queued OpenSSL error as text (or `fallback`); clears the queue.
std::string openssl_error(std::string_view fallback);

// The whole input must be one certificate (or CRL); trailing bytes refused.
std::expected<X509Ptr, std::string> parse_der_certificate(std::span<const std::uint8_t> der);
std::expected<X509CrlPtr, std::string> parse_der_crl(std::span<const std::uint8_t> der);

// The Intel SGX extension of a PCK certificate.
std::expected<PckExtension, std::string> pck_extension_of(const X509* cert);

// "CN=Intel SGX PCK Platform CA, O=Intel Corporation, ...".
std::string name_text(const X509_NAME* name);
// The subject's common name ("" when absent).
std::string common_name(const X509* cert);

// A P-256 public key from its raw X‖Y.
std::expected<EvpPkeyPtr, std::string> p256_key(std::span<const std::uint8_t, 64> xy);
// ECDSA P-256 with SHA-256; `signature` is raw r‖s (64 bytes).
bool verify_p256(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace app_lib::summary::nearai
