/*
 * Turns the recording session's state, readiness and the update condition into the tray's menu,
 * and menu clicks into session actions. A refresh takes a sequence number, reads the state and
 * hands the finished menu to the main thread, which drops it if a menu with a higher number is
 * already shown. Clicks on session items show an intermediate state under a number of their own,
 * and a spawned coroutine does the work and refreshes the menu if it fails. Another coroutine
 * writes the session clock into the icon's title. Refreshes and clicks do nothing until
 * create_tray has registered the shared TrayRuntime.
 */
#include "tray/tray.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "audio/recording/sleep.h"
#include "audio/recording/statics.h"
#include "audio/recording/stop.h"
#include "common/log.h"
#include "onboarding/status.h"
#include "parakeet_engine/parakeet_engine.h"
#include "shell/backend.h"
#include "tray/icon.h"
#include "updates/updates.h"

namespace app_lib::tray {

namespace {

namespace log = common::log;
using shell::AppHandle;
using Result = std::expected<void, std::string>;

constexpr std::string_view kMainWindow = "main";

// Per application, registered by create_tray.
struct TrayRuntime {
  explicit TrayRuntime(TrayHooks h) : hooks(std::move(h)) {}
  // Never changed after construction, so the clock, refreshes and handlers share it without a
  // lock.
  const TrayHooks hooks;
  // Taken by every read of the state (refresh) and every intermediate state.
  std::atomic<std::uint64_t> next_sequence{1};
  // The sequence of the menu on the icon; main thread only.
  std::uint64_t shown_sequence = 0;
};

// Kept apart from TrayRuntime, so the updater can set the condition before a tray exists and the
// first menu already shows it.
struct UpdateSlot {
  std::mutex mutex;
  UpdateCondition condition;
};

UpdateSlot& update_slot() {
  static UpdateSlot slot;
  return slot;
}

// Null until create_tray has registered the runtime. The shared pointer lets a coroutine keep the
// runtime alive while it is suspended.
std::shared_ptr<TrayRuntime> runtime_of(const AppHandle& app) { return app.try_state<TrayRuntime>(); }

std::string text(bool value) { return value ? "true" : "false"; }

std::string outcome(const Result& result) { return result ? std::string("Ok(())") : "Err(" + result.error() + ")"; }

// A failed indicator is logged and the tooltip is still tried; a failed tooltip is dropped.
void apply_tray_indicator(const AppHandle& app, RecordingState state) {
  auto& backend = app.backend();
  if (auto live = backend.set_tray_live(kTrayId, is_live(state)); !live) {
    log::error(kTarget, "Tray: Failed to update live indicator: {}", live.error());
  }
  (void)backend.set_tray_tooltip(kTrayId, tooltip_for(state));
}

// On the main thread, so that menus are put on the icon in one order and
// the sequence check cannot race another menu.
void show_menu(const AppHandle& app, std::shared_ptr<TrayRuntime> rt, std::uint64_t sequence, TrayMenu menu,
               RecordingState state, std::string_view result_log) {
  // The closure holds its own copies because it may run after the caller has returned. result_log
  // stays a view, so callers must pass text that outlives it, such as a string literal.
  auto apply = [app, rt = std::move(rt), sequence, menu = std::move(menu), state, result_log] {
    // If a refresh takes 5 and reads Recording, and a click then takes 6 and shows Stopping, the
    // refresh's menu arrives with 5 < 6 and is dropped. Numbers start at 1 and shown_sequence at
    // 0, so the first menu gets through.
    if (sequence < rt->shown_sequence) {
      log::info(kTarget, "Tray: Menu read before the one shown ({} < {}); not shown", sequence, rt->shown_sequence);
      return;
    }
    auto set = app.backend().set_tray_menu(kTrayId, menu);
    // Moves on only when the menu was really replaced; after a failure the old number still
    // describes the menu on the icon.
    if (set) rt->shown_sequence = sequence;
    log::info(kTarget, "{}{}", result_log, outcome(set));
    apply_tray_indicator(app, state);
  };
  // A click on the main thread gets its intermediate menu before its handler goes on; other
  // threads queue theirs.
  if (app.backend().on_main_thread()) {
    apply();
  } else {
    app.run_on_main_thread(std::move(apply));
  }
}

// Completed onboarding is enough by itself, and the models are then not asked about. Otherwise an
// available model makes the tray ready, and a failed check counts as not ready.
bool check_can_record(const AppHandle& app, const TrayHooks& hooks) {
  bool ready = hooks.onboarding_completed(app);
  if (!ready) {
    auto models = hooks.parakeet_has_available_models();
    if (models) {
      ready = *models;
    } else {
      log::warn(kTarget, "Tray: Failed to check Parakeet models: {}", models.error());
    }
  }
  log::info(kTarget, "Tray: can_record: {}", text(ready));
  return ready;
}

// Pause is asked about only while recording, so a session that is not recording shows as Stopped
// whatever its pause flag says. A refresh can only show the three states returned here; the others
// come from set_tray_state.
RecordingState current_recording_state(const TrayHooks& hooks) {
  const bool recording = hooks.is_recording();
  log::info(kTarget, "Tray: get_current_recording_state - is_recording: {}", text(recording));
  RecordingState state = RecordingState::Stopped;
  if (!recording) {
    log::info(kTarget, "Tray: Recording state is Stopped");
  } else {
    const bool paused = hooks.is_paused();
    log::info(kTarget, "Tray: is_paused: {}", text(paused));
    state = paused ? RecordingState::Paused : RecordingState::Recording;
    log::info(kTarget, "Tray: Recording state is {}", state_name(state));
  }
  log::info(kTarget, "Tray: Current recording state: {}", state_name(state));
  return state;
}

// The wait comes before the state is read, so the menu shows the session as it is after the delay,
// not as it was when the refresh was asked for.
boost::asio::awaitable<void> delayed_refresh(AppHandle app, std::chrono::milliseconds delay) {
  co_await audio::recording::sleep_for(delay);
  co_await update_tray_menu_async(std::move(app));
}

// --- The session clock -------------------------------------------------------

void clock_tick(const AppHandle& app, const TrayHooks& hooks, std::string& last_title) {
  const auto reading = hooks.session_clock();
  std::string title;
  // No reading leaves the title alone. A reading that holds no seconds is different: it gives an
  // empty title and so clears the clock.
  if (std::holds_alternative<audio::recording::NoReading>(reading)) return;
  if (const double* seconds = std::get_if<double>(&reading)) title = format_session_clock(*seconds);
  // With the default period of 250 ms about four ticks fall in one second, and only a tick that
  // changes the text goes on to the backend.
  if (title == last_title) return;
  auto& backend = app.backend();
  if (!backend.has_tray(kTrayId)) return;
  if (auto set = backend.set_tray_title(kTrayId, title); set) {
    // Remembered only after success, so a title that could not be set is tried again on the next
    // tick.
    last_title = std::move(title);
  } else {
    log::error(kTarget, "Tray: Failed to update session clock: {}", set.error());
  }
}

boost::asio::awaitable<void> session_clock(AppHandle app, std::shared_ptr<TrayRuntime> rt) {
  // Must be above zero, as the catch-up step below divides by it.
  const auto period = rt->hooks.clock_period;
  std::string last_title;
  try {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      clock_tick(app, rt->hooks, last_title);
      // Counted from the last deadline, so the time a tick takes does not add up as drift. With a
      // 250 ms period, a deadline of 1000 and a clock at 1600, the step below adds 600 / 250 + 1 =
      // 3 periods: the next tick is at 1750, still on the same grid.
      next += period;
      const auto now = std::chrono::steady_clock::now();
      // Ticks missed after a delay are skipped, not fired in a burst.
      if (next <= now) next += ((now - next) / period + 1) * period;
      timer.expires_at(next);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on and leaves the title as it is. Other system errors fall through to
    // the clean-up below.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  // Only a fault ends the loop: the title must not stay frozen on a time.
  log::error(kTarget, "Tray: Session clock stopped after a panic");
  (void)app.backend().set_tray_title(kTrayId, "");
}

// --- Stop, shared by the stop item and the toggle ----------------------------

struct StopTexts {
  std::string_view stopped;
  std::string_view emit_failed;
  std::string_view failed;
};

// Two sets of texts, so that the log tells which menu item asked for the stop. The failure texts
// end in a colon and a space because the error is appended to them.
constexpr StopTexts kStopTexts{"Tray: Recording stopped successfully",
                               "Tray: Failed to emit recording-stop-complete event: ",
                               "Tray: Failed to stop recording: "};
constexpr StopTexts kToggleStopTexts{"Tray toggle: Recording stopped successfully",
                                     "Tray toggle: Failed to emit recording-stop-complete event: ",
                                     "Tray toggle: Failed to stop recording: "};

// texts is a reference used after the wait, so it must name an object that outlives the coroutine;
// both callers pass namespace-scope constants.
boost::asio::awaitable<void> run_stop(AppHandle app, std::shared_ptr<TrayRuntime> rt, const StopTexts& texts) {
  auto stopped = co_await rt->hooks.stop(app);
  if (stopped) {
    log::info(kTarget, "{}", texts.stopped);
    // The recording has already stopped here, so a lost event is logged and not treated as a
    // failed stop.
    if (!app.emit("recording-stop-complete", true)) {
      log::error(kTarget, "{}{}", texts.emit_failed, "the event could not be sent");
    }
    co_return;
  }
  // The session did not stop, so the Stopping menu is wrong and the state is read again. The
  // success path asks for no refresh itself.
  log::error(kTarget, "{}{}", texts.failed, stopped.error());
  co_await update_tray_menu_async(app);
}

boost::asio::awaitable<void> run_pause_or_resume(AppHandle app, bool pause) {
  auto rt = runtime_of(app);
  if (!rt) co_return;
  auto done = co_await (pause ? rt->hooks.pause(app) : rt->hooks.resume(app));
  if (done) {
    log::info(kTarget, "{}", pause ? "Recording paused from tray" : "Recording resumed from tray");
    co_return;
  }
  // The Pausing or Resuming menu shown by the click no longer fits, so the state is read again,
  // without the refresh delay.
  log::error(kTarget, "{}{}", pause ? "Failed to pause recording from tray: " : "Failed to resume recording from tray: ",
             done.error());
  co_await update_tray_menu_async(app);
}

}  // namespace

// The lambdas ask the other modules at the time of the call, so no state is captured when the
// hooks are built.
TrayHooks default_tray_hooks() {
  TrayHooks hooks;
  hooks.onboarding_completed = [](const AppHandle& app) { return onboarding::load_onboarding_status(app).completed; };
  hooks.parakeet_has_available_models = [] { return parakeet_engine::parakeet_has_available_models(); };
  hooks.is_recording = [] { return audio::recording::IS_RECORDING.load(); };
  hooks.is_paused = [] { return audio::recording::is_recording_paused(); };
  hooks.session_clock = [] { return audio::recording::session_clock_seconds(); };
  hooks.stop = [](AppHandle app) { return audio::recording::stop_recording(std::move(app), std::string()); };
  hooks.pause = [](AppHandle app) { return audio::recording::pause_recording(std::move(app)); };
  hooks.resume = [](AppHandle app) { return audio::recording::resume_recording(std::move(app)); };
  hooks.check_from_menu = [](AppHandle app) { return updates::check_from_menu(std::move(app)); };
  hooks.show_in_window = [](const AppHandle& app, std::string_view event) {
    focus_main_window(app);
    (void)app.emit(event, nullptr);
  };
  hooks.after_state_read = [] {};
  return hooks;
}

// The whole condition is replaced under the lock, so a menu built at the same moment cannot mix
// the old version with the new flags. The icon itself is not touched.
void set_update_condition(UpdateCondition condition) {
  auto& slot = update_slot();
  std::lock_guard lock(slot.mutex);
  slot.condition = std::move(condition);
}

// Returns a copy, so menus are built without holding the lock.
UpdateCondition update_condition() {
  auto& slot = update_slot();
  std::lock_guard lock(slot.mutex);
  return slot.condition;
}

std::expected<void, std::string> create_tray(const AppHandle& app) { return create_tray(app, default_tray_hooks()); }

std::expected<void, std::string> create_tray(const AppHandle& app, TrayHooks hooks) {
  // Registered first: refreshes asked for by other modules log a missing
  // tray from here on, as the icon may be missing for good.
  if (!app.manage(std::make_shared<TrayRuntime>(std::move(hooks)))) {
    // A second runtime would count from 1 again, and its menus could not be ordered against those
    // already shown.
    return std::unexpected(std::string("the tray was created before"));
  }
  auto rt = runtime_of(app);
  shell::TrayIcon icon;
  icon.id = kTrayId;
  icon.tooltip = kTooltip;
  // This menu takes no sequence number: shown_sequence stays 0, and the first refresh can replace
  // it.
  icon.menu = build_menu(RecordingState::Stopped, true, update_condition());
  icon.icon_svg = kTrayIconSvg;
  if (auto created = app.backend().create_tray(icon, [app](std::string_view id) { on_tray_menu(app, id); });
      !created) {
    return created;
  }
  // Reached only when the icon exists; after a failure above, neither the clock nor the first
  // refresh starts.
  app.runtime().spawn(session_clock(app, rt));
  update_tray_menu(app);
  return {};
}

bool tray_icon_shown(const AppHandle& app) { return app.backend().tray_shown(kTrayId); }

void update_tray_menu(const AppHandle& app) {
  auto rt = runtime_of(app);
  if (!rt) return;
  // Calls are not merged: each spawns its own task, and the sequence numbers settle which menu
  // stays.
  app.runtime().spawn(delayed_refresh(app, rt->hooks.refresh_delay));
}

boost::asio::awaitable<void> update_tray_menu_async(AppHandle app) {
  auto rt = runtime_of(app);
  if (!rt) co_return;
  log::info(kTarget, "Tray: update_tray_menu_async called");
  const bool ready = check_can_record(app, rt->hooks);
  // Must be taken before the state is read. Taken afterwards, an old state could carry a higher
  // number than a click made in between, and would replace the click's menu.
  const std::uint64_t sequence = rt->next_sequence.fetch_add(1);
  const RecordingState state = current_recording_state(rt->hooks);
  rt->hooks.after_state_read();
  TrayMenu menu = build_menu(state, ready, update_condition());
  // The number already taken is simply lost on this path; gaps do no harm, as numbers are only
  // compared.
  if (!app.backend().has_tray(kTrayId)) {
    log::warn(kTarget, "Tray: Could not find tray with id 'main-tray'");
    co_return;
  }
  show_menu(app, rt, sequence, std::move(menu), state, "Tray: Menu update result: ");
}

void set_tray_state(const AppHandle& app, RecordingState state) {
  auto rt = runtime_of(app);
  if (!rt) return;
  log::info(kTarget, "Tray: Setting intermediate state: {}", state_name(state));
  // Higher than the number of any refresh that has already read the state, so none of those can
  // cover this menu.
  const std::uint64_t sequence = rt->next_sequence.fetch_add(1);
  TrayMenu menu = build_menu(state, true, update_condition());
  if (!app.backend().has_tray(kTrayId)) {
    log::warn(kTarget, "Tray: Could not find tray with id 'main-tray'");
    return;
  }
  show_menu(app, rt, sequence, std::move(menu), state, "Tray: Intermediate state menu update result: ");
}

void focus_main_window(const AppHandle& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) {
    log::warn(kTarget, "Could not find main window");
    return;
  }
  // Each step is tried even if the one before it failed, so a window that stays minimized is still
  // asked to show and take focus.
  if (auto done = window->unminimize(); !done) log::error(kTarget, "Failed to unminimize main window: {}", done.error());
  if (auto done = window->show(); !done) log::error(kTarget, "Failed to show main window: {}", done.error());
  if (auto done = window->set_focus(); !done) log::error(kTarget, "Failed to focus main window: {}", done.error());
  if (auto done = window->eval("window.focus()"); !done) {
    log::error(kTarget, "Failed to focus main webview: {}", done.error());
  }
}

// An id that matches no branch does nothing.
void on_tray_menu(const AppHandle& app, std::string_view item_id) {
  auto rt = runtime_of(app);
  if (!rt) return;
  const auto& hooks = rt->hooks;
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "settings") {
    focus_main_window(app);
    // Without a window there is nothing to move to the settings page, and focus_main_window has
    // already logged the warning.
    if (auto window = app.get_window(kMainWindow)) (void)window->eval("window.location.assign('/settings')");
  } else if (item_id == "whats_new") {
    hooks.show_in_window(app, "update-whats-new");
  } else if (item_id == "open_window") {
    focus_main_window(app);
  } else if (item_id == "check_updates") {
    // With no known version the click starts a check; a known one is shown in the window.
    if (!update_condition().version) {
      app.runtime().spawn(hooks.check_from_menu(app));
    } else {
      hooks.show_in_window(app, "update-show");
    }
  } else if (item_id == "stop_recording") {
    // Set before the task is spawned. The other way round, a stop that fails quickly could refresh
    // under 7 and Stopping then take 8, hiding the true state.
    set_tray_state(app, RecordingState::Stopping);
    focus_main_window(app);
    app.runtime().spawn(stop_recording_handler(app));
  } else if (item_id == "pause_recording") {
    set_tray_state(app, RecordingState::Pausing);
    app.runtime().spawn(pause_recording_handler(app));
  } else if (item_id == "resume_recording") {
    set_tray_state(app, RecordingState::Resuming);
    app.runtime().spawn(resume_recording_handler(app));
  } else if (item_id == "toggle_recording") {
    // No intermediate state is set here, as only the handler finds out whether this is a start or
    // a stop.
    focus_main_window(app);
    app.runtime().spawn(toggle_recording_handler(app));
  }
}

boost::asio::awaitable<void> toggle_recording_handler(AppHandle app) {
  auto rt = runtime_of(app);
  if (!rt) co_return;
  // Decided by the session as it is now, not by the menu it was chosen from.
  if (rt->hooks.is_recording()) {
    set_tray_state(app, RecordingState::Stopping);
    log::info(kTarget, "Tray toggle: Stopping recording...");
    co_await run_stop(app, rt, kToggleStopTexts);
    co_return;
  }
  // Nothing here waits for the session to start, so Starting stays until a later refresh. The flag
  // has to be stored before the page changes, or the new page could miss it.
  set_tray_state(app, RecordingState::Starting);
  // The page starts sessions itself: it reads the flag on arrival.
  if (auto window = app.get_window(kMainWindow)) {
    (void)window->eval("sessionStorage.setItem('autoStartRecording', 'true')");
    (void)window->eval("window.location.assign('/')");
  }
}

boost::asio::awaitable<void> stop_recording_handler(AppHandle app) {
  auto rt = runtime_of(app);
  if (!rt) co_return;
  log::info(kTarget, "Tray: Stopping recording...");
  co_await run_stop(app, rt, kStopTexts);
}

// Not a coroutine itself: it hands on the awaitable of run_pause_or_resume, which does the work
// once awaited.
boost::asio::awaitable<void> pause_recording_handler(AppHandle app) { return run_pause_or_resume(std::move(app), true); }

boost::asio::awaitable<void> resume_recording_handler(AppHandle app) {
  return run_pause_or_resume(std::move(app), false);
}

}  // namespace app_lib::tray
