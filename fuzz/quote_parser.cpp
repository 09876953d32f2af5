// The Intel quote reader and the PCK certificate's SGX extension reader.
#include <algorithm>

#include "fuzz_support.h"
#include "summary/nearai/evidence/quote.h"

namespace {

namespace nearai = app_lib::summary::nearai;

// Checks that the fields of an accepted quote agree with the raw bytes and with each other; a
// refusal only has to give a reason.
void check_quote(std::span<const std::uint8_t> bytes) {
  auto quote = nearai::parse_quote(bytes);
  if (!quote) {
    fuzz::require(!quote.error().empty(), "a refused quote without a reason");
    return;
  }
  fuzz::require(quote->version == 4 || quote->version == 5, "an unsupported version was read");
  // The size comparison must come first: std::equal takes its length from the signed part and
  // would otherwise read past the end of bytes.
  fuzz::require(quote->signed_part.size() <= bytes.size() &&
                    std::equal(quote->signed_part.begin(), quote->signed_part.end(), bytes.begin()),
                "the signed part is not a prefix of the quote");
  fuzz::require(quote->qe_report_raw.size() == nearai::kEnclaveReportSize, "QE report of the wrong size");
  // Reading the raw report bytes again must give the report that parse_quote stored. The size
  // check above comes first, so a wrong length is reported as such.
  fuzz::require(nearai::read_enclave_report(quote->qe_report_raw) == quote->qe_report, "QE report read twice differs");
  const bool enclave = std::holds_alternative<nearai::EnclaveReport>(quote->body);
  fuzz::require(enclave == !quote->is_tdx(), "body kind does not fit the TEE type");
  // A quote without a readable chain is accepted; only a chain that is returned is searched for
  // NUL bytes.
  if (auto pem = nearai::quote_pck_chain(*quote)) {
    fuzz::require(std::none_of(pem->begin(), pem->end(), [](char c) { return c == '\0'; }), "NUL left in the chain");
  }
  // Filled in by hand, with no verification run, so that td_report can be tried on any body that
  // parses. It must succeed exactly when the body is not an enclave report.
  nearai::VerifiedReport verified{"UpToDate", {}, quote->body};
  auto td = nearai::td_report(verified);
  fuzz::require(bool(td) == !enclave, "td_report disagrees with the body kind");
  if (td) fuzz::require(nearai::same_enclave(*td, *td), "a report differs from itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto steered = fuzz::steer(data, size);
  const std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(steered.rest.data()), steered.rest.size());
  // An odd first byte goes to the certificate extension reader. Anything else, empty input
  // included, goes to the quote reader.
  if (steered.control & 1) {
    auto ext = nearai::parse_pck_extension(rest);
    fuzz::require(ext || !ext.error().empty(), "a refused extension without a reason");
  } else {
    check_quote(rest);
  }
  return 0;
}
