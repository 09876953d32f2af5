/*
 * Builds a small certificate hierarchy, quotes and signed collateral in memory with OpenSSL, so
 * that quote verification can be tested without Intel's keys. The constructor makes a root that
 * signs two PCK CAs and a TCB signer; issue_pck() then makes a leaf under one of the CAs, and
 * quote() uses that leaf's key to sign the QE report. collateral() gathers the CRLs, chains and
 * JSON documents, signing each document as the exact text it stores. Dates in PCK and collateral
 * specs are written relative to kKitNow and shifted to the kit's own time.
 */
#include "intel_kit.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/codecs.h"
#include "common/json.h"
#include "common/time_format.h"

namespace app_lib::test_support {
namespace {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// Throws with the name of the failed step, so a failed OpenSSL call stops the test there instead
// of surfacing later as odd test data.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("intel kit: ") + what);
}

// The null check comes before the pointer is wrapped; after that the last shared owner frees the
// key.
Key new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "keygen");
  return Key(key, EVP_PKEY_free);
}

Bytes der_of(X509* cert) {
  // A null pointer makes OpenSSL allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  check(n > 0, "i2d_X509");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The identifier extensions are computed from these two certificates: "hash" reads the subject's
  // key, "keyid" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes a copy, and -1 appends it, so the extension is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The caller owns the result and must free it. The lengths of -1 mean that the texts end at their
// zero byte.
X509_NAME* name_of(const std::string& cn) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fennelstow Test"), -1, -1, 0);
  return name;
}

// The defaults describe an end-entity certificate valid from one day before kKitNow to 3,650 days
// after it. An empty `crl_url` or `sgx_extension` leaves that extension out.
struct CertSpec {
  std::string cn{};
  long serial = 1;
  std::int64_t not_before = kKitNow - 86400;
  std::int64_t not_after = kKitNow + 3650 * 86400;
  bool ca = false;
  std::string crl_url{};
  Bytes sgx_extension{};
};

// A null `issuer` makes a self-signed certificate, which carries its own subject as issuer;
// `issuer_key` must then be its own key.
Cert make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
  X509_NAME* subject = name_of(spec.cn);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509_NAME_free(subject);
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(spec.not_after));
  // The key has to be in place before the extensions are added, because the subject key identifier
  // is a hash of it.
  X509_set_pubkey(cert, key);
  X509* signer = issuer ? issuer : cert;
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  // This has to follow the subject key identifier: for the self-signed root the issuer is this
  // same certificate, and the identifier is read from it.
  add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (spec.ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    // The CAs sign revocation lists as well as certificates, so cRLSign is needed beside
    // keyCertSign.
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,nonRepudiation");
  }
  if (!spec.crl_url.empty()) add_ext(cert, signer, NID_crl_distribution_points, ("URI:" + spec.crl_url).c_str());
  if (!spec.sgx_extension.empty()) {
    // The 1 restricts the text to the dotted form. The extension is built by hand because its
    // content is ready-made DER, and the object and data are copied, hence the three frees.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113741.1.13.1", 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, spec.sgx_extension.data(), static_cast<int>(spec.sgx_extension.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(oid);
  }
  // Signing comes last, since the signature covers everything set above.
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "X509_sign");
  return Cert(cert, X509_free);
}

// An empty `revoked` still gives a valid signed list, one without entries. The list is current
// from a day before `now` to 30 days after it.
Bytes make_crl(X509* issuer, EVP_PKEY* key, const std::vector<long>& revoked, std::int64_t now) {
  X509_CRL* crl = X509_CRL_new();
  // Counts from zero like the certificate version: 1 means a v2 list.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
  ASN1_TIME* last = ASN1_TIME_set(nullptr, static_cast<time_t>(now - 86400));
  ASN1_TIME* next = ASN1_TIME_set(nullptr, static_cast<time_t>(now + 30 * 86400));
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(entry, number);
    X509_REVOKED_set_revocationDate(entry, last);
    // add0 hands the entry over to the list, so it is not freed here. The serial was copied into
    // the entry, so `number` is.
    X509_CRL_add0_revoked(crl, entry);
    ASN1_INTEGER_free(number);
  }
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  // Sorting changes the order of the entries and so has to happen before the list is signed.
  X509_CRL_sort(crl);
  check(X509_CRL_sign(crl, key, EVP_sha256()) > 0, "X509_CRL_sign");
  unsigned char* out = nullptr;
  const int n = i2d_X509_CRL(crl, &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  X509_CRL_free(crl);
  return der;
}

// r‖s of an ECDSA P-256 / SHA-256 signature.
Bytes sign_raw(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  check(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1, "sign init");
  // The first call, without a buffer, gives only the largest possible size. The second sets `len`
  // to the real one, which can be smaller, and the parser below relies on that.
  check(EVP_DigestSign(md, nullptr, &len, message.data(), message.size()) == 1, "sign size");
  Bytes der(len);
  check(EVP_DigestSign(md, der.data(), &len, message.data(), message.size()) == 1, "sign");
  EVP_MD_CTX_free(md);
  // The parser moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  Bytes raw(64);
  // Padding to 32 bytes keeps both halves in place: an r that needs only 31 bytes gets a leading
  // zero instead of shifting s.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

// --- a small DER writer for the SGX extension ---------------------------------
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  // DER lengths have a short form below 128 and then one or two length bytes: 100 gives 64, 200
  // gives 81 C8, and 300 gives 82 01 2C. Content has to stay below 65,536 bytes.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Each arc is appended as one byte, which is valid DER only below 128; the largest used here is
// 18.
Bytes sgx_oid(std::initializer_list<std::uint8_t> arcs) {
  Bytes content{0x2A, 0x86, 0x48, 0x86, 0xF8, 0x4D, 0x01, 0x0D, 0x01};
  content.insert(content.end(), arcs.begin(), arcs.end());
  return tlv(0x06, content);
}
Bytes der_int(unsigned value) {
  Bytes content;
  // The loop runs at least once so that 0 still gets a content byte, as 02 01 00.
  do {
    content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xFF));
    value >>= 8;
  } while (value);
  // DER integers are signed, so a leading byte of 0x80 or more needs a zero before it: 200 becomes
  // 02 02 00 C8.
  if (content.front() & 0x80) content.insert(content.begin(), 0);
  return tlv(0x02, content);
}
Bytes octets(std::span<const std::uint8_t> bytes) { return tlv(0x04, Bytes(bytes.begin(), bytes.end())); }

// Each entry is a sequence of an OID and its value. Five of them sit at the top level, and the
// second holds the TCB entries as a sequence of its own.
Bytes sgx_extension(const PckSpec& spec) {
  Bytes tcb;
  // Components count from 0 but their arcs from 1, so component 0 is under 2.1 and component 15
  // under 2.16. The PCE SVN follows at 2.17 and the components again, as one octet string, at
  // 2.18.
  for (std::uint8_t i = 0; i < 16; ++i)
    tcb = cat({tcb, tlv(0x30, cat({sgx_oid({2, static_cast<std::uint8_t>(i + 1)}), der_int(spec.tcb_components[i])}))});
  tcb = cat({tcb, tlv(0x30, cat({sgx_oid({2, 17}), der_int(spec.pce_svn)}))});
  tcb = cat({tcb, tlv(0x30, cat({sgx_oid({2, 18}), octets(spec.tcb_components)}))});
  const std::array<std::uint8_t, 16> ppid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return tlv(0x30, cat({tlv(0x30, cat({sgx_oid({1}), octets(ppid)})), tlv(0x30, cat({sgx_oid({2}), tlv(0x30, tcb)})),
                        tlv(0x30, cat({sgx_oid({3}), octets(spec.pce_id)})),
                        tlv(0x30, cat({sgx_oid({4}), octets(spec.fmspc)})),
                        tlv(0x30, cat({sgx_oid({5}), tlv(0x0A, Bytes{0})}))}));
}

// Quote fields are little-endian, unlike the DER lengths above: 2 is written as 02 00.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <std::size_t N>
void put(Bytes& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

std::string date_text(std::int64_t seconds) {
  auto t = app_lib::common::DateTimeUtc::from_unix(seconds);
  std::string text = app_lib::common::format_rfc3339(*t);  // ...+00:00
  // The first 19 characters are the date and time without the offset, so
  // "2025-01-01T00:00:00+00:00" becomes "2025-01-01T00:00:00Z".
  return text.substr(0, 19) + "Z";
}

std::string hex_upper(std::span<const std::uint8_t> bytes) { return to_upper_hex(bytes); }

}  // namespace

std::string to_upper_hex(std::span<const std::uint8_t> bytes) {
  std::string out = app_lib::common::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Reading unsigned keeps bytes above 127 from turning negative, which would break both isalnum
  // and the table index. A line feed becomes %0A.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char digits[] = "0123456789ABCDEF";
      out += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return out;
}

// Copies byte for byte, zero bytes included, so binary DER can serve as a response body.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

struct IntelKit::Impl {
  Key root_key, platform_key, processor_key, tcb_key;
  Cert root, platform_ca, processor_ca, tcb_signer;
  Bytes root_der;
  std::int64_t now = kKitNow;
  // Mutable because issue_pck() is const yet takes a new serial each time. Starting at 100 keeps
  // leaves clear of the fixed serials 1 to 4.
  mutable long next_serial = 100;
  // Times in specs are on the kit's calendar: moved by this to `now`.
  std::int64_t shift(std::int64_t t) const { return t + (now - kKitNow); }
};

// The given URL becomes the CRL distribution point of all four certificates made here; PCK leaves
// get none.
IntelKit::IntelKit(std::string root_crl_url, std::int64_t now) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.now = now;
  const std::int64_t from = now - 86400;
  const std::int64_t until = now + 3650 * 86400;
  i.root_key = new_key();
  i.platform_key = new_key();
  i.processor_key = new_key();
  i.tcb_key = new_key();
  // The null issuer and the root's own key in both places make this one self-signed.
  i.root = make_cert({.cn = "Test SGX Root CA", .serial = 1, .not_before = from, .not_after = until, .ca = true,
                      .crl_url = root_crl_url},
                     i.root_key.get(), nullptr, i.root_key.get());
  i.platform_ca = make_cert({.cn = "Test SGX PCK Platform CA", .serial = 2, .not_before = from, .not_after = until,
                             .ca = true, .crl_url = root_crl_url},
                            i.platform_key.get(), i.root.get(), i.root_key.get());
  i.processor_ca = make_cert({.cn = "Test SGX PCK Processor CA", .serial = 3, .not_before = from, .not_after = until,
                              .ca = true, .crl_url = root_crl_url},
                             i.processor_key.get(), i.root.get(), i.root_key.get());
  // `ca` stays false: this certificate signs collateral documents, not other certificates.
  i.tcb_signer = make_cert(
      {.cn = "Test SGX TCB Signing", .serial = 4, .not_before = from, .not_after = until, .crl_url = root_crl_url},
      i.tcb_key.get(), i.root.get(), i.root_key.get());
  i.root_der = der_of(i.root.get());
}

IntelKit::~IntelKit() = default;

const Bytes& IntelKit::root_der() const { return impl_->root_der; }
std::chrono::system_clock::time_point IntelKit::now() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(impl_->now));
}
// Must equal the serial given to the platform CA in the constructor; tests need it to revoke that
// CA.
long IntelKit::platform_ca_serial() const { return 2; }

Pck IntelKit::issue_pck(const PckSpec& spec) const {
  auto& i = *impl_;
  Key key = new_key();
  const long serial = i.next_serial++;
  // The certificate and the key have to be chosen by the same flag, or the leaf's signature would
  // not match its issuer.
  X509* ca = spec.platform ? i.platform_ca.get() : i.processor_ca.get();
  EVP_PKEY* ca_key = spec.platform ? i.platform_key.get() : i.processor_key.get();
  Cert leaf = make_cert({.cn = "Test SGX PCK Certificate",
                         .serial = serial,
                         .not_before = i.shift(spec.not_before),
                         .not_after = i.shift(spec.not_after),
                         .sgx_extension = sgx_extension(spec)},
                        key.get(), ca, ca_key);
  Pck out;
  // Leaf first, then its CA, then the root, each certificate followed by its issuer.
  out.chain_pem = pem_of(leaf.get()) + pem_of(ca) + pem_of(i.root.get());
  out.leaf_der = der_of(leaf.get());
  out.serial = serial;
  out.platform = spec.platform;
  // The leaf's private key goes along because quote() signs the QE report with it.
  out.key = key;
  return out;
}

// Fills 32 bytes from A0 to BF. The QE report and the QE identity both take the value from here,
// so they agree.
std::array<std::uint8_t, 32> IntelKit::qe_mr_signer() {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(0xA0 + k);
  return out;
}

Bytes IntelKit::quote(const QuoteSpec& spec, const Pck& pck) const {
  // A new key per call, so two quotes from the same spec and PCK still differ.
  Key attestation = new_key();
  // Raw X‖Y of the attestation key.
  std::array<std::uint8_t, 65> point{};
  std::size_t point_len = 0;
  check(EVP_PKEY_get_octet_string_param(attestation.get(), "encoded-pub-key", point.data(), point.size(), &point_len) == 1 &&
            point_len == 65,
        "public point");
  // The encoded point is one format byte followed by X and Y, 65 bytes in all; the quote stores
  // only the last 64.
  Bytes key_xy(point.begin() + 1, point.end());

  Bytes q;
  // The header comes to 2 + 2 + 4 + 4 + 16 + 20 = 48 bytes.
  put16(q, spec.version);
  put16(q, 2);
  put32(q, spec.sgx ? 0 : 0x81);
  put32(q, 0);
  for (int k = 0; k < 16; ++k) q.push_back(static_cast<std::uint8_t>(0x90 + k));  // QE vendor id
  for (int k = 0; k < 20; ++k) q.push_back(0);
  Bytes body;
  if (spec.sgx) {
    body.assign(384, 0);
    std::memcpy(body.data() + 320, spec.report_data.data(), 64);
  } else {
    body.assign(584, 0);
    std::memcpy(body.data(), spec.tee_tcb_svn.data(), 16);
    std::memcpy(body.data() + 120, spec.td_attributes.data(), 8);
    std::memcpy(body.data() + 136, spec.mr_td.data(), 48);
    std::memcpy(body.data() + 184, spec.mr_config_id.data(), 48);
    // Four registers of 48 bytes start at 328, 376, 424 and 472 and end at 520, where the report
    // data begins.
    for (std::size_t r = 0; r < 4; ++r) std::memcpy(body.data() + 328 + 48 * r, spec.rtmr[r].data(), 48);
    std::memcpy(body.data() + 520, spec.report_data.data(), 64);
    // The longer TD report adds 64 bytes, 584 to 648, filled with 0x11 so that they are not zero.
    if (spec.td15) body.resize(648, 0x11);
  }
  // Version 5 puts the body's type and size before it: 1 for SGX, 2 for the 584-byte TD report, 3
  // for the 648-byte one. Version 4 goes straight on to the body.
  if (spec.version == 5) {
    put16(q, spec.sgx ? 1 : spec.td15 ? 3 : 2);
    put32(q, static_cast<std::uint32_t>(body.size()));
  }
  q.insert(q.end(), body.begin(), body.end());
  // Covers the header, the descriptor if there is one, and the body, so it has to be made before
  // the signature section is appended to `q`.
  const Bytes signature = sign_raw(attestation.get(), q);

  // The QE report binds the attestation key and the auth data.
  Bytes qe(384, 0);
  qe[48] = 0x11;  // ATTRIBUTES as the QE identity expects
  const auto signer = qe_mr_signer();
  std::memcpy(qe.data() + 128, signer.data(), 32);
  qe[256] = 2;  // ISVPRODID
  qe[258] = static_cast<std::uint8_t>(spec.qe_isv_svn);
  qe[259] = static_cast<std::uint8_t>(spec.qe_isv_svn >> 8);
  Bytes bound = key_xy;
  bound.insert(bound.end(), spec.auth_data.begin(), spec.auth_data.end());
  // The hash of key and auth data fills the first half of the report data; the other 32 bytes stay
  // zero. Changing either input afterwards would break the binding.
  SHA256(bound.data(), bound.size(), qe.data() + 320);
  // Links the quote to the platform: the PCK leaf signs the QE report, which in turn vouches for
  // the attestation key.
  const Bytes qe_signature = sign_raw(static_cast<EVP_PKEY*>(pck.key.get()), qe);

  Bytes inner;
  put16(inner, 5);
  // The size includes the zero byte that is appended after the chain.
  put32(inner, static_cast<std::uint32_t>(pck.chain_pem.size() + 1));
  inner.insert(inner.end(), pck.chain_pem.begin(), pck.chain_pem.end());
  inner.push_back(0);
  // From here the parts nest: QE report, its signature, the auth data with a 16-bit length, then
  // the PCK chain. All of it becomes the type 6 data of the outer section.
  Bytes cert_data = qe;
  cert_data.insert(cert_data.end(), qe_signature.begin(), qe_signature.end());
  put16(cert_data, static_cast<std::uint16_t>(spec.auth_data.size()));
  cert_data.insert(cert_data.end(), spec.auth_data.begin(), spec.auth_data.end());
  cert_data.insert(cert_data.end(), inner.begin(), inner.end());

  Bytes sig_data = signature;
  sig_data.insert(sig_data.end(), key_xy.begin(), key_xy.end());
  put16(sig_data, 6);
  put32(sig_data, static_cast<std::uint32_t>(cert_data.size()));
  sig_data.insert(sig_data.end(), cert_data.begin(), cert_data.end());
  put32(q, static_cast<std::uint32_t>(sig_data.size()));
  q.insert(q.end(), sig_data.begin(), sig_data.end());
  return q;
}

// The ordered JSON type keeps keys as written, so the text is predictable and `id` comes first,
// which the spacing test relies on.
std::string IntelKit::tcb_info_json(const CollateralSpec& spec) const {
  using J = nlohmann::ordered_json;
  const std::string zeros48(96, '0');
  auto components = [](const std::array<std::uint8_t, 16>& svns) {
    J list = J::array();
    for (auto s : svns) list.push_back(J{{"svn", s}});
    return list;
  };
  J levels = J::array();
  for (const auto& l : spec.levels) {
    J tcb{{"sgxtcbcomponents", components(l.sgx)}, {"pcesvn", l.pce_svn}};
    // TDX components and, further down, the module fields are written only for the id "TDX"; any
    // other id gives a document without them.
    if (spec.tcb_id == "TDX") tcb["tdxtcbcomponents"] = components(l.tdx);
    J level{{"tcb", tcb}, {"tcbDate", "2025-01-01T00:00:00Z"}, {"tcbStatus", l.status}};
    // Without advisories the field is left out, not written as an empty list.
    if (!l.advisories.empty()) level["advisoryIDs"] = l.advisories;
    levels.push_back(level);
  }
  J module_levels = J::array();
  for (const auto& [svn, status] : spec.module_levels)
    module_levels.push_back(J{{"tcb", {{"isvsvn", svn}}}, {"tcbDate", "2025-01-01T00:00:00Z"}, {"tcbStatus", status}});
  J info{{"id", spec.tcb_id},
         {"version", 3},
         {"issueDate", date_text(impl_->shift(spec.issue_date))},
         {"nextUpdate", date_text(impl_->shift(spec.next_update))},
         {"fmspc", hex_upper(spec.fmspc)},
         {"pceId", "0000"},
         {"tcbType", 0},
         {"tcbEvaluationDataNumber", 17}};
  if (spec.tcb_id == "TDX") {
    info["tdxModule"] = J{{"mrsigner", zeros48}, {"attributes", "0000000000000000"}, {"attributesMask", "FFFFFFFFFFFFFFFF"}};
    info["tdxModuleIdentities"] = J::array({J{{"id", "TDX_01"},
                                              {"mrsigner", zeros48},
                                              {"attributes", "0000000000000000"},
                                              {"attributesMask", "FFFFFFFFFFFFFFFF"},
                                              {"tcbLevels", module_levels}}});
  }
  // Levels keep the order of the spec; nothing here sorts them.
  info["tcbLevels"] = levels;
  return app_lib::common::dump_compact(info);
}

std::string IntelKit::qe_identity_json(const CollateralSpec& spec) const {
  using J = nlohmann::ordered_json;
  J levels = J::array();
  for (const auto& [svn, status] : spec.qe_levels)
    levels.push_back(J{{"tcb", {{"isvsvn", svn}}}, {"tcbDate", "2025-01-01T00:00:00Z"}, {"tcbStatus", status}});
  // The signer, the product id 2 and the attributes must match what quote() writes into the QE
  // report at offsets 128, 256 and 48. Change them together.
  J identity{{"id", spec.qe_id},
             {"version", 2},
             {"issueDate", date_text(impl_->shift(spec.issue_date))},
             {"nextUpdate", date_text(impl_->shift(spec.next_update))},
             {"tcbEvaluationDataNumber", 17},
             {"miscselect", "00000000"},
             {"miscselectMask", "FFFFFFFF"},
             {"attributes", "11000000000000000000000000000000"},
             {"attributesMask", "FBFFFFFFFFFFFFFF0000000000000000"},
             {"mrsigner", hex_upper(qe_mr_signer())},
             {"isvprodid", 2},
             {"tcbLevels", levels}};
  return app_lib::common::dump_compact(identity);
}

// Returns the raw 64 bytes of r and s over the text exactly as given; even one added space needs a
// new signature.
Bytes IntelKit::sign_tcb(std::string_view text) const {
  return sign_raw(impl_->tcb_key.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string IntelKit::pck_ca_chain_pem(bool platform) const {
  return pem_of(platform ? impl_->platform_ca.get() : impl_->processor_ca.get()) + pem_of(impl_->root.get());
}

std::string IntelKit::root_pem() const { return pem_of(impl_->root.get()); }

// One signer serves both documents, so collateral() uses this chain for the TCB info and for the
// QE identity.
std::string IntelKit::tcb_chain_pem() const { return pem_of(impl_->tcb_signer.get()) + pem_of(impl_->root.get()); }

Bytes IntelKit::root_crl(const std::vector<long>& revoked) const {
  return make_crl(impl_->root.get(), impl_->root_key.get(), revoked, impl_->now);
}

// The list must come from the CA that issued the leaf, so `platform` has to agree with the PCK
// under test.
Bytes IntelKit::pck_crl(bool platform, const std::vector<long>& revoked) const {
  return platform ? make_crl(impl_->platform_ca.get(), impl_->platform_key.get(), revoked, impl_->now)
                  : make_crl(impl_->processor_ca.get(), impl_->processor_key.get(), revoked, impl_->now);
}

app_lib::summary::nearai::remote::Collateral IntelKit::collateral(const CollateralSpec& spec) const {
  app_lib::summary::nearai::remote::Collateral c;
  c.pck_crl_issuer_chain = pck_ca_chain_pem(spec.platform);
  // CA serials go into the root's list and leaf serials into the PCK CA's, since each issuer
  // revokes only what it issued.
  c.root_ca_crl = root_crl(spec.revoked_ca_serials);
  c.pck_crl = pck_crl(spec.platform, spec.revoked_pck_serials);
  c.tcb_info_issuer_chain = tcb_chain_pem();
  c.tcb_info = tcb_info_json(spec);
  // Signs the stored string and not a second rendering, so text and signature cannot drift apart.
  c.tcb_info_signature = sign_tcb(c.tcb_info);
  c.qe_identity_issuer_chain = tcb_chain_pem();
  c.qe_identity = qe_identity_json(spec);
  c.qe_identity_signature = sign_tcb(c.qe_identity);
  return c;
}

}  // namespace app_lib::test_support
