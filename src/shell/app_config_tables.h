#pragma once
// The compiled-in configuration beyond shell/config.h: the remaining settings
// of window "main", the scope of the asset scheme, the front end's one
// capability and the updater's settings.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::shell::app_config {

// Window "main" beyond shell/config.h. No maximum size; x and y unset, so
// the system places the window.
struct MainWindowSettings {
  bool create = true;
  bool center = false;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool title_bar_visible = true;
  bool hidden_title = false;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
};
inline constexpr MainWindowSettings kMainWindow{};

// Files the asset scheme may expose to the page: only below $APPDATA.
inline constexpr std::string_view kAssetScopeAllow[] = {"$APPDATA/**"};
inline constexpr std::span<const std::string_view> kAssetScopeDeny{};

struct Permission {
  std::string_view identifier;
  std::span<const std::string_view> allow_paths;  // a scope, where the entry carries one
};

struct Capability {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> windows;
  bool local;  // the packaged front end only; no remote origin
  std::span<const Permission> permissions;
};

// "main", with its 22 permission identifiers in their configured order. The
// bridge to the page grants far less than this (only what the page calls).
const Capability& main_capability();

struct UpdaterSettings {
  std::string_view endpoint;  // https, path "/latest.json"
  // base64 of a minisign public-key file (comment line and key line).
  std::string_view pubkey;
  // True unless a release build supplied its key: the built-in value is a
  // key of the right form whose secret was never kept, so nothing verifies.
  bool pubkey_is_placeholder;
};
UpdaterSettings updater_settings();

// The forms the updater relies on: an https endpoint whose path is
// "/latest.json"; a 152-character base64 text decoding to
// "untrusted comment: ...\n" and a line holding base64 of "Ed", an 8-byte key
// id and a 32-byte Ed25519 key.
std::expected<void, std::string> check_updater_settings(const UpdaterSettings& settings);

}  // namespace app_lib::shell::app_config
