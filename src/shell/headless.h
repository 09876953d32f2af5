#pragma once
// A back end without a display, for tests and the harness. It keeps the
// state a real window would have, records what the application asks of it
// (events, scripts, menus, dialogs) and runs its loop on the calling thread.
// Dialogs answer from a script of answers (OK when the script is empty),
// later, on the loop, as a real dialog would; a scripted nullopt holds the
// dialog open until answer_held_dialogs().
// The simulate_* members post onto the loop as the platform would.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/config.h"

namespace app_lib::shell {

struct RecordedEvent {
  std::string name;
  std::string payload_json;
  bool operator==(const RecordedEvent&) const = default;
};

// The headless tray icon as the application left it.
struct HeadlessTray {
  std::string id;
  std::string tooltip;
  std::string title;
  bool live = false;
  std::vector<MenuItem> menu;        // the menu shown now
  std::size_t menus_set = 0;         // menus put on the icon since it was created
  bool operator==(const HeadlessTray&) const = default;
};

struct RecordedDialog {
  MessageDialog dialog;
  std::optional<bool> answer;  // nullopt: held open
};

// The state of the headless "main" window.
struct HeadlessWindowState {
  bool exists = true;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  double scale_factor = 1.0;
  PhysicalPosition position{0, 0};
  PhysicalSize outer_size{960, 640};
  PhysicalSize inner_size{960, 640};
  std::string title = "Fennelstow";
};

class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(const WindowConfig& window = WindowConfig{});
  ~HeadlessBackend() override;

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

  // --- Recordings -------------------------------------------------------
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> scripts() const;
  std::vector<Menu> menus() const;
  std::vector<RecordedDialog> dialogs() const;
  HeadlessWindowState window() const;
  // The tray icon; nullopt until one is created.
  std::optional<HeadlessTray> tray() const;
  void clear_recordings();
  // Called for each delivered event, in delivery order, on the emitting thread.
  void set_event_observer(std::function<void(const RecordedEvent&)> observer);
  // Called for each script run in a page (label, script), on the calling thread.
  void set_script_observer(std::function<void(const std::string& label, const std::string& script)> observer);

  // --- Scripting --------------------------------------------------------
  void set_window(const HeadlessWindowState& state);
  void set_monitors(std::vector<Monitor> monitors);
  // The next dialogs answer these, in order (nullopt: held open); then OK.
  void script_dialog_answers(std::vector<std::optional<bool>> answers);
  void answer_held_dialogs(bool answer);
  // Makes window operations fail with this text (nullopt: succeed again).
  void fail_window_operations(std::optional<std::string> error);
  void fail_set_menu(std::optional<std::string> error);
  // Whether a status-item host runs on the desktop: without one (the
  // default) creating a tray fails, as on a desktop without tray support.
  void set_tray_host(bool present);
  // Makes setting the tray's title fail with this text (nullopt: succeed).
  void fail_tray_title(std::optional<std::string> error);

  // --- Platform events, posted onto the loop ----------------------------
  void simulate_menu(std::string item_id);
  // A choice in the tray icon's menu; false (nothing posted) when the item
  // is not in the menu shown now or is disabled, as a user could not pick it.
  bool simulate_tray_click(std::string item_id);
  // `prevented` (optional) receives whether a handler prevented the close.
  void simulate_close_request(std::string label, std::function<void(bool prevented)> done = {});
  void simulate_reopen();
  void simulate_exit_request(std::optional<int> code);

 private:
  std::expected<void, std::string> check(std::string_view label) const;  // caller holds mutex_
  void answer_later(DialogCallback on_answer, bool answer);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool loop_ended_ = false;
  std::thread::id loop_thread_;
  BackendEvents* events_ = nullptr;

  std::string label_;
  HeadlessWindowState window_;
  std::vector<Monitor> monitors_;
  std::vector<RecordedEvent> recorded_events_;
  std::vector<std::string> scripts_;
  std::vector<Menu> menus_;
  std::vector<RecordedDialog> dialogs_;
  std::deque<std::optional<bool>> dialog_answers_;
  std::vector<DialogCallback> held_dialogs_;
  LogicalSize min_size_;
  std::optional<std::string> window_error_;
  std::optional<std::string> menu_error_;
  std::optional<HeadlessTray> tray_;
  TrayHandler tray_handler_;
  bool tray_host_ = false;
  std::optional<std::string> tray_title_error_;
  std::function<void(const RecordedEvent&)> observer_;
  std::function<void(const std::string&, const std::string&)> script_observer_;
  std::mutex observer_mutex_;
};

}  // namespace app_lib::shell
