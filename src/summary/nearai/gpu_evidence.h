#pragma once
// The GPU stage of a private cloud verification: the host's GPU evidence
// must have been made for this request, NVIDIA's attestation service must
// accept it, and the token it answers with must verify against NVIDIA's
// published keys (kept for an hour).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "summary/nearai/jwt.h"
#include "summary/nearai/remote.h"

namespace app_lib::summary::nearai::remote {

inline constexpr std::string_view kNvidiaAttestationBase = "https://nras.attestation.nvidia.com";
inline constexpr std::size_t kNvidiaBodyLimit = 1u << 20;
inline constexpr std::chrono::seconds kNvidiaKeysFresh{3600};

// The key set as last fetched, and when (monotonic).
class NvidiaKeyCache {
 public:
  std::optional<nlohmann::ordered_json> fresh(std::chrono::steady_clock::time_point now) const;
  void store(std::chrono::steady_clock::time_point now, nlohmann::ordered_json keys);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, nlohmann::ordered_json>> entry_;
};

// The process's cache.
NvidiaKeyCache& NVIDIA_KEYS_CACHE();

struct NvidiaService {
  // Also the issuer every token must name.
  std::string base = std::string(kNvidiaAttestationBase);
  Options fetch{};
  NvidiaKeyCache* cache = &NVIDIA_KEYS_CACHE();
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
};

// The claims of NVIDIA's token that are read.
struct NrasClaims {
  bool overall_result = false;  // x-nvidia-overall-att-result
  std::string eat_nonce;
};

// The number of GPUs the evidence lists, once NVIDIA has accepted it for
// `nonce` (64 hex characters).
boost::asio::awaitable<std::expected<std::size_t, std::string>> verify_gpus(std::string evidence, std::string nonce,
                                                                            const NvidiaService& service = {});

// The verification key with this key id; an id the cached set lacks fetches
// the set once more.
boost::asio::awaitable<std::expected<jwt::PublicKey, std::string>> nvidia_key(const Client& client, std::string kid,
                                                                             const NvidiaService& service = {});

}  // namespace app_lib::summary::nearai::remote
