/*
 * Checks that an update package was signed with the expected key, using minisign's two signatures.
 * verify_base64 decodes the signature file and passes it to verify, which compares key ids, checks
 * the package signature and then the one that covers the trusted comment. The first failed step
 * ends the check with an error.
 */
#include "updates/minisign.h"

#include <array>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace app_lib::updates::minisign {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::expected<std::array<unsigned char, 64>, std::string> blake2b512(std::span<const unsigned char> data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  // The chain stops at the first failing step, and the length test makes sure that all 64 bytes
  // were written.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected(std::string("could not hash the update package"));
  }
  return digest;
}

}  // namespace

// A failure inside OpenSSL gives false just as a wrong signature does, so neither can pass.
bool ed25519_verify(std::span<const unsigned char, 32> key, std::span<const unsigned char, 64> signature,
                    std::span<const unsigned char> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because an error may be negative, which would count as true in a plain
  // conversion.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::expected<void, std::string> verify(const PublicKey& key, const SignatureFile& signature,
                                        std::span<const unsigned char> data) {
  // The id is only a label and a match proves nothing, but a mismatch gets a clearer message here.
  if (signature.key_id != key.key_id) {
    return std::unexpected("the update signature was made with another key (key id " +
                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) + ")");
  }
  bool good = false;
  if (signature.algorithm == Algorithm::prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    // In this mode the signed message is the 64-byte digest, not the package.
    good = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    good = ed25519_verify(key.key, signature.signature, data);
  }
  if (!good) return std::unexpected(std::string("the update signature does not match the package"));
  // The signed bytes are the 64 of the first signature followed by the comment, so a 20-byte
  // comment makes 84. This ties the comment to this package's signature.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global)) {
    return std::unexpected(std::string("the trusted comment of the update signature was altered"));
  }
  return {};
}

std::expected<void, std::string> verify_base64(const PublicKey& key, std::string_view signature_base64,
                                               std::span<const unsigned char> data) {
  auto signature = parse_signature_base64(signature_base64);
  if (!signature) return std::unexpected("invalid update signature: " + signature.error());
  return verify(key, *signature, data);
}

}  // namespace app_lib::updates::minisign
