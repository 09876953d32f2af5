#pragma once
// Intel quotes as the application checks them: the collateral fetched from
// Intel's PCS (v4) and kept for an hour per platform, and the verification
// with Intel's production root. Everything that tests replace (PCS address,
// root certificate, clocks, HTTPS client options, the cache) is one
// configuration with compiled-in defaults; nothing at run time changes them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "summary/nearai/evidence/collateral.h"
#include "summary/nearai/evidence/quote.h"
#include "summary/nearai/remote.h"

namespace app_lib::summary::nearai::remote {

inline constexpr std::string_view kIntelPcsBase = "https://api.trustedservices.intel.com";
inline constexpr std::chrono::seconds kCollateralFreshFor{3600};
inline constexpr std::size_t kPcsBodyLimit = 1u << 20;

// Collateral per platform ("FMSPC/kind"), stored with the monotonic time it
// was fetched. Entries are replaced, never removed. The mutex covers a
// lookup with its copy, or an insert; never a fetch.
class CollateralCache {
 public:
  // A copy of the entry when it is younger than an hour at `now`.
  std::optional<Collateral> fresh(const std::string& key, std::chrono::steady_clock::time_point now) const;
  void store(const std::string& key, std::chrono::steady_clock::time_point now, Collateral collateral);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Collateral>, std::less<>> entries_;
};

// The process-wide cache, made empty on first use.
CollateralCache& COLLATERAL_CACHE();

struct IntelConfig {
  std::string pcs_base{kIntelPcsBase};
  Bytes root_der = default_root();
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock = [] {
    return std::chrono::steady_clock::now();
  };
  Options http{};
  CollateralCache* cache = nullptr;  // none: COLLATERAL_CACHE()

  static Bytes default_root();
};

class IntelQuotes {
 public:
  explicit IntelQuotes(IntelConfig config = {});

  // The quote's collateral: from the cache while fresh, else all four items
  // fetched anew (PCK CRL, TCB info, QE identity, root CRL) and stored.
  boost::asio::awaitable<std::expected<Collateral, std::string>> fetch_collateral(std::vector<std::uint8_t> quote) const;
  // The quote verified now against the collateral; see judge_quote.
  std::expected<VerifiedReport, std::string> verify_quote(std::span<const std::uint8_t> quote,
                                                          const Collateral& collateral) const;

 private:
  IntelConfig config_;
};

// The same with the compiled-in configuration.
boost::asio::awaitable<std::expected<Collateral, std::string>> fetch_collateral(std::vector<std::uint8_t> quote);
std::expected<VerifiedReport, std::string> verify_quote(std::span<const std::uint8_t> quote, const Collateral& collateral);

}  // namespace app_lib::summary::nearai::remote
