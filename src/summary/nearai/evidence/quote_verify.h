#pragma once
// Intel TDX (and SGX) quote verification on OpenSSL: the PCK chain to the
// given root with both revocation lists, the signed TCB info and QE
// identity, the QE report and its binding of the attestation key, the
// quote's own signature and the TCB level matching. Judges no status: the
// caller decides which statuses it accepts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "summary/nearai/evidence/collateral.h"
#include "summary/nearai/evidence/quote.h"

namespace app_lib::summary::nearai::remote {

// At `unix_seconds`, with `root_der` as the only trust anchor. Errors are
// "what: why" texts ("PCK certificate chain: certificate revoked").
std::expected<VerifiedReport, std::string> verify_quote_at(std::span<const std::uint8_t> quote,
                                                           const Collateral& collateral, std::int64_t unix_seconds,
                                                           std::span<const std::uint8_t> root_der);

// What the application accepts: the quote verified at `now` (whole seconds;
// "System clock is before 1970"), any failure as "Intel TDX quote did not
// verify: {}", a status other than UpToDate, OutOfDate or SWHardeningNeeded
// as "Intel TDX platform status is {}", and a debug TD, whose memory its
// host can read, as "Intel TDX quote is from a debug TD".
std::expected<VerifiedReport, std::string> judge_quote(std::span<const std::uint8_t> quote, const Collateral& collateral,
                                                       std::chrono::system_clock::time_point now,
                                                       std::span<const std::uint8_t> root_der);

}  // namespace app_lib::summary::nearai::remote
