/*
 * Supplies the compiled-in capability of the main window and the updater's endpoint and key, and
 * checks the form of those updater settings. The capability is made of constant arrays joined by
 * spans, so callers get views of static data and own nothing. check_updater_settings() looks at
 * the endpoint first, then unwraps the key from its outer encoding to its inner one, and returns
 * the first mismatch as text. It judges form alone and verifies no signature, so a well-formed
 * placeholder key can pass.
 */
#include "shell/app_config_tables.h"

#include "common/codecs.h"

#include <format>
#include <vector>

namespace app_lib::shell::app_config {
namespace {

// A release build passes its own endpoint and key (see cmake/assets.cmake).
#ifndef FENNELSTOW_UPDATER_ENDPOINT
#define FENNELSTOW_UPDATER_ENDPOINT "https://releases.fennelstow.app/latest.json"
#endif
#ifndef FENNELSTOW_UPDATER_PUBKEY
#define FENNELSTOW_UPDATER_PUBKEY ""
#endif

// The placeholder: a fresh Ed25519 key whose secret was discarded when it was
// made, so no signature verifies against it.
constexpr std::string_view kPlaceholderPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTg1MjA3NDhDRjY1OTIxMQpSV1FSa21YUFNBZFNH"
    "SGFxMkp6SlJvYllhMTlaR09TUVN4bDM5YWs4Y2l6S24rdzM4MEVod0xpRgo=";

// Named arrays at namespace scope, because Capability and Permission keep only spans and the
// strings must live as long as the tables.
constexpr std::string_view kWindows[] = {"main"};
constexpr std::string_view kAppDataScope[] = {"$APPDATA/*"};

constexpr Permission kPermissions[] = {
    {"fs:default", {}},
    {"fs:allow-read-file", {}},
    {"fs:read-all", {}},
    {"fs:write-all", {}},
    {"fs:allow-app-read", {}},
    {"fs:allow-app-write", {}},
    {"fs:allow-download-write", {}},
    {"fs:allow-download-read", {}},
    {"fs:scope-download", {}},
    {"core:path:default", {}},
    {"core:event:default", {}},
    {"core:window:default", {}},
    {"core:app:default", {}},
    {"core:resources:default", {}},
    {"core:menu:default", {}},
    {"core:tray:default", {}},
    {"core:window:allow-set-title", {}},
    {"store:default", {}},
    {"notification:default", {}},
    {"notification:allow-is-permission-granted", {}},
    {"process:default", {}},
    {"fs:scope", kAppDataScope},
};

constexpr Capability kMainCapability{
    "main", "Main window capability with file system and media access", kWindows, true, kPermissions,
};

// Refuses empty text before decoding, so that a missing key line is an error and not a successful
// result of zero bytes.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::unexpected("not base64");
  auto bytes = common::base64_decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

const Capability& main_capability() { return kMainCapability; }

UpdaterSettings updater_settings() {
  constexpr std::string_view configured = FENNELSTOW_UPDATER_PUBKEY;
  // One test both picks the key and sets the flag, so the two cannot disagree.
  return UpdaterSettings{
      .endpoint = FENNELSTOW_UPDATER_ENDPOINT,
      .pubkey = configured.empty() ? kPlaceholderPubkey : configured,
      .pubkey_is_placeholder = configured.empty(),
  };
}

std::expected<void, std::string> check_updater_settings(const UpdaterSettings& settings) {
  constexpr std::string_view scheme = "https://";
  const std::string_view url = settings.endpoint;
  // The search starts behind the 8 characters of the scheme: a 3-character host gives path 11,
  // while 8 itself means an empty host. A text too short for the scheme gives npos.
  const std::size_t path = url.find('/', scheme.size());
  if (!url.starts_with(scheme) || path == std::string_view::npos || path == scheme.size() ||
      url.substr(path) != "/latest.json") {
    return std::unexpected(std::format("the update endpoint must be https://<host>/latest.json: {:?}", url));
  }
  if (settings.pubkey.size() != 152) {
    return std::unexpected(std::format("the updater key must be 152 characters, not {}", settings.pubkey.size()));
  }
  const auto file = base64_decode(settings.pubkey);
  if (!file) return std::unexpected("the updater key is not base64");
  const std::size_t first_end = file->find('\n');
  if (!file->starts_with("untrusted comment: ") || first_end == std::string::npos || !file->ends_with('\n')) {
    return std::unexpected("the updater key is not a minisign public-key file");
  }
  // Drops the final newline as well. If the first newline is also the last character, the count
  // wraps round to npos and the result is empty, which base64_decode() refuses.
  const std::string key_line = file->substr(first_end + 1, file->size() - first_end - 2);
  const auto key = base64_decode(key_line);
  if (!key || key->size() != 42 || !key->starts_with("Ed")) {
    return std::unexpected("the updater key does not hold an Ed25519 minisign key");
  }
  return {};
}

}  // namespace app_lib::shell::app_config
