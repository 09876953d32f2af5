// fennelstow-quote-check --at <RFC 3339> <quote file> <collateral file>
//
// Verifies a raw Intel quote against collateral in the JSON file form (the
// record's fields in order, DER and signatures as hex) at the given time,
// with Intel's production root, exactly as the application does. Prints one
// JSON object: the verified report (exit 0) or {"error": ...} (exit 1).
// Wrong arguments print usage to stderr (exit 2).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/json.h"
#include "common/time_format.h"
#include "summary/nearai/evidence/collateral.h"
#include "summary/nearai/evidence/collateral_fetch.h"

namespace {

using namespace app_lib::summary::nearai;
namespace common = app_lib::common;

constexpr const char* kUsage = "usage: fennelstow-quote-check --at <RFC 3339 time> <quote file> <collateral file>\n";

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return !in.bad();
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return common::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

int fail(const std::string& error) {
  nlohmann::ordered_json out{{"error", error}};
  std::cout << common::dump_compact(out) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string at;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--at" && i + 1 < args.size()) {
      at = args[++i];
    } else if (args[i].starts_with("--at=")) {
      at = args[i].substr(5);
    } else if (args[i].starts_with("-")) {
      std::cerr << kUsage;
      return 2;
    } else {
      files.push_back(args[i]);
    }
  }
  if (at.empty() || files.size() != 2) {
    std::cerr << kUsage;
    return 2;
  }
  const auto when = common::parse_rfc3339(at);
  const auto time_point = when ? when->to_time_point() : std::nullopt;
  if (!time_point) {
    std::cerr << "fennelstow-quote-check: --at needs an RFC 3339 time, got \"" << at << "\"\n";
    return 2;
  }
  std::string quote_bytes, collateral_text;
  if (!read_file(files[0], quote_bytes)) {
    std::cerr << "fennelstow-quote-check: cannot read " << files[0] << "\n";
    return 2;
  }
  if (!read_file(files[1], collateral_text)) {
    std::cerr << "fennelstow-quote-check: cannot read " << files[1] << "\n";
    return 2;
  }
  auto collateral = remote::read_collateral_json(collateral_text);
  if (!collateral) {
    std::cerr << "fennelstow-quote-check: invalid collateral file: " << collateral.error() << "\n";
    return 2;
  }
  const std::vector<std::uint8_t> quote(quote_bytes.begin(), quote_bytes.end());
  // The application's verifier with its compiled-in root; only the clock
  // is the one given.
  const remote::IntelQuotes verifier({.wall_clock = [at = *time_point] { return at; }});
  auto verified = verifier.verify_quote(quote, *collateral);
  if (!verified) return fail(verified.error());

  nlohmann::ordered_json out;
  out["status"] = verified->status;
  out["advisory_ids"] = verified->advisory_ids;
  if (auto td = td_report(*verified)) {
    out["tee"] = "tdx";
    out["mrtd"] = hex(td->mr_td);
    for (std::size_t i = 0; i < 4; ++i) out["rtmr" + std::to_string(i)] = hex(td->rtmr[i]);
    out["report_data"] = hex(td->report_data);
    out["td_attributes"] = hex(td->td_attributes);
  } else {
    // An SGX enclave has no TD measurements.
    const auto& enclave = std::get<EnclaveReport>(verified->report);
    out["tee"] = "sgx";
    out["mrtd"] = nullptr;
    for (std::size_t i = 0; i < 4; ++i) out["rtmr" + std::to_string(i)] = nullptr;
    out["report_data"] = hex(enclave.report_data);
    out["td_attributes"] = nullptr;
  }
  std::cout << common::dump_compact(out) << "\n";
  return 0;
}
