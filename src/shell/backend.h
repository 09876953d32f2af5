#pragma once
// The platform side of the window shell. The GTK/WebKitGTK back end and the
// headless test back end implement it; the rest of the shell (app.h,
// application.h) talks only to this interface.
//
// Threading: run_loop() runs on the main thread. Every other member may be
// called from any thread; a back end whose toolkit is single-threaded hands
// the work to the main thread and waits for it, or runs it directly when
// already there. Window operations name their window by label ("main");
// an absent window answers the error text window_not_found(label).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dialog.h"
#include "shell/geometry.h"
#include "shell/menu.h"
#include "shell/tray.h"

namespace app_lib::shell {

struct Invocation;  // shell/commands.h

// What the back end reports to the shell core. Called on the main thread,
// except command(), which the back end may call from an IPC thread of its own.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  // Once, when the loop is running.
  virtual void loop_ready() = 0;
  virtual void menu_selected(std::string_view item_id) = 0;
  // The user asked to close a window; true when a handler prevented it.
  // When not prevented the back end closes the window and, once no window
  // is left, reports exit_requested(std::nullopt).
  virtual bool close_requested(std::string_view label) = 0;
  // The application was activated again while running.
  virtual void reopen() = 0;
  // An exit asked for by the platform (session end, last window closed).
  virtual void exit_requested(std::optional<int> code) = 0;
  // A command call from a page, already checked against the page's origin
  // and the allowed command list. It is answered exactly once.
  virtual void command(Invocation call) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // --- Event loop -------------------------------------------------------
  // Runs the loop on the calling thread (the main thread) until quit_loop();
  // calls events.loop_ready() once when running.
  virtual void run_loop(BackendEvents& events) = 0;
  // Ends the loop after the function running now; any thread.
  virtual void quit_loop() = 0;
  // Runs fn on the main thread, in posting order. Functions posted after the
  // loop ended are dropped.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // --- Windows ----------------------------------------------------------
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> minimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> maximize(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_focused(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_maximized(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size(std::string_view label) = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_position(std::string_view label, LogicalPosition position) = 0;
  virtual std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view label, std::string_view title) = 0;
  // The monitor holding most of the window; nullopt when none can be told.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor(std::string_view label) = 0;
  // In the order the system lists them.
  virtual std::expected<std::vector<Monitor>, std::string> available_monitors() = 0;

  // --- Page -------------------------------------------------------------
  // Runs a script in the window's page without waiting for its result.
  virtual std::expected<void, std::string> eval(std::string_view label, std::string_view script) = 0;
  // Hands an event to every page; payload_json is compact JSON text.
  virtual void deliver_event(std::string_view event, std::string_view payload_json) = 0;

  // --- Menu and dialogs -------------------------------------------------
  virtual std::expected<void, std::string> set_menu(const Menu& menu) = 0;
  // Never blocks; on_answer runs exactly once, on a thread of the back end's
  // choosing.
  virtual void show_message(const MessageDialog& dialog, DialogCallback on_answer) = 0;

  // --- Tray -------------------------------------------------------------
  // One status item per id. Creating fails when the desktop has no host to
  // show it; the other members fail for an id never created. on_select
  // runs on the main thread. A back end without a tray keeps these defaults.
  virtual std::expected<void, std::string> create_tray(const TrayIcon& icon, TrayHandler on_select);
  virtual bool has_tray(std::string_view id);
  virtual std::expected<void, std::string> set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu);
  virtual std::expected<void, std::string> set_tray_title(std::string_view id, std::string_view title);
  virtual std::expected<void, std::string> set_tray_tooltip(std::string_view id, std::string_view tooltip);
  // The live indicator: the icon's attention state.
  virtual std::expected<void, std::string> set_tray_live(std::string_view id, bool live);
  // Whether the icon is on screen now (a host shows it).
  virtual bool tray_shown(std::string_view id);
};

// The error text of a tray operation on an id never created.
std::string tray_not_found(std::string_view id);

// The error text of a window operation on a window that does not exist.
std::string window_not_found(std::string_view label);

}  // namespace app_lib::shell
