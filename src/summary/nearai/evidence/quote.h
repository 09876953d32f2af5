#pragma once
// Intel DCAP quotes (versions 4 and 5) as plain data: the reader checks every
// length against the bytes present and keeps nothing it cannot place. No
// cryptography here; quote_verify.h decides whether a parsed quote is true.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app_lib::summary::nearai {

using Bytes = std::vector<std::uint8_t>;
template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// The TD 1.0 report body of a TDX quote (584 bytes).
struct TdReport10 {
  ByteArray<16> tee_tcb_svn{};
  ByteArray<48> mr_seam{};
  ByteArray<48> mr_signer_seam{};
  ByteArray<8> seam_attributes{};
  ByteArray<8> td_attributes{};
  ByteArray<8> xfam{};
  ByteArray<48> mr_td{};
  ByteArray<48> mr_config_id{};
  ByteArray<48> mr_owner{};
  ByteArray<48> mr_owner_config{};
  std::array<ByteArray<48>, 4> rtmr{};
  ByteArray<64> report_data{};
  bool operator==(const TdReport10&) const = default;
};

// TD 1.5: the TD 1.0 body followed by two more fields (648 bytes).
struct TdReport15 {
  TdReport10 td10{};
  ByteArray<16> tee_tcb_svn2{};
  ByteArray<48> mr_service_td{};
  bool operator==(const TdReport15&) const = default;
};

// An SGX enclave report body (384 bytes): an SGX quote's body and every
// quote's QE report.
struct EnclaveReport {
  ByteArray<16> cpu_svn{};
  std::uint32_t misc_select = 0;
  ByteArray<16> attributes{};
  ByteArray<32> mr_enclave{};
  ByteArray<32> mr_signer{};
  std::uint16_t isv_prod_id = 0;
  std::uint16_t isv_svn = 0;
  ByteArray<64> report_data{};
  bool operator==(const EnclaveReport&) const = default;
};

using ReportBody = std::variant<TdReport10, TdReport15, EnclaveReport>;

inline constexpr std::size_t kQuoteHeaderSize = 48;
inline constexpr std::size_t kTdReport10Size = 584;
inline constexpr std::size_t kTdReport15Size = 648;
inline constexpr std::size_t kEnclaveReportSize = 384;
inline constexpr std::uint32_t kTeeTypeSgx = 0x00;
inline constexpr std::uint32_t kTeeTypeTdx = 0x81;
inline constexpr std::uint16_t kAttestationKeyEcdsaP256 = 2;
inline constexpr std::uint16_t kCertDataQeReport = 6;
inline constexpr std::uint16_t kCertDataPckChain = 5;

struct Quote {
  std::uint16_t version = 0;
  std::uint32_t tee_type = 0;
  ByteArray<16> qe_vendor_id{};
  ReportBody body{};
  // The quote from its first byte up to the signature data: what the
  // attestation key signed.
  Bytes signed_part{};
  ByteArray<64> signature{};        // r‖s
  ByteArray<64> attestation_key{};  // P-256 X‖Y
  Bytes qe_report_raw{};            // the 384 bytes the PCK key signed
  EnclaveReport qe_report{};
  ByteArray<64> qe_report_signature{};
  Bytes qe_auth_data{};
  std::uint16_t inner_cert_type = 0;
  Bytes inner_cert_data{};

  bool is_tdx() const { return tee_type == kTeeTypeTdx; }
};

// "unsupported quote version 3", "quote is truncated in the report body", ...
std::expected<Quote, std::string> parse_quote(std::span<const std::uint8_t> bytes);
// The PEM text of the PCK certificate chain inside the certification data.
std::expected<std::string, std::string> quote_pck_chain(const Quote& quote);

// Parses the fixed-size bodies; `raw` must hold exactly the body's size.
TdReport10 read_td_report10(std::span<const std::uint8_t> raw);
EnclaveReport read_enclave_report(std::span<const std::uint8_t> raw);

// The value of the Intel SGX extension (OID 1.2.840.113741.1.13.1) of a PCK
// certificate, as far as verification needs it.
struct PckExtension {
  ByteArray<16> tcb_components{};  // SGX TCB component SVNs 1..16
  std::uint16_t pce_svn = 0;
  ByteArray<16> cpu_svn{};
  ByteArray<2> pce_id{};
  ByteArray<6> fmspc{};
};
// `der` is the extension's OCTET STRING contents (a DER SEQUENCE).
std::expected<PckExtension, std::string> parse_pck_extension(std::span<const std::uint8_t> der);
// The DER content octets of the SGX extension OID, for finding it.
inline constexpr std::array<std::uint8_t, 9> kSgxExtensionOid{0x2A, 0x86, 0x48, 0x86, 0xF8, 0x4D, 0x01, 0x0D, 0x01};

// The verifier's result: TCB status, advisory ids and the quote's body.
struct VerifiedReport {
  std::string status;
  std::vector<std::string> advisory_ids;
  ReportBody report;
};

// The TD 1.0 body (of a TD 1.5 report, its TD 1.0 part); an SGX enclave
// report gives "Expected an Intel TDX quote".
std::expected<TdReport10, std::string> td_report(const VerifiedReport& verified);
// Equal MRTD, MRCONFIGID and RTMR0..RTMR3; nothing else counts.
bool same_enclave(const TdReport10& a, const TdReport10& b);
// The DEBUG bit of TDATTRIBUTES.
bool is_debug_td(const TdReport10& report);

}  // namespace app_lib::summary::nearai
