#pragma once
// The notebook vault around locking and starting over:
// - confidential_vault_status and confidential_get_policy for the lock screen
//   and the privacy page;
// - guard_restart and unfinished_work, which the lock (and the update
//   install) run before restarting the process;
// - set_vault_aside, which moves a forgotten notebook's files into a fresh
//   "vault-set-aside-<unix nanos>" folder, all or nothing;
// - the new-notebook and lock commands, as plain functions over what they
//   need, and bound to the running application.
// The lock never answers when it succeeds: it ends in a process restart.
// The window side of a lock restart is in lock_restart_window.h.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "database/app_state.h"
#include "runtime/async_mutex.h"

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::confidential::vault {

inline constexpr std::string_view kTarget = "app_lib::confidential::vault";

inline constexpr std::string_view kLockBeforeNewNotebook = "Lock your notebook before starting a new one.";
inline constexpr std::string_view kCannotLocateNotebook = "Cannot locate your notebook";
inline constexpr std::string_view kCannotReadClock = "Cannot read the system clock";
inline constexpr std::string_view kCouldNotSetAside = "Could not set the old notebook aside";
inline constexpr std::string_view kSetAsideUndone =
    "Could not set the old notebook aside. Your notebook was left as it was.";
inline constexpr std::string_view kFinishPendingNotes =
    "Finish or discard pending meeting notes before locking your notebook.";

inline constexpr std::string_view kSetAsidePrefix = "vault-set-aside-";
// The notebook file and SQLite's companions, in the order they are moved.
inline constexpr std::string_view kNotebookFiles[] = {"confidential-vault.sqlite", "confidential-vault.sqlite-journal",
                                                      "confidential-vault.sqlite-wal", "confidential-vault.sqlite-shm"};
inline constexpr std::string_view kLegacyPlaintextFiles[] = {"fennelstow.sqlite", "fennelstow.db"};

// The updater's restarting flag. The lock raises it (release) right before
// asking for the restart, so the exit's install-on-exit step (which reads it
// with acquire) installs nothing.
extern std::atomic<bool> RESTARTING;

using AppDataDir = std::function<std::expected<std::filesystem::path, std::string>()>;

// --- Status and policy ---------------------------------------------------

struct VaultStatus {
  bool exists = false;
  bool unlocked = false;
  bool legacy_plaintext_exists = false;
  bool supported = true;
  bool restarted_by_lock = false;

  bool operator==(const VaultStatus&) const = default;
  // {"exists":…,"unlocked":…,"legacy_plaintext_exists":…,"supported":…,"restarted_by_lock":…}
  nlohmann::ordered_json to_json() const;
};

// Touches no notebook file beyond reading metadata (links not followed);
// unreadable files count as absent, and anything at the notebook's path that
// is not a regular file counts as present. restarted_by_lock reads RESTARTED_BY_LOCK. Error: kCannotLocateNotebook.
std::expected<VaultStatus, std::string> confidential_vault_status(const AppDataDir& app_data_dir,
                                                                  const database::AppStateSlot& app_state);

// The fixed statement of what the application keeps.
nlohmann::ordered_json confidential_get_policy();

// --- Restart guard and unfinished work -------------------------------------

// VAULT_OPERATION, SUMMARY_START_LOCK and ENGINE_LIFECYCLE_LOCK, taken in
// that order; dropping the value releases all three (on any thread).
struct RestartGuards {
  runtime::MutexGuard vault_operation;
  runtime::MutexGuard summary_start;
  runtime::MutexGuard engine_lifecycle;
};

// Waits for each lock in turn, without a time limit.
boost::asio::awaitable<RestartGuards> guard_restart();

enum class UnfinishedWork { Session, Notes, Unsaved };
// "session", "notes", "unsaved"
std::string_view unfinished_work_name(UnfinishedWork work);

// What unfinished_work asks of the neighbouring modules. Members left
// empty read as "nothing running".
struct WorkSources {
  std::function<bool()> is_recording;                              // IS_RECORDING
  std::function<bool()> has_active_transcript;                     // the session store's active session
  std::function<bool()> has_active_generations;                    // a note run registered
  std::function<std::vector<std::string>()> pending_meeting_ids;   // notes being written or queued
  std::function<std::vector<std::string>()> held_transcript_ids;   // transcripts held in memory
};

// The running application's: the recording flag, the session store, the
// summary service's registry and the front end's queue of note jobs.
WorkSources default_work_sources();

// A held transcript whose meeting has no saved notes. Locked (`state` null):
// the first held id, without any query. A failed query counts as unsaved.
boost::asio::awaitable<std::optional<std::string>> unsaved_held_transcript(
    WorkSources sources, std::shared_ptr<database::AppState> state);

// The first that holds: recording or active transcript (Session); note run
// or pending notes (Notes); unsaved held transcript (Unsaved). Takes no lock:
// run it while holding the RestartGuards.
boost::asio::awaitable<std::optional<UnfinishedWork>> unfinished_work(WorkSources sources,
                                                                      std::shared_ptr<database::AppState> state);
boost::asio::awaitable<std::optional<UnfinishedWork>> unfinished_work(shell::AppHandle app);

// --- Setting an old notebook aside ------------------------------------------

struct SetAsideOps {
  // Time since the Unix epoch, or an error when the clock reads before it.
  // Empty: the system clock.
  std::function<std::expected<std::chrono::nanoseconds, std::string>()> since_epoch;
  // Empty: rename(2).
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Moves the notebook files that exist in `dir` into a new folder
// "vault-set-aside-<nanoseconds>" there. Answers the folder, nothing when
// there was nothing to move (no folder is made), or one of kCannotReadClock,
// kCouldNotSetAside (nothing touched) and kSetAsideUndone (the files moved
// so far were moved back and the folder removed). Never reads the files.
std::expected<std::optional<std::filesystem::path>, std::string> set_vault_aside(const std::filesystem::path& dir,
                                                                                 const SetAsideOps& ops = {});

// --- The commands ---------------------------------------------------------------

struct NewVaultContext {
  std::shared_ptr<const database::AppStateSlot> app_state;
  AppDataDir app_data_dir;
  SetAsideOps set_aside;
};

// Under VAULT_OPERATION: refuses while the notebook is open
// (kLockBeforeNewNotebook), then sets the notebook files aside. Creates no
// notebook: the next unlock does.
boost::asio::awaitable<std::expected<void, std::string>> confidential_start_new_vault(NewVaultContext context);

struct LockContext {
  std::shared_ptr<const database::AppStateSlot> app_state;
  WorkSources work;
  // Wipes every transcript held in memory. Empty: nothing held.
  std::function<void()> discard_all;
  // Saves the main window's frame for the next start. Empty: nothing saved.
  std::function<void()> remember_window;
  // Empty: RESTARTING.store(true, release).
  std::function<void()> raise_restarting;
  // Takes the guards for the rest of the process and asks the shell to
  // restart. Required.
  std::function<void(RestartGuards)> restart;
};

// guard_restart; any unfinished work releases the guards and answers
// kFinishPendingNotes. Otherwise, holding them: the notebook's clean-up when
// it is open (checkpoint and pool close), discard_all, remember_window,
// raise_restarting and restart(guards), in this order, then success.
boost::asio::awaitable<std::expected<void, std::string>> confidential_lock_vault(LockContext context);

// --- Bound to the running application ------------------------------------------

boost::asio::awaitable<std::expected<void, std::string>> confidential_start_new_vault(shell::AppHandle app);
std::expected<VaultStatus, std::string> confidential_vault_status(const shell::AppHandle& app);

// The front end's lock command. A refusal answers its text; a lock that
// succeeds has asked the shell to restart and then never answers: it waits
// until the runtime ends it on the way out. The guards stay held until the
// process ends.
boost::asio::awaitable<std::expected<void, std::string>> confidential_lock_vault(shell::AppHandle app);

// The lock's context for the running application, for callers that need to
// replace a member.
LockContext app_lock_context(const shell::AppHandle& app);

}  // namespace app_lib::confidential::vault
