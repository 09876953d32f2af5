/*
 * Wraps the OpenSSL calls for certificates, revocation lists, names and P-256 keys in functions
 * that return owned values or error texts. Results come back in smart pointers or copied strings,
 * so callers have nothing to free by hand. The parsers and p256_key report through openssl_error,
 * which empties OpenSSL's per-thread error queue, and verify_p256 clears that queue itself.
 */
#include "summary/nearai/evidence/quote_x509.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <array>
#include <vector>

namespace app_lib::summary::nearai {

std::string openssl_error(std::string_view fallback) {
  // Takes the oldest entry, then drops the rest, so a later failure cannot report a leftover from
  // this one.
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(err, text.data(), text.size());
  return std::string(fallback) + " (" + text.data() + ")";
}

std::expected<X509Ptr, std::string> parse_der_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(openssl_error("not a DER certificate"));
  // d2i moves `p` past what it consumed, so `p` reaches the end exactly when the certificate fills
  // the input.
  if (p != der.data() + der.size()) return std::unexpected("trailing bytes after the certificate");
  return cert;
}

std::expected<X509CrlPtr, std::string> parse_der_crl(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) return std::unexpected(openssl_error("not a DER revocation list"));
  if (p != der.data() + der.size()) return std::unexpected("trailing bytes after the revocation list");
  return crl;
}

std::expected<PckExtension, std::string> pck_extension_of(const X509* cert) {
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    const ASN1_OBJECT* oid = X509_EXTENSION_get_object(ext);
    std::array<unsigned char, 32> encoded{};
    unsigned char* out = encoded.data();
    // The first call only measures. Encodings over 32 bytes would not fit the buffer and cannot
    // match the nine-byte OID, so they are skipped.
    const int len = i2d_ASN1_OBJECT(oid, nullptr);
    if (len <= 2 || len > static_cast<int>(encoded.size())) continue;
    i2d_ASN1_OBJECT(oid, &out);
    // Drops the tag and length bytes: the sought OID encodes to 11 bytes, leaving 9 to compare.
    // `out` was advanced by the encoder, so the content is taken from `encoded`.
    const std::span<const std::uint8_t> content(encoded.data() + 2, static_cast<std::size_t>(len - 2));
    if (!std::equal(content.begin(), content.end(), kSgxExtensionOid.begin(), kSgxExtensionOid.end())) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    return parse_pck_extension(std::span<const std::uint8_t>(ASN1_STRING_get0_data(data),
                                                             static_cast<std::size_t>(ASN1_STRING_length(data))));
  }
  return std::unexpected("no Intel SGX extension");
}

std::string name_text(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  // With ESC_MSB masked out, bytes above 127 are written as they are and not as escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the copy has to be made before BIO_free.
  std::string out(data, static_cast<std::size_t>(size > 0 ? size : 0));
  BIO_free(bio);
  return out;
}

std::string common_name(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // -1 starts the search before the first entry; if the subject has several common names, the
  // first is used.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::expected<EvpPkeyPtr, std::string> p256_key(std::span<const std::uint8_t, 64> xy) {
  std::array<unsigned char, 65> point{};
  // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes.
  point[0] = 0x04;
  std::copy(xy.begin(), xy.end(), point.begin() + 1);
  // A writable array because the parameter constructor takes a non-const pointer. The size of 0
  // passed with it makes OpenSSL measure the string.
  std::array<char, 16> group{"prime256v1"};
  std::array<OSSL_PARAM, 3> params{
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params.data()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return std::unexpected(openssl_error("not a P-256 public key"));
  }
  return EvpPkeyPtr(key);
}

bool verify_p256(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  // Has to precede the fixed reads below, which take bytes 0 to 31 as r and 32 to 63 as s.
  if (signature.size() != 64 || !key) return false;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || EVP_PKEY_get_bits(key) != 256) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    // set0 takes over r and s only when it succeeds, so on this path they are still ours and are
    // freed separately. The free functions accept null.
    ECDSA_SIG_free(sig);
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects the DER form of an ECDSA signature, so the raw pair is encoded first.
  // OpenSSL allocates the buffer, which is released below.
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A mismatch returns 0 and other errors may be negative; comparing with 1 turns both into false.
  const bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

}  // namespace app_lib::summary::nearai
