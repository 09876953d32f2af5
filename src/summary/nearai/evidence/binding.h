#pragma once
// The first checks after a host's TDX quote has verified: its REPORTDATA must
// bind the host's signing key and TLS key to this request's nonce, and the
// boot event log must replay to the quote's RTMR3. Pure: values in, a value
// or the error text for the user out.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "summary/nearai/evidence/hex.h"
#include "summary/nearai/evidence/report.h"

namespace app_lib::summary::nearai::evidence {

// REPORTDATA must be SHA-256(signing address bytes ‖ 32 TLS fingerprint
// bytes) ‖ nonce. The binding is tested before the nonce.
std::expected<void, std::string> check_report_data(std::span<const std::uint8_t, 64> report_data,
                                                   std::string_view signing_address, std::string_view tls_fingerprint,
                                                   std::span<const std::uint8_t, 32> nonce);

// One IMR-3 event as replayed: its name and its payload bytes.
struct ReplayedEvent {
  std::string name;
  Bytes payload;
  bool operator==(const ReplayedEvent&) const = default;
};

// Replays the IMR-3 events in log order (others are skipped unread) and
// compares the register with the quote's RTMR3. Returns the replayed events
// in order, repeats included.
std::expected<std::vector<ReplayedEvent>, std::string> replay_rtmr3(std::span<const Event> event_log,
                                                                    std::span<const std::uint8_t, 48> rtmr3);

}  // namespace app_lib::summary::nearai::evidence
