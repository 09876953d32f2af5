#pragma once
// The application's own updater: asks the configured endpoint for the
// release manifest (https only), downloads the package with a size cap and
// per-chunk progress, checks its minisign signature against the built-in
// public key before anything touches the disk, and installs it by swapping
// the install folder (package.h).
//
// Without an endpoint, or with the built-in placeholder key, the updater is
// not configured: it asks nothing and installs nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/http_client.h"
#include "updates/manifest.h"
#include "updates/minisign_format.h"

namespace app_lib::updates {

inline constexpr std::string_view kNotConfigured = "the updater is not configured";
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
// Marks a folder as an install folder that an update may replace.
inline constexpr std::string_view kInstallMarker = ".fennelstow-install";

struct UpdaterConfig {
  std::string endpoint;           // https://<host>/latest.json
  std::string pubkey;             // base64 of the minisign public-key file
  bool pubkey_is_placeholder = true;
  std::string current_version;    // the running version
  std::string target = std::string(kTarget);
  common::http::ClientOptions client;  // tests: loopback names and their root
  // The folder a package replaces; empty: installs fail with a clear error.
  std::filesystem::path install_root;
  std::string executable_name;    // what the new folder must hold
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_stall = std::chrono::seconds(60);
};

// The build's own settings: the compiled-in endpoint and key, the running
// version, and the install folder of the running executable when it carries
// the install marker.
UpdaterConfig default_updater_config();

struct Downloaded {
  std::vector<unsigned char> bytes;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }
  // kNotConfigured, or a key that does not read.
  std::expected<void, std::string> configured() const;

  // A newer release for this platform, none, or the error's text.
  boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> check() const;

  // The package, verified. `on_chunk(length, announced size)` runs for each piece.
  using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> announced)>;
  boost::asio::awaitable<std::expected<Downloaded, std::string>> download(const Release& release,
                                                                          OnChunk on_chunk = {}) const;

  // Verifies the bytes again and swaps them in as the install folder. Blocking.
  std::expected<void, std::string> install(const Release& release, const std::vector<unsigned char>& bytes) const;

 private:
  UpdaterConfig config_;
  std::optional<minisign::PublicKey> key_;
};

}  // namespace app_lib::updates
