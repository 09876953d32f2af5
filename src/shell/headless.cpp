/*
 * Keeps a desktop in memory only: one window, a list of monitors and at most one tray. It records
 * what it is asked to do and lets a caller script answers, failures and user actions. run_loop
 * works off a queue on the thread that calls it; post, dialog answers and the simulated actions
 * feed that queue. mutex_ guards the state and is let go before callbacks run, while
 * observer_mutex_ keeps observer calls in order and, where both are needed, is taken first.
 */
#include "shell/headless.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <utility>

#include "shell/commands.h"

namespace app_lib::shell {

namespace {

// Clamps because converting an out-of-range double to an integer is undefined. 333 at scale 1.5 is
// 499.5 and gives 500; negative values and NaN fail the test v > 0 and give 0.
std::uint32_t to_pixels(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (!(v > 0)) return 0;
  return v > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
}

// The signed counterpart: -10 at scale 1.25 is -12.5, which rounds away from zero to -13. NaN
// fails the comparison and gives INT32_MIN.
std::int32_t to_coordinate(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (!(v > -2147483648.0)) return INT32_MIN;
  return v > 2147483647.0 ? INT32_MAX : static_cast<std::int32_t>(v);
}

}  // namespace

HeadlessBackend::HeadlessBackend(const WindowConfig& window) : label_(window.label) {
  window_.visible = window.visible;
  window_.title = window.title;
  window_.outer_size = {to_pixels(window.width, 1.0), to_pixels(window.height, 1.0)};
  // There is no frame, so both sizes are equal, here and in set_size. The minimum below is only
  // stored; the starting size is not raised to it.
  window_.inner_size = window_.outer_size;
  min_size_ = {window.min_width, window.min_height};
  monitors_.push_back(Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, 1.0});
}

HeadlessBackend::~HeadlessBackend() = default;

// --- Loop -------------------------------------------------------------------

void HeadlessBackend::run_loop(BackendEvents& events) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    events_ = &events;
    loop_ended_ = false;
  }
  // Called without the lock, so it may post or quit. What it posts waits until it returns.
  events.loop_ready();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Quitting wins over waiting work: tasks still queued are dropped, not run. A quit_loop
      // before run_loop counts too and ends the loop right after loop_ready.
      if (quit_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  // Dropped tasks are likewise destroyed after the lock is released, as destroying their captures
  // may run code that needs it.
  std::deque<std::function<void()>> dropped;
  TrayHandler tray_handler;  // refers to the application: released outside the lock
  {
    std::lock_guard lock(mutex_);
    tray_handler.swap(tray_handler_);
    // Reset so that run_loop can be called again. Until then loop_ended_ makes post discard its
    // task and answer_later call directly.
    quit_ = false;
    loop_ended_ = true;
    events_ = nullptr;
    // An empty id matches no running thread, so on_main_thread is false everywhere between runs.
    loop_thread_ = {};
    dropped.swap(queue_);
  }
}

void HeadlessBackend::quit_loop() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake_.notify_all();
}

void HeadlessBackend::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return;
  queue_.push_back(std::move(fn));
  wake_.notify_all();
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

// --- Window -----------------------------------------------------------------

std::expected<void, std::string> HeadlessBackend::check(std::string_view label) const {
  // The caller must hold mutex_. A wrong label or a closed window is reported ahead of a scripted
  // failure.
  if (label != label_ || !window_.exists) return std::unexpected(window_not_found(label));
  if (window_error_) return std::unexpected(*window_error_);
  return {};
}

bool HeadlessBackend::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return label == label_ && window_.exists;
}

// Each operation locks, checks the label and then evaluates BODY. Two assignments go in
// parentheses, or their comma would split the macro's arguments. Hiding and minimizing take the
// focus away, while showing and unminimizing do not give it back.
#define HEADLESS_WINDOW_OP(NAME, BODY)                                 \
  std::expected<void, std::string> HeadlessBackend::NAME(std::string_view label) { \
    std::lock_guard lock(mutex_);                                      \
    if (auto ok = check(label); !ok) return ok;                        \
    BODY;                                                              \
    return {};                                                         \
  }
HEADLESS_WINDOW_OP(show, window_.visible = true)
HEADLESS_WINDOW_OP(hide, (window_.visible = false, window_.focused = false))
HEADLESS_WINDOW_OP(set_focus, window_.focused = true)
HEADLESS_WINDOW_OP(minimize, (window_.minimized = true, window_.focused = false))
HEADLESS_WINDOW_OP(unminimize, window_.minimized = false)
HEADLESS_WINDOW_OP(maximize, window_.maximized = true)
#undef HEADLESS_WINDOW_OP

#define HEADLESS_WINDOW_QUERY(TYPE, NAME, FIELD)                            \
  std::expected<TYPE, std::string> HeadlessBackend::NAME(std::string_view label) { \
    std::lock_guard lock(mutex_);                                           \
    if (auto ok = check(label); !ok) return std::unexpected(ok.error());    \
    return window_.FIELD;                                                   \
  }
HEADLESS_WINDOW_QUERY(bool, is_visible, visible)
HEADLESS_WINDOW_QUERY(bool, is_focused, focused)
HEADLESS_WINDOW_QUERY(bool, is_minimized, minimized)
HEADLESS_WINDOW_QUERY(bool, is_maximized, maximized)
HEADLESS_WINDOW_QUERY(bool, is_fullscreen, fullscreen)
HEADLESS_WINDOW_QUERY(double, scale_factor, scale_factor)
HEADLESS_WINDOW_QUERY(PhysicalPosition, outer_position, position)
HEADLESS_WINDOW_QUERY(PhysicalSize, outer_size, outer_size)
HEADLESS_WINDOW_QUERY(PhysicalSize, inner_size, inner_size)
#undef HEADLESS_WINDOW_QUERY

std::expected<void, std::string> HeadlessBackend::set_position(std::string_view label, LogicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(label); !ok) return ok;
  window_.position = {to_coordinate(position.x, window_.scale_factor), to_coordinate(position.y, window_.scale_factor)};
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(label); !ok) return ok;
  // The window manager keeps the configured minimum, as a real one would.
  const double width = std::max(size.width, min_size_.width);
  const double height = std::max(size.height, min_size_.height);
  window_.inner_size = {to_pixels(width, window_.scale_factor), to_pixels(height, window_.scale_factor)};
  window_.outer_size = window_.inner_size;
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(label); !ok) return ok;
  window_.title = std::string(title);
  return {};
}

std::expected<std::optional<Monitor>, std::string> HeadlessBackend::current_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto ok = check(label); !ok) return std::unexpected(ok.error());
  // The monitor under the window's centre counts. A window at x 1500 and 1000 wide has its centre
  // at 2000, right of the default 1920 monitor, so without a second one the result is an empty
  // optional, not an error. The 64-bit sums cannot overflow.
  const std::int64_t cx = std::int64_t{window_.position.x} + window_.outer_size.width / 2;
  const std::int64_t cy = std::int64_t{window_.position.y} + window_.outer_size.height / 2;
  for (const auto& m : monitors_) {
    // Left and top edges are inside, right and bottom outside, so adjoining monitors never share a
    // centre; if monitors overlap, the first in the list wins.
    if (cx >= m.position.x && cx < std::int64_t{m.position.x} + m.size.width && cy >= m.position.y &&
        cy < std::int64_t{m.position.y} + m.size.height) {
      return std::optional<Monitor>(m);
    }
  }
  return std::optional<Monitor>();
}

std::expected<std::vector<Monitor>, std::string> HeadlessBackend::available_monitors() {
  std::lock_guard lock(mutex_);
  if (window_error_) return std::unexpected(*window_error_);
  return monitors_;
}

// --- Page, menu, dialogs ----------------------------------------------------

std::expected<void, std::string> HeadlessBackend::eval(std::string_view label, std::string_view script) {
  std::lock_guard order(observer_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (auto ok = check(label); !ok) return ok;
    scripts_.emplace_back(script);
  }
  if (script_observer_) script_observer_(std::string(label), std::string(script));
  return {};
}

void HeadlessBackend::deliver_event(std::string_view event, std::string_view payload_json) {
  // One delivery at a time, so the observer sees the recorded order.
  std::lock_guard order(observer_mutex_);
  // The observer gets this local copy: a reference into recorded_events_ could dangle once mutex_
  // is released and the list changes.
  RecordedEvent recorded{std::string(event), std::string(payload_json)};
  {
    std::lock_guard lock(mutex_);
    recorded_events_.push_back(recorded);
  }
  if (observer_) observer_(recorded);
}

std::expected<void, std::string> HeadlessBackend::set_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (menu_error_) return std::unexpected(*menu_error_);
  menus_.push_back(menu);
  return {};
}

void HeadlessBackend::show_message(const MessageDialog& dialog, DialogCallback on_answer) {
  // Scripted answers are used up in order, and nullopt holds the dialog open. With {false,
  // nullopt} the first dialog gets false, the second waits for answer_held_dialogs, and from the
  // third on the answer is true.
  std::optional<bool> answer = true;
  {
    std::lock_guard lock(mutex_);
    if (!dialog_answers_.empty()) {
      answer = dialog_answers_.front();
      dialog_answers_.pop_front();
    }
    dialogs_.push_back(RecordedDialog{dialog, answer});
    if (!answer) {
      held_dialogs_.push_back(std::move(on_answer));
      return;
    }
  }
  answer_later(std::move(on_answer), *answer);
}

void HeadlessBackend::answer_later(DialogCallback on_answer, bool answer) {
  if (!on_answer) return;
  // Answers arrive on the loop, later, as a real dialog's would.
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!loop_ended_) {
      queue_.push_back([on_answer = std::move(on_answer), answer] { on_answer(answer); });
      wake_.notify_all();
      queued = true;
    }
  }
  // With the loop over, the callback runs at once on the calling thread instead of being lost.
  // on_answer is still intact here, as it is moved from only when queued.
  if (!queued) on_answer(answer);
}

void HeadlessBackend::answer_held_dialogs(bool answer) {
  std::vector<DialogCallback> held;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole list first means that a dialog held while these callbacks run waits for the
    // next call.
    held.swap(held_dialogs_);
  }
  for (auto& callback : held) answer_later(std::move(callback), answer);
}

// --- Tray -------------------------------------------------------------------

std::expected<void, std::string> HeadlessBackend::create_tray(const TrayIcon& icon, TrayHandler on_select) {
  std::lock_guard lock(mutex_);
  if (!tray_host_) return std::unexpected(std::string("no status notifier host is running on this desktop"));
  if (tray_) return std::unexpected(std::format("tray `{}` already exists", tray_->id));
  // menus_set starts at 1, as the icon's own menu is the first one set.
  tray_ = HeadlessTray{icon.id, icon.tooltip, {}, false, icon.menu, 1};
  tray_handler_ = std::move(on_select);
  return {};
}

bool HeadlessBackend::has_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->id == id;
}

std::expected<void, std::string> HeadlessBackend::set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(tray_not_found(id));
  tray_->menu = menu;
  ++tray_->menus_set;
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_tray_title(std::string_view id, std::string_view title) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(tray_not_found(id));
  if (tray_title_error_) return std::unexpected(*tray_title_error_);
  tray_->title = title;
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(tray_not_found(id));
  tray_->tooltip = tooltip;
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_tray_live(std::string_view id, bool live) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return std::unexpected(tray_not_found(id));
  tray_->live = live;
  return {};
}

bool HeadlessBackend::tray_shown(std::string_view id) {
  std::lock_guard lock(mutex_);
  // When the host goes away the tray still exists but is not shown; has_tray and the setters go on
  // working.
  return tray_host_ && tray_ && tray_->id == id;
}

std::optional<HeadlessTray> HeadlessBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void HeadlessBackend::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}

void HeadlessBackend::fail_tray_title(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_title_error_ = std::move(error);
}

// True means that the click was queued, not that the handler ran. The menu is checked now, so a
// later set_tray_menu does not take the click back.
bool HeadlessBackend::simulate_tray_click(std::string item_id) {
  {
    std::lock_guard lock(mutex_);
    if (!tray_ || !tray_handler_ || item_id.empty()) return false;
    const auto& menu = tray_->menu;
    const bool offered = std::ranges::any_of(menu, [&](const MenuItem& item) {
      return item.kind == MenuItem::Kind::item && item.enabled && item.id == item_id;
    });
    if (!offered) return false;
  }
  post([this, item_id = std::move(item_id)] {
    TrayHandler handler;
    {
      std::lock_guard lock(mutex_);
      // The handler is looked up when the task runs, and a copy is called outside the lock so that
      // it can, for instance, set the tray's menu.
      handler = tray_handler_;
    }
    if (handler) handler(item_id);
  });
  return true;
}

// --- Recordings and scripting -----------------------------------------------

std::vector<RecordedEvent> HeadlessBackend::events() const {
  std::lock_guard lock(mutex_);
  return recorded_events_;
}

std::vector<std::string> HeadlessBackend::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<Menu> HeadlessBackend::menus() const {
  std::lock_guard lock(mutex_);
  return menus_;
}

std::vector<RecordedDialog> HeadlessBackend::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

HeadlessWindowState HeadlessBackend::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void HeadlessBackend::clear_recordings() {
  // Only the recordings go: the window, the tray, held dialogs and unused scripted answers stay.
  std::lock_guard lock(mutex_);
  recorded_events_.clear();
  scripts_.clear();
  menus_.clear();
  dialogs_.clear();
}

void HeadlessBackend::set_event_observer(std::function<void(const RecordedEvent&)> observer) {
  // This waits for an observer call in progress on another thread, so the old observer is no
  // longer running there once it is replaced.
  std::lock_guard order(observer_mutex_);
  observer_ = std::move(observer);
}

void HeadlessBackend::set_script_observer(
    std::function<void(const std::string& label, const std::string& script)> observer) {
  std::lock_guard order(observer_mutex_);
  script_observer_ = std::move(observer);
}

void HeadlessBackend::set_window(const HeadlessWindowState& state) {
  std::lock_guard lock(mutex_);
  // Replaces the whole state, exists included, so a closed window can be brought back. Sizes are
  // taken as given, without the minimum.
  window_ = state;
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void HeadlessBackend::script_dialog_answers(std::vector<std::optional<bool>> answers) {
  std::lock_guard lock(mutex_);
  // Replaces the answers not used yet rather than adding to them.
  dialog_answers_.assign(answers.begin(), answers.end());
}

void HeadlessBackend::fail_window_operations(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Until nullopt ends it, the failure also hits eval and available_monitors; has_window does not
  // consult it.
  window_error_ = std::move(error);
}

void HeadlessBackend::fail_set_menu(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  menu_error_ = std::move(error);
}

// --- Platform events --------------------------------------------------------

void HeadlessBackend::simulate_menu(std::string item_id) {
  post([this, item_id = std::move(item_id)] {
    // events_ needs no lock here: run_loop alone writes it, on the thread that runs this task.
    if (events_ != nullptr) events_->menu_selected(item_id);
  });
}

void HeadlessBackend::simulate_close_request(std::string label, std::function<void(bool)> done) {
  post([this, label = std::move(label), done = std::move(done)] {
    const bool prevented = events_ != nullptr && events_->close_requested(label);
    bool last_window_closed = false;
    if (!prevented) {
      std::lock_guard lock(mutex_);
      // Only the close that really ends the window leads to exit_requested. A second request, or
      // one with another label, still reports to done but asks for no exit.
      if (label == label_ && window_.exists) {
        window_.exists = false;
        last_window_closed = true;
      }
    }
    if (done) done(prevented);
    if (last_window_closed && events_ != nullptr) events_->exit_requested(std::nullopt);
  });
}

void HeadlessBackend::simulate_reopen() {
  post([this] {
    if (events_ != nullptr) events_->reopen();
  });
}

void HeadlessBackend::simulate_exit_request(std::optional<int> code) {
  post([this, code] {
    if (events_ != nullptr) events_->exit_requested(code);
  });
}

}  // namespace app_lib::shell
