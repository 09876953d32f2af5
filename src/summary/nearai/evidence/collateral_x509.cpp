// The certificate helpers of collateral.h, on OpenSSL.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <format>
#include <memory>

#include "common/codecs.h"
#include "common/json.h"
#include "summary/nearai/evidence/collateral.h"
#include "summary/nearai/evidence/quote_x509.h"

namespace app_lib::summary::nearai::remote {

// Decodes block after block until OpenSSL finds no further start line, and returns the bodies in
// text order. Text without a single PEM block therefore gives an empty list, not an error, so a
// caller that needs a certificate must test for that. One malformed block fails the whole text.
std::expected<std::vector<Bytes>, std::string> pem_chain_ders(std::string_view text) {
  std::vector<Bytes> out;
  // BIO_new_mem_buf takes an int and reads a negative length as "up to the NUL", so the size is
  // bounded before the cast.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected("Invalid PEM chain: text too long");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return std::unexpected("Invalid PEM chain: out of memory");
  // The end of the loop is recognised from the last queued error, so errors left on this thread by
  // earlier OpenSSL calls must go first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // Running out of blocks is the normal end.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        // Leaves no trace of the expected end-of-input error for the next OpenSSL caller on this
        // thread.
        ERR_clear_error();
        return out;
      }
      const std::string why = openssl_error("could not read a PEM block");
      return std::unexpected(std::format("Invalid PEM chain: {}", why));
    }
    // A successful read hands over all three buffers; the body is copied before they are freed.
    out.emplace_back(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// Goes through the extensions in certificate order and returns the first URI found in a
// distribution point that has a full name.
std::expected<std::string, std::string> crl_url(std::span<const std::uint8_t> certificate) {
  auto cert = parse_der_certificate(certificate);
  if (!cert) return std::unexpected(std::format("Invalid Intel root certificate: {}", cert.error()));
  const int count = X509_get_ext_count(cert->get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert->get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_crl_distribution_points) continue;
    // The decoded stack is owned here, and the deleter frees its elements along with the stack
    // itself.
    std::unique_ptr<STACK_OF(DIST_POINT), void (*)(STACK_OF(DIST_POINT)*)> points(
        static_cast<STACK_OF(DIST_POINT)*>(X509V3_EXT_d2i(ext)),
        [](STACK_OF(DIST_POINT)* p) { sk_DIST_POINT_pop_free(p, DIST_POINT_free); });
    if (!points) return std::unexpected("Invalid Intel root certificate: unreadable CRL distribution points");
    for (int p = 0; p < sk_DIST_POINT_num(points.get()); ++p) {
      const DIST_POINT* point = sk_DIST_POINT_value(points.get(), p);
      // The name is optional and a union: type 0 is a full name, the other form is relative to the
      // issuer and has no list to read.
      if (!point->distpoint || point->distpoint->type != 0) continue;
      const GENERAL_NAMES* names = point->distpoint->name.fullname;
      for (int n = 0; n < sk_GENERAL_NAME_num(names); ++n) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, n);
        if (name->type != GEN_URI) continue;
        const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
        // Copied by length, because the bytes belong to `points`, which is freed on return.
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                           static_cast<std::size_t>(ASN1_STRING_length(uri)));
      }
    }
  }
  return std::unexpected("Intel root certificate has no CRL distribution point");
}

// The FMSPC comes from the PCK extension and the kind of CA from the issuer's name. Six bytes
// become twelve upper-case digits: 00 a0 6f 00 00 00 gives "00A06F000000".
std::expected<PckIdentity, std::string> pck_identity(std::span<const std::uint8_t> certificate) {
  auto cert = parse_der_certificate(certificate);
  if (!cert) return std::unexpected(std::format("Invalid PCK certificate: {}", cert.error()));
  auto ext = pck_extension_of(cert->get());
  if (!ext) return std::unexpected(std::format("Invalid PCK certificate: {}", ext.error()));
  std::string fmspc = common::hex_encode(std::string_view(reinterpret_cast<const char*>(ext->fmspc.data()), 6));
  for (auto& c : fmspc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string issuer = name_text(X509_get_issuer_name(cert->get()));
  // An issuer text without "Platform CA" counts as "processor"; there is no third outcome.
  return PckIdentity{fmspc, issuer.find("Platform CA") != std::string::npos ? "platform" : "processor"};
}

std::expected<Collateral, std::string> read_collateral_json(std::string_view text) {
  auto json = common::parse_strict(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(common::invalid_type(*json, "object"));
  Collateral c;
  auto text_field = [&](std::string_view name, std::string& to) -> std::expected<void, std::string> {
    auto it = json->find(name);
    if (it == json->end()) return std::unexpected(common::missing_field(name));
    auto value = common::get_string(*it);
    if (!value) return std::unexpected(std::format("{}: {}", name, value.error()));
    to = *value;
    return {};
  };
  // Builds on text_field, so a missing or non-string member fails with the same messages as a text
  // member; only then is the hex decoded.
  auto hex_field = [&](std::string_view name, Bytes& to) -> std::expected<void, std::string> {
    std::string hex;
    if (auto r = text_field(name, hex); !r) return r;
    auto bytes = common::hex_decode(hex);
    if (!bytes) return std::unexpected(std::format("{}: {}", name, bytes.error()));
    to = *bytes;
    return {};
  };
  // All nine readers run while the list is built, before the first result is looked at. The error
  // returned is still the first in list order, and the partly filled `c` is dropped.
  for (auto r : {text_field("pck_crl_issuer_chain", c.pck_crl_issuer_chain), hex_field("root_ca_crl", c.root_ca_crl),
                 hex_field("pck_crl", c.pck_crl), text_field("tcb_info_issuer_chain", c.tcb_info_issuer_chain),
                 text_field("tcb_info", c.tcb_info), hex_field("tcb_info_signature", c.tcb_info_signature),
                 text_field("qe_identity_issuer_chain", c.qe_identity_issuer_chain),
                 text_field("qe_identity", c.qe_identity), hex_field("qe_identity_signature", c.qe_identity_signature)})
    if (!r) return std::unexpected(r.error());
  return c;
}

}  // namespace app_lib::summary::nearai::remote
