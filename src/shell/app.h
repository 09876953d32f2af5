#pragma once
// The application handle that commands, handlers and tasks use. It is a
// cheap, copyable reference to the running application: copy it into tasks
// freely; every member is safe from any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runtime/runtime.h"
#include "shell/config.h"
#include "shell/dialog.h"
#include "shell/geometry.h"
#include "shell/menu.h"

namespace app_lib::shell {

class Backend;
class Store;
namespace detail {
class AppCore;
}

// A window found by label. Every operation goes to the back end; failures
// come back as texts.
class Window {
 public:
  Window(std::shared_ptr<Backend> backend, std::string label);

  const std::string& label() const noexcept { return label_; }

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> maximize() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_fullscreen() const;
  std::expected<double, std::string> scale_factor() const;
  std::expected<PhysicalPosition, std::string> outer_position() const;
  std::expected<PhysicalSize, std::string> outer_size() const;
  std::expected<PhysicalSize, std::string> inner_size() const;
  std::expected<void, std::string> set_position(LogicalPosition position) const;
  std::expected<void, std::string> set_size(LogicalSize size) const;
  std::expected<void, std::string> set_title(std::string_view title) const;
  std::expected<std::optional<Monitor>, std::string> current_monitor() const;
  std::expected<std::vector<Monitor>, std::string> available_monitors() const;
  // Runs a script in the window's page; does not wait for its result.
  std::expected<void, std::string> eval(std::string_view script) const;

 private:
  std::shared_ptr<Backend> backend_;
  std::string label_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core);

  // --- Managed state: one value per type, registered once ---------------
  // false (and the value is dropped) when T was registered before.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // nullptr until T is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(typeid(T)));
  }

  // --- Events -----------------------------------------------------------
  // Sends an event to every page. The payload is written compactly with its
  // member order kept. Fails (false, and an error record) only for a name
  // outside [A-Za-z0-9-/:_] or an empty one: names are fixed in code, so
  // callers need not check.
  bool emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  // --- Windows, menu, dialogs -------------------------------------------
  std::optional<Window> get_window(std::string_view label) const;
  std::expected<void, std::string> set_menu(const Menu& menu) const;
  void show_message(const MessageDialog& dialog, DialogCallback on_answer) const;
  // Runs fn on the main thread (the event loop), in posting order.
  void run_on_main_thread(std::function<void()> fn) const;

  // --- Process ----------------------------------------------------------
  // Asks the application to exit with this status. The request goes through
  // the exit-requested run event, which may prevent it; returns at once.
  void exit(int code) const;
  // An exit request with kRestartExitCode; after the loop ends the process
  // starts itself again.
  void restart() const;

  // --- Identity, folders, runtime ---------------------------------------
  const AppConfig& config() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> config_dir() const;
  // The shared multi-threaded runtime on which task commands run; spawn
  // detached background tasks through it.
  const runtime::RuntimeHandle& runtime() const;
  boost::asio::any_io_executor executor() const;

  // --- Store files ------------------------------------------------------
  // The one cached store of this file (relative names live in the data
  // folder). Fails when the data folder is unknown or the file does not
  // parse as a JSON object.
  std::expected<std::shared_ptr<Store>, std::string> store(const std::filesystem::path& file) const;

  Backend& backend() const;

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_erased(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace app_lib::shell
