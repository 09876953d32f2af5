#pragma once
// Update checks, the install blockers, the install itself and its deferred
// forms (when ready, on quit), over one Updates object registered as the
// application's managed state. Its flags mirror the process-wide state of
// the update design: AVAILABLE, LAST_CHECKED, INSTALLING, DOWNLOADED,
// INSTALL_QUEUED, INSTALL_ON_QUIT, WATCHING and UNSAVED_EDITS (RESTARTING is
// the notebook lock's, in confidential/vault.h).
//
// Nothing here holds a mutex across a wait. The install takes the restart
// guards only after its download and restarts while holding them; the exit
// path (install_on_exit included) never takes them, so the restart cannot
// deadlock with it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "confidential/vault.h"
#include "updates/updater.h"

namespace app_lib::shell {
class AppHandle;
class Store;
}  // namespace app_lib::shell

namespace app_lib::updates {

inline constexpr std::string_view kLogTarget = "app_lib::updates";
inline constexpr char kPreferencesFile[] = "preferences.json";

inline constexpr std::string_view kBlockedSession = "UPDATE_BLOCKED_SESSION";
inline constexpr std::string_view kBlockedNotes = "UPDATE_BLOCKED_NOTES";
inline constexpr std::string_view kBlockedUnsaved = "UPDATE_BLOCKED_UNSAVED";
inline constexpr std::string_view kBlockedEdits = "UPDATE_BLOCKED_EDITS";
inline constexpr std::string_view kAlreadyInstalling = "UPDATE_ALREADY_INSTALLING";
inline constexpr std::string_view kNoUpdate = "No update is available. Check for updates first.";

// What the application plugs in; tests replace members.
struct UpdateHooks {
  // Rebuilds the tray menu; empty: nothing to rebuild. Hooks live in the
  // application's own state, so they take the handle rather than keep it.
  std::function<void(const shell::AppHandle&)> refresh_tray;
  // Shows a desktop notification (plain title and body); empty: none.
  std::function<std::expected<void, std::string>(const std::string& title, const std::string& body)> notify;
  // Shows a message dialog without waiting; empty: the shell's dialog.
  std::function<void(const std::string& title, const std::string& message)> show_message;
  // Focuses window "main"; empty: nothing.
  std::function<void(const shell::AppHandle&)> focus_main_window;
  // Takes the restart guards for the rest of the process and restarts;
  // empty: keeps them and asks the shell to restart.
  std::function<void(confidential::vault::RestartGuards)> restart;
  // Where unfinished work is read; default: the running application's.
  confidential::vault::WorkSources work = confidential::vault::default_work_sources();
  // Timer periods.
  std::chrono::milliseconds first_check_delay = std::chrono::seconds(30);
  std::chrono::milliseconds check_interval = std::chrono::seconds(21600);
  std::chrono::milliseconds watch_period = std::chrono::seconds(2);
};

class Updates {
 public:
  Updates(std::shared_ptr<Updater> updater, UpdateHooks hooks)
      : updater_(std::move(updater)), hooks_(std::move(hooks)) {}

  Updater& updater() { return *updater_; }
  UpdateHooks& hooks() { return hooks_; }

  // --- State (each read or replaced under its own short lock) ---------
  std::optional<Release> known() const;
  std::optional<std::int64_t> last_checked() const;
  std::optional<std::string> unsaved_edits() const;
  void set_unsaved_edits(std::optional<std::string> meeting);
  void keep_downloaded(std::string version, std::vector<unsigned char> bytes);
  // The bytes when the kept package is this version exactly (and then the slot empties).
  std::optional<std::vector<unsigned char>> take_downloaded(const std::string& version);
  std::optional<std::string> downloaded_version() const;
  void clear_downloaded();
  // Replaces AVAILABLE and answers what it held.
  std::optional<Release> exchange_available(std::optional<Release> release);
  void set_last_checked(std::int64_t seconds);

  std::atomic<bool> installing{false};
  std::atomic<bool> install_queued{false};
  std::atomic<bool> install_on_quit{false};
  std::atomic<bool> watching{false};
  // How many package downloads were started (for the log and tests).
  std::atomic<std::uint64_t> downloads{0};

 private:
  std::shared_ptr<Updater> updater_;
  UpdateHooks hooks_;
  mutable std::mutex available_mutex_;
  std::optional<Release> available_;
  mutable std::mutex last_checked_mutex_;
  std::optional<std::int64_t> last_checked_;
  mutable std::mutex downloaded_mutex_;
  std::optional<std::pair<std::string, std::vector<unsigned char>>> downloaded_;
  mutable std::mutex edits_mutex_;
  std::optional<std::string> unsaved_edits_;
};

// The registered Updates (an unconfigured one when none was registered).
std::shared_ptr<Updates> updates_of(const shell::AppHandle& app);

// UpdateInfo of a release.
nlohmann::ordered_json info(const Release& release);
std::optional<nlohmann::ordered_json> available(const shell::AppHandle& app);

// --- Checks ---------------------------------------------------------------
boost::asio::awaitable<std::expected<std::optional<nlohmann::ordered_json>, std::string>> check(shell::AppHandle app);
boost::asio::awaitable<void> spawn_background_checks(shell::AppHandle app);
boost::asio::awaitable<void> check_from_menu(shell::AppHandle app);
void notify_once(const shell::AppHandle& app, const Release& release);
bool auto_check_enabled(const shell::AppHandle& app);
void emit_status_changed(const shell::AppHandle& app);

// --- Blockers and status -----------------------------------------------------
boost::asio::awaitable<std::optional<std::string>> install_blocker(shell::AppHandle app);
boost::asio::awaitable<nlohmann::ordered_json> updates_status(shell::AppHandle app);

// --- Install ---------------------------------------------------------------------
boost::asio::awaitable<std::expected<void, std::string>> install(shell::AppHandle app);
void remember_install(const shell::AppHandle& app, const Release& release);
nlohmann::ordered_json take_completed(const shell::AppHandle& app);

// --- When ready and on quit ---------------------------------------------------------
void spawn_readiness_watch(const shell::AppHandle& app);
void spawn_download_for_quit(const shell::AppHandle& app);
std::expected<void, std::string> install_when_ready(const shell::AppHandle& app);
std::expected<void, std::string> set_install_on_quit(const shell::AppHandle& app, bool enabled);
// On the exit thread, after the held transcripts are discarded and the
// notebook closed; takes no restart guard.
void install_on_exit(const shell::AppHandle& app);

std::expected<void, std::string> set_auto_check(const shell::AppHandle& app, bool enabled);

}  // namespace app_lib::updates
