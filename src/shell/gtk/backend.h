#pragma once
// The desktop back end of the window shell: GTK 3 and WebKitGTK 4.1.
//
// The window "main" shows the packaged front end, served from memory under
// the application's own URI scheme (shell/gtk/scheme.h) with the page's
// content-security policy as a response header. The page reaches the back
// end only through the bridge (shell/gtk/bridge.h): calls from our own
// origin, for the application's commands and the few shell operations the
// front end uses. Events reach the page through one fixed delivery function.
// The view composites without OpenGL where the display's OpenGL is drawn in
// software (shell/gtk/acceleration.h).
//
// GTK is single-threaded: the thread that builds the back end is its main
// thread and must be the one that calls run_loop(). Other threads hand their
// work to it (see Backend).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.h"
#include "shell/config.h"

// Native handles, for callers that need the toolkit itself (tests,
// automation). Declared here so that users of this header need no GTK.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace app_lib::shell::gtk {

// One packaged file as served to the page.
struct Asset {
  std::string bytes;
  std::string mime;
  // The content-security policy of an HTML page; empty for every other file.
  std::string csp;
};

// Finds the file for a request path (the URI's path, still percent-encoded,
// without the query). nullopt fails the request.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// The packaged front end (shell/assets.h).
AssetResolver packaged_assets();

struct Options {
  // Where pages come from; empty means packaged_assets().
  AssetResolver assets;
  // Where the web view keeps the page's storage (local storage, caches).
  // nullopt: "webview" in the application data folder, or nothing kept on
  // disk when that folder is unknown.
  std::optional<std::filesystem::path> web_data_dir;
  // Lets a WebDriver session (WebKitWebDriver) take over the window's view.
  // Only for tests of the real window; a normal start leaves it off.
  bool automation = false;
};

class GtkBackend;

// Opens the display and builds the window "main", hidden; its page starts
// loading when the loop starts. Fails when there is no display. Call on the
// thread that will run the loop.
//
// There is no "reopen" on this platform: a second start reaches the running
// instance through the shell's single-instance channel instead.
std::expected<std::shared_ptr<GtkBackend>, std::string> make_backend(const AppConfig& config);
std::expected<std::shared_ptr<GtkBackend>, std::string> make_backend(const AppConfig& config, Options options);

class GtkBackend final : public Backend {
 public:
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  // --- Backend ----------------------------------------------------------
  void run_loop(BackendEvents& events) override;
  void quit_loop() override;
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;

  bool has_window(std::string_view label) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;
  std::expected<void, std::string> set_focus(std::string_view label) override;
  std::expected<void, std::string> minimize(std::string_view label) override;
  std::expected<void, std::string> unminimize(std::string_view label) override;
  std::expected<void, std::string> maximize(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::expected<bool, std::string> is_focused(std::string_view label) override;
  std::expected<bool, std::string> is_minimized(std::string_view label) override;
  std::expected<bool, std::string> is_maximized(std::string_view label) override;
  std::expected<bool, std::string> is_fullscreen(std::string_view label) override;
  std::expected<double, std::string> scale_factor(std::string_view label) override;
  std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) override;
  std::expected<PhysicalSize, std::string> outer_size(std::string_view label) override;
  std::expected<PhysicalSize, std::string> inner_size(std::string_view label) override;
  std::expected<void, std::string> set_position(std::string_view label, LogicalPosition position) override;
  std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) override;
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override;
  std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) override;
  std::expected<std::vector<Monitor>, std::string> available_monitors() override;
  std::expected<void, std::string> eval(std::string_view label, std::string_view script) override;
  void deliver_event(std::string_view event, std::string_view payload_json) override;
  std::expected<void, std::string> set_menu(const Menu& menu) override;
  void show_message(const MessageDialog& dialog, DialogCallback on_answer) override;
  std::expected<void, std::string> create_tray(const TrayIcon& icon, TrayHandler on_select) override;
  bool has_tray(std::string_view id) override;
  std::expected<void, std::string> set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) override;
  std::expected<void, std::string> set_tray_title(std::string_view id, std::string_view title) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  std::expected<void, std::string> set_tray_live(std::string_view id, bool live) override;
  bool tray_shown(std::string_view id) override;

  // --- Beyond the interface ---------------------------------------------
  // The title the window shows now.
  std::expected<std::string, std::string> title(std::string_view label);
  // The smallest size the window accepts, in logical pixels.
  std::expected<LogicalSize, std::string> min_size(std::string_view label);
  // Closes the window as its close button would: the close request goes to
  // the shell, which may prevent it. Main thread only.
  void request_close(std::string_view label);
  // Native handles; nullptr when the window is gone. Main thread only.
  GtkWindow* native_window(std::string_view label) const;
  WebKitWebView* native_view(std::string_view label) const;

  struct Impl;  // opaque; public only for the toolkit's callbacks

 private:
  friend std::expected<std::shared_ptr<GtkBackend>, std::string> make_backend(const AppConfig&, Options);
  explicit GtkBackend(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib::shell::gtk
