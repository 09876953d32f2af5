#pragma once
// Builds and runs the application (the user-facing process): the managed
// state, the command table, the set-up step with its start-up tasks, the
// single-instance callback, and the menu, window and run-event handlers
// with the exit clean-up. The real start (run) and the test harness both
// build through build_application.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/profile.h"
#include "catalogue/config.h"
#include "feedback/feedback.h"
#include "shell/app.h"
#include "shell/menu.h"
#include "shell/opener.h"
#include "state.h"
#include "summary/nearai/attest.h"
#include "summary/nearai/models.h"
#include "updates/updates.h"

#include "common/debug_text.h"

namespace app_lib {

namespace shell {
class Application;
}
namespace console_utils {
class Launcher;
}

inline constexpr std::string_view kAppTarget = "app_lib";

// What start-up, the handlers and the exit call in neighbouring modules.
// default_services() fills every member with what this build has; where
// that is little the member says so. Tests replace single members.
struct Services {
  // The application menu (its items "app-check-updates" and "app-quit").
  std::function<std::expected<shell::Menu, std::string>(const shell::AppHandle&)> app_menu;
  // Shows the main window, restoring its frame after a lock restart.
  std::function<void(const shell::AppHandle&)> show_main_window_on_launch;
  // Builds the tray icon; fails on a desktop without a status-item host.
  std::function<std::expected<void, std::string>(const shell::AppHandle&)> create_tray;
  // Whether a tray icon is on screen. Only then does closing the main window
  // hide it; otherwise the window is minimised, since a hidden window with
  // no icon to bring it back would leave a running recording out of reach.
  std::function<bool(const shell::AppHandle&)> tray_icon_shown;
  // Update checks at start and from the menu.
  std::function<boost::asio::awaitable<void>(shell::AppHandle)> spawn_background_checks;
  std::function<boost::asio::awaitable<void>(shell::AppHandle)> check_from_menu;
  // Un-minimises, shows and focuses window "main".
  std::function<void(const shell::AppHandle&)> focus_main_window;
  // A new, initialized notification manager (stored by the caller).
  std::function<boost::asio::awaitable<std::expected<std::shared_ptr<NotificationManager>, std::string>>(
      shell::AppHandle)>
      initialize_notification_manager;
  // The desktop's notification facility: libnotify on the session bus.
  std::shared_ptr<notifications::Desktop> notification_desktop;
  // Create <data>/models and record it as the engine's models folder. Fail
  // only when there is no data folder, which stops the start-up.
  std::function<std::expected<void, std::string>(const shell::AppHandle&)> whisper_set_models_directory;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> whisper_init;
  std::function<std::expected<void, std::string>(const shell::AppHandle&)> parakeet_set_models_directory;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> parakeet_init;
  std::function<std::expected<std::shared_ptr<ModelManager>, std::string>(std::optional<std::filesystem::path>)>
      new_model_manager;
  // The quit guard: meetings whose notes are still being written, and the
  // question to the user.
  std::function<std::vector<std::string>()> pending_meeting_ids;
  std::function<boost::asio::awaitable<void>(shell::AppHandle)> confirm_quit;
  // Wipes every held transcript.
  std::function<void()> discard_all;
  // Installs an update queued for the quit.
  std::function<void(const shell::AppHandle&)> install_on_exit;
  // The updater's settings: the built-in endpoint and key, the running
  // version and install folder. The harness points them at test servers.
  updates::UpdaterConfig updater;
  // The update code's hooks and periods (focus_main_window is filled from
  // the member above when left empty).
  updates::UpdateHooks update_hooks;
  // This machine's total memory in bytes: a new notebook's default notes
  // model follows it.
  std::function<std::uint64_t()> total_memory_bytes;

  // The shell commands: where programs are started, and the log file the
  // console follows.
  std::shared_ptr<console_utils::Launcher> launcher;
  std::filesystem::path log_file;
  // Where links and folders are handed to the desktop; empty: its portal.
  std::shared_ptr<shell::opener::Opener> link_opener;
  // The longest the exit waits for the notebook to close before going on
  // (a task holding a connection must not hang the quit for good).
  std::chrono::milliseconds database_cleanup_limit{std::chrono::seconds(10)};

  // The profile service of the profile commands and connection checks.
  api::ServiceTarget profile_service;

  // The model catalogues' provider hosts and local model server address.
  catalogue::CatalogueConfig catalogue;
  // Where the private cloud's model catalogue and TEE host directory are read.
  summary::nearai::ModelListConfig nearai_model_list;
  // Where send_feedback posts.
  feedback::Options feedback;
  // How the private cloud's TEE hosts and evidence services are reached
  // (its model list is the one above).
  summary::nearai::NearAiConfig nearai;
};

Services default_services();

// Registers the managed state (batch processor, notification manager slot,
// system-audio detector slot, built-in model manager, the update state, in
// this order), the
// handlers and the command table on a shell application.
void build_application(shell::Application& app);
void build_application(shell::Application& app, Services services);

// The single-instance callback: logs the second start's arguments and
// folder in debug notation and brings the main window to the front.
void on_second_instance(const Services& services, shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Debug notation: "text" with \" \\ \n \r \t \0 and \u{..} escapes; a list
// as ["a", "b"].
using common::debug_text;
using common::debug_list;

// The transcription language ("auto-translate" until the front end sets
// one); nullopt only when its lock fails.
std::optional<std::string> get_language_preference_internal();
// Stores the text exactly as given (an empty text too). Error:
// "Failed to set language preference: {error}".
std::expected<void, std::string> set_language_preference(std::string language);

// Starts the logger with the log file (Services::log_file's place) and says
// on the terminal where that file is; from then on the terminal shows only
// warnings and errors, the file every line. A log file that cannot be
// opened leaves every line on the terminal.
void start_logging();

struct RunOptions {
  // Lets a WebDriver session (WebKitWebDriver) take over the window. Only
  // the test build of the executable for the real-window tests sets it.
  bool window_automation = false;
};

// Builds the desktop application on the GTK back end and runs it; ends the
// process when the application exits (starting it again after a restart).
[[noreturn]] void run(RunOptions options = {});

}  // namespace app_lib
