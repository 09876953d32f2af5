#pragma once
// A test "Intel": a root, PCK Platform and Processor CAs, PCK certificates
// carrying the SGX extension, a TCB signing certificate, revocation lists,
// signed TCB info and QE identity, and TDX/SGX quotes (v4 and v5) signed by
// a fresh attestation key, all made at test time on OpenSSL.
//
//   IntelKit intel;                           // root CRL at kRootCrlUrl
//   auto pck = intel.issue_pck({});
//   auto quote = intel.quote({}, pck);
//   auto collateral = intel.collateral({});
//   remote::judge_quote(quote, collateral, intel.now(), intel.root_der());
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "summary/nearai/evidence/collateral.h"
#include "summary/nearai/evidence/quote.h"

namespace app_lib::test_support {

using Bytes = std::vector<std::uint8_t>;

// Verification time of everything a kit makes unless it is given another:
// 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kKitNow = 1767225600;

struct PckSpec {
  bool platform = true;
  std::array<std::uint8_t, 6> fmspc{0x00, 0x90, 0x6E, 0xD5, 0x00, 0x00};
  std::array<std::uint8_t, 2> pce_id{0x00, 0x00};
  std::array<std::uint8_t, 16> tcb_components{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  std::uint16_t pce_svn = 11;
  std::int64_t not_before = kKitNow - 86400;
  std::int64_t not_after = kKitNow + 365 * 86400;
};

struct Pck {
  std::string chain_pem;  // leaf, its CA, root
  Bytes leaf_der;
  long serial = 0;
  bool platform = true;
  std::shared_ptr<void> key;  // EVP_PKEY
};

struct QuoteSpec {
  std::uint16_t version = 4;
  bool sgx = false;
  bool td15 = false;  // v5 only: a TD 1.5 body
  std::array<std::uint8_t, 16> tee_tcb_svn{3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::array<std::uint8_t, 8> td_attributes{};
  std::array<std::uint8_t, 48> mr_td{};
  std::array<std::uint8_t, 48> mr_config_id{};
  std::array<std::uint8_t, 64> report_data{};
  std::array<std::array<std::uint8_t, 48>, 4> rtmr{};
  std::uint16_t qe_isv_svn = 4;
  std::string auth_data = std::string(32, '\x05');
};

struct LevelSpec {
  std::array<std::uint8_t, 16> sgx{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  std::uint16_t pce_svn = 11;
  std::array<std::uint8_t, 16> tdx{3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string status = "UpToDate";
  std::vector<std::string> advisories{};
};

struct CollateralSpec {
  bool platform = true;                 // which PCK CA's CRL
  std::array<std::uint8_t, 6> fmspc{0x00, 0x90, 0x6E, 0xD5, 0x00, 0x00};
  std::vector<LevelSpec> levels{LevelSpec{}, LevelSpec{.sgx = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
                                                       .pce_svn = 5,
                                                       .tdx = {2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                       .status = "OutOfDate",
                                                       .advisories = {"INTEL-SA-00001"}}};
  // TDX_01 module identity levels (isvsvn, status).
  std::vector<std::pair<std::uint16_t, std::string>> module_levels{{2, "UpToDate"}, {1, "OutOfDate"}};
  std::vector<std::pair<std::uint16_t, std::string>> qe_levels{{4, "UpToDate"}, {2, "OutOfDate"}};
  std::vector<long> revoked_pck_serials{};
  std::vector<long> revoked_ca_serials{};  // in the root CRL
  std::int64_t issue_date = kKitNow - 86400;
  std::int64_t next_update = kKitNow + 30 * 86400;
  std::string tcb_id = "TDX";
  std::string qe_id = "TD_QE";
};

class IntelKit {
 public:
  static constexpr const char* kRootCrlUrl = "https://certificates.intel.test/IntelSGXRootCA.der";
  // `now` dates the kit: its certificates, revocation lists and collateral
  // are valid around it, and the times in specs (written against kKitNow)
  // move with it, so a kit on the real clock takes the same specs.
  explicit IntelKit(std::string root_crl_url = kRootCrlUrl, std::int64_t now = kKitNow);
  ~IntelKit();
  IntelKit(const IntelKit&) = delete;
  IntelKit& operator=(const IntelKit&) = delete;

  const Bytes& root_der() const;
  std::string root_pem() const;
  std::chrono::system_clock::time_point now() const;
  long platform_ca_serial() const;

  Pck issue_pck(const PckSpec& spec) const;
  Bytes quote(const QuoteSpec& spec, const Pck& pck) const;

  // The TCB info and QE identity JSON texts for `spec`, and their signature.
  std::string tcb_info_json(const CollateralSpec& spec) const;
  std::string qe_identity_json(const CollateralSpec& spec) const;
  Bytes sign_tcb(std::string_view text) const;  // r‖s with the TCB signing key

  std::string pck_ca_chain_pem(bool platform) const;
  std::string tcb_chain_pem() const;
  Bytes root_crl(const std::vector<long>& revoked) const;
  Bytes pck_crl(bool platform, const std::vector<long>& revoked) const;
  app_lib::summary::nearai::remote::Collateral collateral(const CollateralSpec& spec) const;

  // The QE identity's MRSIGNER (the kit's QE reports carry it).
  static std::array<std::uint8_t, 32> qe_mr_signer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string to_upper_hex(std::span<const std::uint8_t> bytes);
// How the PCS sends certificate chains in its headers.
std::string percent_encode(std::string_view text);
std::string as_text(const std::vector<std::uint8_t>& bytes);

}  // namespace app_lib::test_support
