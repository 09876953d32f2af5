#pragma once
// The application's tray icon ("main-tray"): its menu kept in step with the
// recording session, readiness and the updater; the session items' actions;
// and the session clock in the icon's title.
//
// Every change builds a whole new menu. A refresh takes a sequence number
// when it reads the session's state, and the menu shown is replaced only by
// one read later: a refresh that read the state before a start or a stop
// can never put back a menu whose "Start Session" would end the session.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audio/recording/session.h"
#include "shell/app.h"
#include "tray/menu.h"

namespace app_lib::tray {

inline constexpr std::string_view kTarget = "app_lib::tray";

// What the tray reads and calls in neighbouring modules. Tests replace members.
struct TrayHooks {
  std::function<bool(const shell::AppHandle&)> onboarding_completed;
  std::function<std::expected<bool, std::string>()> parakeet_has_available_models;
  std::function<bool()> is_recording;
  std::function<bool()> is_paused;
  std::function<audio::recording::SessionClock()> session_clock;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::AppHandle)> stop;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::AppHandle)> pause;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::AppHandle)> resume;
  // The updater's check chosen from the menu; this build checks nothing.
  std::function<boost::asio::awaitable<void>(shell::AppHandle)> check_from_menu;
  // Brings the main window forward and sends the event with a null payload.
  std::function<void(const shell::AppHandle&, std::string_view event)> show_in_window;
  // Runs when a refresh has read the session's state, before its menu is
  // shown (tests hold a refresh there to make it stale).
  std::function<void()> after_state_read;
  std::chrono::milliseconds refresh_delay{100};
  std::chrono::milliseconds clock_period{250};
};

TrayHooks default_tray_hooks();

// --- The updater's side --------------------------------------------------
// The update condition the menu shows, process-wide. The updater sets it
// whenever its state changes and then calls update_tray_menu.
void set_update_condition(UpdateCondition condition);
UpdateCondition update_condition();

// --- The tray ---------------------------------------------------------------
// Builds the icon with the Stopped menu, starts the clock and a refresh.
// Fails with the window shell's error (no status-item host, for one); the
// application then runs without a tray.
std::expected<void, std::string> create_tray(const shell::AppHandle& app);
std::expected<void, std::string> create_tray(const shell::AppHandle& app, TrayHooks hooks);
// Whether the icon is on screen, so that a hidden window can be brought back.
bool tray_icon_shown(const shell::AppHandle& app);

// A refresh after the refresh delay, as a task; returns at once. Does
// nothing in an application whose set-up never tried to create a tray.
void update_tray_menu(const shell::AppHandle& app);
boost::asio::awaitable<void> update_tray_menu_async(shell::AppHandle app);
// Shows an intermediate state at once (ready forced true).
void set_tray_state(const shell::AppHandle& app, RecordingState state);

// The tray menu's handler; main thread; never waits.
void on_tray_menu(const shell::AppHandle& app, std::string_view item_id);
void focus_main_window(const shell::AppHandle& app);

boost::asio::awaitable<void> toggle_recording_handler(shell::AppHandle app);
boost::asio::awaitable<void> stop_recording_handler(shell::AppHandle app);
boost::asio::awaitable<void> pause_recording_handler(shell::AppHandle app);
boost::asio::awaitable<void> resume_recording_handler(shell::AppHandle app);

}  // namespace app_lib::tray
