#pragma once
// The collateral of an Intel quote as the verifier takes it, the readers of
// the PCS responses it is made from, and the two certificate helpers the
// fetch needs. Fetching and caching: collateral_fetch.h.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "summary/nearai/evidence/quote.h"

namespace app_lib::summary::nearai::remote {

using nearai::Bytes;

struct Collateral {
  std::string pck_crl_issuer_chain;  // PEM
  Bytes root_ca_crl;                 // DER
  Bytes pck_crl;                     // DER
  std::string tcb_info_issuer_chain;
  std::string tcb_info;              // the signed JSON text, exactly as received
  Bytes tcb_info_signature;          // r‖s
  std::string qe_identity_issuer_chain;
  std::string qe_identity;
  Bytes qe_identity_signature;
  bool operator==(const Collateral&) const = default;
};

// `tcbInfo` (its exact source text) and `signature` of a TCB info response.
struct TcbInfoResponse {
  std::string tcb_info;
  std::string signature;
};
struct QeIdentityResponse {
  std::string enclave_identity;
  std::string signature;
};
std::expected<TcbInfoResponse, std::string> read_tcb_info_response(std::string_view text);
std::expected<QeIdentityResponse, std::string> read_qe_identity_response(std::string_view text);

// The collateral file form (the fixture's): the record's fields in order,
// DER and signatures as hex. Used by the developer tool and tests.
std::expected<Collateral, std::string> read_collateral_json(std::string_view text);

// The DER of every PEM block, in order; labels are not checked; no block
// gives an empty list. "Invalid PEM chain: {}".
std::expected<std::vector<Bytes>, std::string> pem_chain_ders(std::string_view text);
// The first URI of the certificate's CRL distribution points.
std::expected<std::string, std::string> crl_url(std::span<const std::uint8_t> certificate);

// FMSPC as 12 upper-case hex digits and the CA kind ("platform" or
// "processor") of a PCK leaf certificate.
struct PckIdentity {
  std::string fmspc;
  std::string ca_kind;
};
// "Invalid PCK certificate: {}" on failure.
std::expected<PckIdentity, std::string> pck_identity(std::span<const std::uint8_t> certificate);

}  // namespace app_lib::summary::nearai::remote
