/*
 * Reports the notebook's state, moves an old notebook's files into a new folder, and locks the
 * application by closing the notebook and restarting the process. The commands work on context
 * structs of callbacks; the overloads that take an AppHandle fill those in from the running
 * application. Starting a new notebook and locking both take VAULT_OPERATION before they look at
 * the state, so neither can run in the middle of the other. A lock also holds the summary and
 * engine locks from its check for unfinished work onwards, and passes them to the restart step
 * instead of releasing them.
 */
#include "confidential/vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/engine_lock.h"
#include "audio/recording/statics.h"
#include "common/log.h"
#include "confidential/lock_restart_window.h"
#include "confidential/session_store.h"
#include "database/repositories/summary.h"
#include "database/unlock.h"
#include "runtime/notify.h"
#include "shell/app.h"
#include "summary/commands.h"
#include "summary/quit_guard.h"
#include "summary/service.h"

namespace app_lib::confidential::vault {

std::atomic<bool> RESTARTING{false};

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Metadata readable, following links, as the notebook's own checks do.
bool has_metadata(const fs::path& path, struct stat* out = nullptr) {
  struct stat st{};
  // Any stat error reads as absent, permission denied included, and `out` keeps its old contents.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (out != nullptr) *out = st;
  return true;
}

// A negative count means the clock is set before 1970. It becomes an error here, so the folder
// name built from this value never carries a minus sign.
std::expected<std::chrono::nanoseconds, std::string> system_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return failure(kCannotReadClock);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since);
}

// The error_code overload reports a failed rename as a value instead of throwing, which lets
// set_vault_aside move the earlier files back.
std::error_code system_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// AppState as the running application registers it.
class HandleAppStateSlot final : public database::AppStateSlot {
 public:
  // Keeps its own copy of the handle, so a context holding this slot can outlive the reference it
  // was built from.
  explicit HandleAppStateSlot(shell::AppHandle app) : app_(std::move(app)) {}
  std::shared_ptr<database::AppState> try_get() const override { return app_.try_state<database::AppState>(); }
  bool manage(std::shared_ptr<database::AppState> state) override { return app_.manage(std::move(state)); }

 private:
  shell::AppHandle app_;
};

// The lock's guards after a successful lock: held until the process ends,
// whatever happens to the task that took them.
void hold_until_exit(RestartGuards guards) {
  // Commands may finish on different threads, so the list has its own mutex. A normal static
  // vector would be destroyed during exit and release the locks while other threads might still be
  // running.
  static std::mutex mutex;
  static auto* held = new std::vector<RestartGuards>();  // never destroyed: outlives every task
  std::lock_guard lock(mutex);
  held->push_back(std::move(guards));
}

}  // namespace

// --- Status and policy ---------------------------------------------------

ordered_json VaultStatus::to_json() const {
  ordered_json out = ordered_json::object();
  out["exists"] = exists;
  out["unlocked"] = unlocked;
  out["legacy_plaintext_exists"] = legacy_plaintext_exists;
  out["supported"] = supported;
  out["restarted_by_lock"] = restarted_by_lock;
  return out;
}

std::expected<VaultStatus, std::string> confidential_vault_status(const AppDataDir& app_data_dir,
                                                                  const database::AppStateSlot& app_state) {
  // A missing callback is treated like a failing one, and either way the caller gets the fixed
  // text below, not the callback's own error.
  auto dir = app_data_dir ? app_data_dir() : std::expected<fs::path, std::string>(std::unexpect, "");
  if (!dir) return failure(kCannotLocateNotebook);
  VaultStatus status;
  // Anything but a regular file there (a link, a pipe, a folder, a socket,
  // a device) counts as there, unfollowed and unopened, so no new notebook is
  // offered over it; the unlock then says what it is.
  struct stat notebook{};
  // Only the main database file decides this: a regular file of 0 bytes reads as no notebook, one
  // of 1 byte as a notebook. When lstat fails, the && stops before the unfilled struct is read.
  status.exists = ::lstat((*dir / kNotebookFiles[0]).c_str(), &notebook) == 0 &&
                  (!S_ISREG(notebook.st_mode) || notebook.st_size > 0);
  status.unlocked = app_state.try_get() != nullptr;
  for (std::string_view legacy : kLegacyPlaintextFiles) {
    if (has_metadata(*dir / legacy)) {
      status.legacy_plaintext_exists = true;
      break;
    }
  }
  status.supported = true;
  status.restarted_by_lock = RESTARTED_BY_LOCK.load();
  return status;
}

// These are constants, not values read from settings or measured, so a change in what the
// application stores or scrubs has to be made here as well.
ordered_json confidential_get_policy() {
  ordered_json out = ordered_json::object();
  out["audio_written_to_disk"] = false;
  out["transcript_written_to_disk"] = false;
  out["transcript_visible_in_ui"] = false;
  out["telemetry_enabled"] = false;
  out["transcript_retention"] =
      "Held in memory only until you save your notes, discard the session, lock Fennelstow, or quit. Never stored "
      "in your notebook.";
  out["scrubbed_before_llm"] = ordered_json::array({"email addresses", "web addresses", "phone numbers",
                                                    "government ID and card numbers", "long account-style numbers"});
  out["stored_artifacts"] = ordered_json::array({"session title and date", "generated notes and your edits"});
  return out;
}

// --- Restart guard and unfinished work -------------------------------------

boost::asio::awaitable<RestartGuards> guard_restart() {
  // Code that takes more than one of these locks must keep this order, or two tasks could each
  // wait for the lock the other holds. If the task ends while waiting, destroying `guards`
  // releases the ones already taken.
  RestartGuards guards;
  guards.vault_operation = co_await database::VAULT_OPERATION.lock();
  guards.summary_start = co_await summary::commands::SUMMARY_START_LOCK.lock();
  guards.engine_lifecycle = co_await audio::engine_lock::acquire_engine_lifecycle_lock();
  co_return guards;
}

std::string_view unfinished_work_name(UnfinishedWork work) {
  switch (work) {
    case UnfinishedWork::Session: return "session";
    case UnfinishedWork::Notes: return "notes";
    case UnfinishedWork::Unsaved: return "unsaved";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new enumerator lacks a name.
  return "session";
}

// Each source is a lambda, so it reads its flag or list when called, not when the struct is built.
// That matters because the lock's context is built before the guards are taken and must be checked
// after.
WorkSources default_work_sources() {
  WorkSources sources;
  // The flag, not the store: a recording that has stored no segment yet
  // (silence, or system audio only) is still a session to finish.
  sources.is_recording = [] { return audio::recording::IS_RECORDING.load(); };
  sources.has_active_transcript = [] { return confidential::has_active_transcript(); };
  sources.has_active_generations = [] { return summary::service::SummaryService::has_active_generations(); };
  sources.pending_meeting_ids = [] { return summary::quit_guard::pending_meeting_ids(); };
  sources.held_transcript_ids = [] { return confidential::held_transcript_ids(); };
  return sources;
}

boost::asio::awaitable<std::optional<std::string>> unsaved_held_transcript(WorkSources sources,
                                                                           std::shared_ptr<database::AppState> state) {
  std::vector<std::string> ids = sources.held_transcript_ids ? sources.held_transcript_ids() : std::vector<std::string>{};
  if (ids.empty()) co_return std::nullopt;
  // Locked: nothing can show that any of them has saved notes.
  if (!state) co_return std::move(ids.front());
  auto pool = state->db_manager.pool();
  for (auto& id : ids) {
    // The query works on its own copy of the id, and the original is moved out only once the await
    // is over. With ids a and b, where a has saved notes and the query for b fails, the answer is
    // b.
    auto saved = co_await pool->run([id](database::Connection& db) {
      return database::repositories::SummaryProcessesRepository::has_saved_notes(db, id);
    });
    // A failed query holds the lock back rather than losing unsaved text.
    if (!saved || !*saved) co_return std::move(id);
  }
  co_return std::nullopt;
}

// The in-memory checks come first and the database queries last, so a recording in progress is
// reported without touching the pool. If a recording and queued notes exist together, the answer
// is Session.
boost::asio::awaitable<std::optional<UnfinishedWork>> unfinished_work(WorkSources sources,
                                                                      std::shared_ptr<database::AppState> state) {
  if (sources.is_recording && sources.is_recording()) co_return UnfinishedWork::Session;
  if (sources.has_active_transcript && sources.has_active_transcript()) co_return UnfinishedWork::Session;
  if (sources.has_active_generations && sources.has_active_generations()) co_return UnfinishedWork::Notes;
  if (sources.pending_meeting_ids && !sources.pending_meeting_ids().empty()) co_return UnfinishedWork::Notes;
  if (co_await unsaved_held_transcript(sources, std::move(state))) co_return UnfinishedWork::Unsaved;
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<UnfinishedWork>> unfinished_work(shell::AppHandle app) {
  auto state = app.try_state<database::AppState>();
  const WorkSources sources = default_work_sources();
  co_return co_await unfinished_work(sources, std::move(state));
}

// --- Setting an old notebook aside ------------------------------------------

std::expected<std::optional<fs::path>, std::string> set_vault_aside(const fs::path& dir, const SetAsideOps& ops) {
  // Lists the files before anything changes, so a companion file that does not exist is skipped
  // instead of failing the move. With only the main file and its -wal there, two renames follow.
  std::vector<std::string_view> present;
  for (std::string_view name : kNotebookFiles) {
    if (has_metadata(dir / name)) present.push_back(name);
  }
  if (present.empty()) return std::optional<fs::path>{};

  // Read only once there is something to move, so a folder without a notebook succeeds even when
  // the clock is unusable.
  auto since = ops.since_epoch ? ops.since_epoch() : system_since_epoch();
  if (!since) return failure(kCannotReadClock);
  // A clock at 1.5 seconds past the epoch gives vault-set-aside-1500000000. The folder lies inside
  // `dir`, which normally keeps each move a plain rename within one filesystem.
  const fs::path folder = dir / (std::string(kSetAsidePrefix) + std::to_string(since->count()));
  // No parents, and never into a folder that is already there.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    common::log::warn(kTarget, "Could not create the folder for the old notebook: {}", std::strerror(errno));
    return failure(kCouldNotSetAside);
  }

  const auto rename = ops.rename ? ops.rename : system_rename;
  std::vector<std::string_view> moved;
  for (std::string_view name : present) {
    if (auto ec = rename(dir / name, folder / name); ec) {
      common::log::warn(kTarget, "Could not move {} aside ({}); moving the old notebook back", name, ec.message());
      // Goes back in reverse order: if the -wal fails after the main file and the -journal have
      // moved, the -journal returns first and the main file last. SQLite needs the companions to
      // recover a database, so the main file should not reappear ahead of them.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename(folder / *it, dir / *it);
      ::rmdir(folder.c_str());  // fails, leaving the folder, only if something could not be moved back
      return failure(kSetAsideUndone);
    }
    moved.push_back(name);
  }
  common::log::info(kTarget, "Old notebook set aside in {}", folder.filename().string());
  return std::optional<fs::path>{folder};
}

// --- The commands ---------------------------------------------------------------

boost::asio::awaitable<std::expected<void, std::string>> confidential_start_new_vault(NewVaultContext context) {
  runtime::MutexGuard vault_guard = co_await database::VAULT_OPERATION.lock();
  // On POSIX systems, open descriptors follow a renamed file, so an open pool would go on writing
  // into the folder set aside. The check runs under the lock, so no other holder of it can open
  // the notebook between here and the move. An empty slot counts as locked.
  if (context.app_state && context.app_state->try_get()) co_return failure(kLockBeforeNewNotebook);
  auto dir = context.app_data_dir ? context.app_data_dir() : std::expected<fs::path, std::string>(std::unexpect, "");
  if (!dir) co_return failure(kCannotLocateNotebook);
  // The folder's path is dropped: the caller learns only success or an error text, and finding
  // nothing to move is also a success.
  auto moved = set_vault_aside(*dir, context.set_aside);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> confidential_lock_vault(LockContext context) {
  // Taken before the checks, so no note run or engine change that needs these locks can begin
  // between the answer and the restart. The early return below releases them as it destroys
  // `guards`.
  RestartGuards guards = co_await guard_restart();
  auto state = context.app_state ? context.app_state->try_get() : nullptr;
  if (auto work = co_await unfinished_work(context.work, state)) {
    common::log::info(kTarget, "Notebook lock refused: unfinished work ({})", unfinished_work_name(*work));
    co_return failure(kFinishPendingNotes);
  }
  // The clean-up logs a failed or incomplete checkpoint itself and goes on.
  if (state) co_await state->db_manager.cleanup_async();
  state.reset();
  // By this point every held transcript has been found to have saved notes, so the wipe loses no
  // unsaved text.
  if (context.discard_all) context.discard_all();
  if (context.remember_window) context.remember_window();
  // Raised only after the last possible refusal, because nothing here lowers the flag again.
  if (context.raise_restarting) {
    context.raise_restarting();
  } else {
    RESTARTING.store(true, std::memory_order_release);
  }
  common::log::info(kTarget, "Notebook locked; restarting the application");
  // An empty callback would throw std::bad_function_call here, with the notebook already closed
  // and the transcripts wiped.
  context.restart(std::move(guards));
  co_return std::expected<void, std::string>{};
}

// --- Bound to the running application ------------------------------------------

LockContext app_lock_context(const shell::AppHandle& app) {
  // raise_restarting stays empty, so the lock sets RESTARTING itself. The lambdas copy `app`
  // because they run after this function has returned.
  LockContext context;
  context.app_state = std::make_shared<HandleAppStateSlot>(app);
  context.work = default_work_sources();
  context.discard_all = [] { confidential::discard_all(); };
  context.remember_window = [app] { remember_window_for_restart(app); };
  context.restart = [app](RestartGuards guards) {
    // Stored before the restart is requested; otherwise the locks would be released when this
    // lambda returns, while the process is still shutting down.
    hold_until_exit(std::move(guards));
    app.restart();
  };
  return context;
}

boost::asio::awaitable<std::expected<void, std::string>> confidential_start_new_vault(shell::AppHandle app) {
  // set_aside keeps its empty members, which select the system clock and the real rename.
  NewVaultContext context;
  context.app_state = std::make_shared<HandleAppStateSlot>(app);
  context.app_data_dir = [app] { return app.app_data_dir(); };
  co_return co_await confidential_start_new_vault(std::move(context));
}

std::expected<VaultStatus, std::string> confidential_vault_status(const shell::AppHandle& app) {
  const HandleAppStateSlot slot(app);
  return confidential_vault_status([&app] { return app.app_data_dir(); }, slot);
}

boost::asio::awaitable<std::expected<void, std::string>> confidential_lock_vault(shell::AppHandle app) {
  auto locked = co_await confidential_lock_vault(app_lock_context(app));
  if (!locked) co_return locked;
  // The restart is on its way and no answer follows it. The runtime ends
  // this wait (by cancelling the task) once the exit path has run.
  runtime::Notify never;
  // The Notify is local and nothing else can signal it; the loop makes sure that even an
  // unexpected wake-up does not turn into an answer.
  for (;;) co_await never.notified();
}

}  // namespace app_lib::confidential::vault
