/*
 * Backs the application handle and window objects with a shared core, and turns back-end callbacks
 * into calls to the registered handlers. Handles and windows hold shared pointers and no state of
 * their own beyond a window's label, so copies act on the same core and back end. Exit and restart
 * requests are posted to the event loop, offered to the run handler, and stop the loop unless it
 * prevents them. The handler calls here catch standard exceptions and log them, so a failing
 * handler does not unwind into the back end.
 */
#include "shell/app.h"

#include <format>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "shell/app_core.h"

namespace app_lib::shell {

namespace {

// Compares explicit ASCII ranges rather than using the locale-dependent character functions, so
// every byte of a multi-byte UTF-8 character is rejected. For example, `sync:item-1` passes, while
// `sync item` stops at the space.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// --- Window -----------------------------------------------------------------

Window::Window(std::shared_ptr<Backend> backend, std::string label)
    : backend_(std::move(backend)), label_(std::move(label)) {}

std::expected<void, std::string> Window::show() const { return backend_->show(label_); }
std::expected<void, std::string> Window::hide() const { return backend_->hide(label_); }
std::expected<void, std::string> Window::set_focus() const { return backend_->set_focus(label_); }
std::expected<void, std::string> Window::minimize() const { return backend_->minimize(label_); }
std::expected<void, std::string> Window::unminimize() const { return backend_->unminimize(label_); }
std::expected<void, std::string> Window::maximize() const { return backend_->maximize(label_); }
std::expected<bool, std::string> Window::is_visible() const { return backend_->is_visible(label_); }
std::expected<bool, std::string> Window::is_focused() const { return backend_->is_focused(label_); }
std::expected<bool, std::string> Window::is_minimized() const { return backend_->is_minimized(label_); }
std::expected<bool, std::string> Window::is_maximized() const { return backend_->is_maximized(label_); }
std::expected<bool, std::string> Window::is_fullscreen() const { return backend_->is_fullscreen(label_); }
std::expected<double, std::string> Window::scale_factor() const { return backend_->scale_factor(label_); }
std::expected<PhysicalPosition, std::string> Window::outer_position() const {
  return backend_->outer_position(label_);
}
std::expected<PhysicalSize, std::string> Window::outer_size() const { return backend_->outer_size(label_); }
std::expected<PhysicalSize, std::string> Window::inner_size() const { return backend_->inner_size(label_); }
std::expected<void, std::string> Window::set_position(LogicalPosition position) const {
  return backend_->set_position(label_, position);
}
std::expected<void, std::string> Window::set_size(LogicalSize size) const { return backend_->set_size(label_, size); }
std::expected<void, std::string> Window::set_title(std::string_view title) const {
  return backend_->set_title(label_, title);
}
std::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return backend_->current_monitor(label_);
}
// The one query here that passes no label: the answer does not depend on which window is asked.
std::expected<std::vector<Monitor>, std::string> Window::available_monitors() const {
  return backend_->available_monitors();
}
std::expected<void, std::string> Window::eval(std::string_view script) const { return backend_->eval(label_, script); }

// --- AppHandle --------------------------------------------------------------

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

// The first registration wins: try_emplace leaves an existing entry alone and reports false. The
// key must be the exact type of the stored pointer, because try_state casts back from void without
// any check; a value registered as a derived type is not found under its base.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::unique_lock lock(core_->state_mutex);
  return core_->states.try_emplace(type, std::move(value)).second;
}

// Returns a shared pointer copied under the lock, so the caller can keep using the value after the
// lock is released. The lock guards the map, not the value.
std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const {
  std::shared_lock lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

bool AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (!valid_event_name(event)) {
    common::log::error(detail::kTarget,
                       "Event `{}` not sent: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed", event);
    return false;
  }
  core_->backend->deliver_event(event, common::dump_compact(payload));
  return true;
}

// The label is checked just once, here. The result stores the label rather than a window, so later
// calls still depend on what the back end finds under it then.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->backend->has_window(label)) return std::nullopt;
  return Window(core_->backend, std::string(label));
}

std::expected<void, std::string> AppHandle::set_menu(const Menu& menu) const { return core_->backend->set_menu(menu); }

void AppHandle::show_message(const MessageDialog& dialog, DialogCallback on_answer) const {
  core_->backend->show_message(dialog, std::move(on_answer));
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const { core_->backend->post(std::move(fn)); }

void AppHandle::exit(int code) const { core_->request_exit(code); }

void AppHandle::restart() const { core_->request_exit(kRestartExitCode); }

const AppConfig& AppHandle::config() const { return core_->config; }

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const { return core_->paths.app_data_dir; }

std::expected<std::filesystem::path, std::string> AppHandle::config_dir() const { return core_->paths.config_dir; }

const runtime::RuntimeHandle& AppHandle::runtime() const { return core_->runtime; }

boost::asio::any_io_executor AppHandle::executor() const { return core_->runtime.executor(); }

std::expected<std::shared_ptr<Store>, std::string> AppHandle::store(const std::filesystem::path& file) const {
  // Tested first so that an absolute path works even when the data folder is unknown. A relative
  // `a.json` with data folder `/data` opens `/data/a.json`.
  if (file.is_absolute()) return core_->stores.open(file);
  if (!core_->paths.app_data_dir) return std::unexpected(core_->paths.app_data_dir.error());
  return core_->stores.open(*core_->paths.app_data_dir / file);
}

// The reference is borrowed from the core: keep a handle for as long as it is used.
Backend& AppHandle::backend() const { return *core_->backend; }

// --- AppCore ----------------------------------------------------------------

namespace detail {

AppCore::AppCore(AppConfig config_in, Paths paths_in, std::shared_ptr<Backend> backend_in,
                 runtime::RuntimeHandle runtime_in)
    : config(std::move(config_in)),
      paths(std::move(paths_in)),
      backend(std::move(backend_in)),
      runtime(std::move(runtime_in)) {}

// Posting lets callers on other threads return at once and leaves `ending` and `exit_code` to the
// loop. The captured shared pointer keeps the core alive until the callback runs, which requires
// the core to be owned by a shared_ptr already.
void AppCore::request_exit(std::optional<int> code) {
  backend->post([self = shared_from_this(), code] { self->exit_requested(code); });
}

// A returned error and a thrown standard exception end up in the same `result`, so both take the
// failure path below. Without a handler, setup counts as successful.
void AppCore::loop_ready() {
  if (!setup_handler) return;
  auto app = handle();
  std::expected<void, std::string> result;
  try {
    result = setup_handler(app);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) {
    common::log::error(kTarget, "Application setup failed: {}", result.error());
    setup_failed = true;
    // Ends directly, without the exit-requested event, so the run handler cannot keep a
    // half-set-up application running. Setting the flag also makes exit requests still in the
    // queue return early, which preserves status 1.
    ending = true;
    exit_code = 1;
    backend->quit_loop();
  }
}

void AppCore::menu_selected(std::string_view item_id) {
  if (!menu_handler) return;
  auto app = handle();
  MenuEvent event{std::string(item_id)};
  try {
    menu_handler(app, event);
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Menu handler failed: {}", e.what());
  }
}

// True means the window must stay open; without a handler the close goes ahead.
bool AppCore::close_requested(std::string_view label) {
  if (!window_handler) return false;
  Window window(backend, std::string(label));
  WindowEvent event{WindowEventKind::close_requested};
  try {
    window_handler(window, event);
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Window handler failed: {}", e.what());
  }
  // Read after the catch, so a handler that prevented the close and then threw still keeps the
  // window open.
  return event.close_prevented();
}

void AppCore::reopen() {
  RunEvent event{RunEventKind::reopen, std::nullopt};
  dispatch_run_event(event);
}

// The first request that is not prevented fixes the status: if 3 and then 5 are queued, the second
// finds `ending` set and 3 stands. A prevented request leaves the flag clear, so a later one asks
// the handler again. A request without a code exits with 0.
void AppCore::exit_requested(std::optional<int> code) {
  if (ending) return;
  RunEvent event{RunEventKind::exit_requested, code};
  dispatch_run_event(event);
  if (event.exit_prevented()) return;
  ending = true;
  exit_code = code.value_or(0);
  backend->quit_loop();
}

void AppCore::command(Invocation call) { commands.dispatch_or_reject(handle(), std::move(call)); }

// Unlike exit_requested, nothing is read back from the event, so the handler can react but not
// prevent.
void AppCore::run_exit_event() {
  RunEvent event{RunEventKind::exit, std::nullopt};
  dispatch_run_event(event);
}

// The event is passed by reference because the handler answers by marking it. If the handler
// throws, marks made before the throw stay; one that throws before preventing an exit lets it
// proceed.
void AppCore::dispatch_run_event(RunEvent& event) {
  if (!run_handler) return;
  auto app = handle();
  try {
    run_handler(app, event);
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Run event handler failed: {}", e.what());
  }
}

}  // namespace detail

}  // namespace app_lib::shell
