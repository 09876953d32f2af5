/*
 * Builds X.509 certificates in memory with OpenSSL: a self-signed P-256 root when the authority is
 * constructed, then leaves signed with that root's key and returned as PEM text. new_cert fills
 * the fields both kinds share; the caller then sets the issuer, adds extensions and signs last,
 * because the signature covers all of those. Failed steps reported through require throw. The two
 * free functions at the end take a PEM certificate and need no authority.
 */
#include "support/test_authority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <format>
#include <fstream>
#include <stdexcept>

namespace app_lib::test_support {

namespace {

// These deleters let unique_ptr own OpenSSL objects, so a require that throws midway still frees
// them.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::format("test authority: {} failed", what));
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EC key generation");
  return key;
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the caller
// frees the BIO.
std::string read_bio(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  return read_bio(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted, so it loads without a passphrase.
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
  return read_bio(bio.get());
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context carries issuer and subject because "hash" reads the subject's public key and
// "keyid" reads the issuer's key identifier; both must be in place before the call.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "building an extension");
  // X509_add_ext stores a copy, so the extension is freed here either way, and before the check
  // that may throw.
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  require(added == 1, "adding an extension");
}

// Returns a certificate with no issuer, extensions or signature yet. Both times are offsets from
// now, so negative ones lie in the past: -48 h and -24 h give a certificate that expired a day
// ago.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, std::chrono::seconds not_before,
              std::chrono::seconds not_after) {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // With the top bit clear, the positive serial fits 16 DER bytes; a first byte of 0xff becomes
  // 0x7f and needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  require(number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr, "setting the serial");
  BN_free(number);
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count())) != nullptr,
          "setting notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count())) != nullptr,
          "setting notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "setting the subject");
  require(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
  return cert;
}

}  // namespace

// The PEM text is made once, after signing, so root_pem can return a reference that lives as long
// as this object. A moved-from authority has no Impl and may only be destroyed or assigned to.
struct TestAuthority::Impl {
  Key key;
  Cert root;
  std::string pem;
};

TestAuthority::TestAuthority(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  // Starting the root 24 hours back keeps a default leaf, which starts one hour back, inside the
  // root's own validity.
  impl_->root = new_cert(impl_->key.get(), name, -std::chrono::hours(24), std::chrono::hours(24 * 365));
  X509* root = impl_->root.get();
  // Issuer equal to subject is what makes this a root.
  require(X509_set_issuer_name(root, X509_get_subject_name(root)) == 1, "setting the root issuer");
  add_extension(root, root, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root, root, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves copy this identifier through "keyid:always", which fails if the issuer has none.
  add_extension(root, root, NID_subject_key_identifier, "hash");
  require(X509_sign(root, impl_->key.get(), EVP_sha256()) > 0, "signing the root");
  impl_->pem = cert_pem(root);
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it.
TestAuthority::~TestAuthority() = default;
TestAuthority::TestAuthority(TestAuthority&&) noexcept = default;
TestAuthority& TestAuthority::operator=(TestAuthority&&) noexcept = default;

const std::string& TestAuthority::root_pem() const { return impl_->pem; }

std::filesystem::path TestAuthority::write_root(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << impl_->pem;
  // Flushing before the check brings out errors still hidden in the buffer; a file that could not
  // be opened fails here too.
  require(static_cast<bool>(out.flush()), "writing the root file");
  return path;
}

Leaf TestAuthority::issue(const LeafSpec& spec) const {
  require(!spec.dns.empty() || !spec.ip.empty(), "a leaf without names");
  Key key = new_key();
  // The first DNS name becomes the common name, or the first IP address if there are no DNS names.
  const std::string common_name = spec.dns.empty() ? spec.ip.front() : spec.dns.front();
  Cert cert = new_cert(key.get(), common_name, spec.not_before, spec.not_after);
  X509* root = impl_->root.get();
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(root)) == 1, "setting the issuer");
  std::string names;
  for (const auto& dns : spec.dns) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ip) names += (names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), root, NID_subject_alt_name, names);
  add_extension(cert.get(), root, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), root, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), root, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), root, NID_authority_key_identifier, "keyid:always");
  require(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing a leaf");
  return Leaf{.cert_pem = cert_pem(cert.get()), .key_pem = key_pem(key.get())};
}

// Text that holds no readable certificate gives an empty string here, whereas spki_sha256_hex
// throws.
std::string certificate_der(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases
  // it below.
  const int size = i2d_X509(cert, &der);
  std::string out = size > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Hashes the algorithm identifier together with the key, not the whole certificate, so
// certificates sharing a key give the same 64 hex digits.
std::string spki_sha256_hex(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  require(cert != nullptr, "reading a certificate");
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  require(length > 0, "encoding the public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned char byte : digest) hex += std::format("{:02x}", byte);
  return hex;
}

}  // namespace app_lib::test_support
