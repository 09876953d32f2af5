#pragma once
// Intel's signed TCB info (TDX, version 3) and QE identity (version 2) as
// read from their exact signed text, and the TCB level matching over a
// parsed quote. Pure: no signatures, no clock (times are passed in).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/nearai/evidence/quote.h"

namespace app_lib::summary::nearai {

struct TcbLevel {
  std::array<std::uint8_t, 16> sgx_components{};
  std::uint16_t pce_svn = 0;
  std::array<std::uint8_t, 16> tdx_components{};
  std::string status;
  std::vector<std::string> advisory_ids;
};

struct TdxModuleIdentity {
  std::string id;  // "TDX_03"
  Bytes mr_signer;
  Bytes attributes;
  Bytes attributes_mask;
  // Ordered as published (highest first): ISVSVN and its status.
  struct Level {
    std::uint16_t isv_svn = 0;
    std::string status;
    std::vector<std::string> advisory_ids;
  };
  std::vector<Level> levels;
};

struct TcbInfo {
  std::string id;  // "TDX" or "SGX"
  std::int64_t issue_date = 0;   // seconds since the epoch
  std::int64_t next_update = 0;
  ByteArray<6> fmspc{};
  ByteArray<2> pce_id{};
  bool has_tdx_module = false;
  TdxModuleIdentity tdx_module;  // id empty, no levels
  std::vector<TdxModuleIdentity> tdx_module_identities;
  std::vector<TcbLevel> levels;
};

struct QeIdentity {
  std::string id;  // "TD_QE" or "QE"
  std::int64_t issue_date = 0;
  std::int64_t next_update = 0;
  std::uint32_t misc_select = 0;
  std::uint32_t misc_select_mask = 0;
  ByteArray<16> attributes{};
  ByteArray<16> attributes_mask{};
  ByteArray<32> mr_signer{};
  std::uint16_t isv_prod_id = 0;
  std::vector<TdxModuleIdentity::Level> levels;
};

// Errors name the member at fault: "tcbLevels[2].tcb: missing field `pcesvn`".
std::expected<TcbInfo, std::string> read_tcb_info(std::string_view text);
std::expected<QeIdentity, std::string> read_qe_identity(std::string_view text);

// Intel's date form "2025-06-19T10:16:03Z" as seconds since the epoch.
std::expected<std::int64_t, std::string> read_intel_date(std::string_view text);

struct TcbOutcome {
  std::string status;
  std::vector<std::string> advisory_ids;
};

// Matches the quote against the collateral as Intel's rules describe: the
// TDX module identity, the platform level from the PCK's SGX components and
// PCESVN with the quote's TEE TCB SVN, then the QE level by ISVSVN; the
// matched levels' statuses are combined and their advisory ids joined
// (platform, then module, then QE, each id once). Every "no match" is an
// error, never a default status.
std::expected<TcbOutcome, std::string> evaluate_tcb(const Quote& quote, const PckExtension& pck, const TcbInfo& tcb_info,
                                                    const QeIdentity& qe_identity);

}  // namespace app_lib::summary::nearai
