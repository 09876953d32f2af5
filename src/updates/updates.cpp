/*
 * Takes an update from being found to being installed. A check, from the timer loop or the menu,
 * puts the Release into the shared Updates state and announces it by events; install, the
 * readiness watch and install_on_exit take it from there. An install can start at once, when no
 * work blocks it any more, or on quit, and these paths share one package kept by version, so bytes
 * still held are not fetched again. The installing flag keeps a second install out and stops
 * checks from changing the known release midway.
 */
#include "updates/updates.h"

#include <format>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "database/app_state.h"
#include "database/repositories/meeting.h"
#include "runtime/blocking.h"
#include "runtime/notify.h"
#include "shell/app.h"
#include "shell/dialog.h"
#include "shell/store.h"
#include "updates/release_notes_link.h"

namespace app_lib::updates {

namespace vault = confidential::vault;
using nlohmann::ordered_json;

namespace {

// Step size for progress when no total is announced: 5,000,000 bytes received are step 1 and
// 9,000,000 are step 2.
constexpr std::uint64_t kProgressUnit = 4'194'304;

std::string product_name(const shell::AppHandle& app) {
  const std::string& name = app.config().product_name;
  return name.empty() ? std::string("Fennelstow") : name;
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void refresh_tray(const shell::AppHandle& app, Updates& u) {
  if (u.hooks().refresh_tray) u.hooks().refresh_tray(app);
}

std::expected<std::shared_ptr<shell::Store>, std::string> preferences(const shell::AppHandle& app) {
  return app.store(kPreferencesFile);
}

// The restart guards of successful installs: kept until the process ends.
void hold_until_exit(vault::RestartGuards guards) {
  static std::mutex mutex;
  static auto* held = new std::vector<vault::RestartGuards>();  // never destroyed: outlives every task
  std::lock_guard lock(mutex);
  held->push_back(std::move(guards));
}

}  // namespace

// --- State -------------------------------------------------------------------------

std::optional<Release> Updates::known() const {
  // Returned by value under the lock, so a caller may keep its copy across a co_await while a
  // check replaces available_.
  std::lock_guard lock(available_mutex_);
  return available_;
}

std::optional<Release> Updates::exchange_available(std::optional<Release> release) {
  // The old value is read and replaced under one lock, so two overlapping checks cannot both take
  // the same release for the previous one.
  std::lock_guard lock(available_mutex_);
  return std::exchange(available_, std::move(release));
}

std::optional<std::int64_t> Updates::last_checked() const {
  std::lock_guard lock(last_checked_mutex_);
  return last_checked_;
}

void Updates::set_last_checked(std::int64_t seconds) {
  std::lock_guard lock(last_checked_mutex_);
  last_checked_ = seconds;
}

std::optional<std::string> Updates::unsaved_edits() const {
  std::lock_guard lock(edits_mutex_);
  return unsaved_edits_;
}

void Updates::set_unsaved_edits(std::optional<std::string> meeting) {
  std::lock_guard lock(edits_mutex_);
  unsaved_edits_ = std::move(meeting);
}

void Updates::keep_downloaded(std::string version, std::vector<unsigned char> bytes) {
  std::lock_guard lock(downloaded_mutex_);
  // Replaces whatever was kept: at most one package is held in this slot, tagged with its version.
  downloaded_.emplace(std::move(version), std::move(bytes));
}

std::optional<std::vector<unsigned char>> Updates::take_downloaded(const std::string& version) {
  std::lock_guard lock(downloaded_mutex_);
  // A request for another version returns nothing and leaves the kept package in place. A match
  // moves the bytes out, so only one caller gets them; one that still needs them after a failure
  // puts them back, as install does.
  if (!downloaded_ || downloaded_->first != version) return std::nullopt;
  auto bytes = std::move(downloaded_->second);
  downloaded_.reset();
  return bytes;
}

std::optional<std::string> Updates::downloaded_version() const {
  std::lock_guard lock(downloaded_mutex_);
  if (!downloaded_) return std::nullopt;
  return downloaded_->first;
}

void Updates::clear_downloaded() {
  std::lock_guard lock(downloaded_mutex_);
  downloaded_.reset();
}

std::shared_ptr<Updates> updates_of(const shell::AppHandle& app) {
  if (auto found = app.try_state<Updates>()) return found;
  // Registered by build_application; an application built without it gets
  // an updater that is not configured, shared from then on.
  auto made = std::make_shared<Updates>(std::make_shared<Updater>(UpdaterConfig{}), UpdateHooks{});
  app.manage(made);
  return app.try_state<Updates>();
}

ordered_json info(const Release& release) {
  return release_notes::parse(release_notes::ReleaseFacts{
      .version = release.version,
      .notes = release.notes,
      .pub_date = release.pub_date,
      .url = release.url,
      .raw_manifest = release.raw,
  });
}

std::optional<ordered_json> available(const shell::AppHandle& app) {
  auto release = updates_of(app)->known();
  if (!release) return std::nullopt;
  return info(*release);
}

void emit_status_changed(const shell::AppHandle& app) {
  refresh_tray(app, *updates_of(app));
  app.emit("update-status-changed", nullptr);
}

// --- Checks --------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<std::optional<ordered_json>, std::string>> check(shell::AppHandle app) {
  auto u = updates_of(app);
  if (u->installing.load()) co_return available(app);
  auto found = co_await u->updater().check();
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Set once the server has answered, so a failed check leaves the old time in place, while an
  // answer of no update counts as a check.
  u->set_last_checked(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  // An install began while the request was out: it owns the known update.
  if (u->installing.load()) co_return available(app);
  std::optional<Release> release = *found;
  auto previous = u->exchange_available(release);
  refresh_tray(app, *u);
  if (!release) {
    // Only a withdrawn update needs undoing: the queue and quit flags and the kept bytes belong to
    // a release that no longer stands, and the flags would otherwise carry over to the next one
    // found.
    if (previous) {
      common::log::info(kLogTarget, "Update no longer available");
      u->install_queued.store(false);
      u->install_on_quit.store(false);
      u->clear_downloaded();
      app.emit("update-cleared", nullptr);
    }
    co_return std::optional<ordered_json>{};
  }
  common::log::info(kLogTarget, "Update available: {}", release->version);
  // Kept bytes of 1.2.0 are of no use once 1.3.0 is offered, so they go, and a standing wish to
  // install on quit starts the new download. install_queued stays set and then applies to the new
  // version.
  if (previous && previous->version != release->version) {
    u->clear_downloaded();
    if (u->install_on_quit.load()) spawn_download_for_quit(app);
    emit_status_changed(app);
  }
  ordered_json update = info(*release);
  app.emit("update-available", update);
  spawn_readiness_watch(app);
  co_return std::optional<ordered_json>(std::move(update));
}

// On unless the stored value is really false: a store that cannot be opened, a missing key or a
// value of another type, such as a text, count as on.
bool auto_check_enabled(const shell::AppHandle& app) {
  auto store = preferences(app);
  if (!store) return true;
  auto value = (*store)->get("check_for_updates");
  if (!value || !value->is_boolean()) return true;
  return value->get<bool>();
}

// The version is recorded before the notification is shown, so a failed display is not tried again
// at the next check. A failed save is only logged, and the notification still goes out.
void notify_once(const shell::AppHandle& app, const Release& release) {
  auto store = preferences(app);
  if (!store) return;
  if (auto seen = (*store)->get("update_notified_version");
      seen && seen->is_string() && seen->get_ref<const std::string&>() == release.version) {
    return;
  }
  (*store)->set("update_notified_version", release.version);
  if (auto saved = (*store)->save(); !saved) {
    common::log::warn(kLogTarget, "Could not remember the notified update version: {}", saved.error());
  }
  auto u = updates_of(app);
  // Plain text: the desktop layer escapes what the notification server
  // would read as markup.
  const std::string title = std::format("{} {} is available", product_name(app), release.version);
  const std::string body = "Install it from the tray icon or Settings \u203a About.";
  if (!u->hooks().notify) return;
  if (auto shown = u->hooks().notify(title, body); !shown) {
    common::log::warn(kLogTarget, "Could not show the update notification: {}", shown.error());
  }
}

// Has no exit of its own, so it needs a task to itself. The setting is read again each round, so
// switching checks on or off takes effect without a restart, and a failed check waits a full
// check_interval before the next.
boost::asio::awaitable<void> spawn_background_checks(shell::AppHandle app) {
  auto u = updates_of(app);
  co_await sleep_for(u->hooks().first_check_delay);
  for (;;) {
    if (auto_check_enabled(app) && !u->installing.load()) {
      auto outcome = co_await check(app);
      if (!outcome) {
        common::log::warn(kLogTarget, "Update check failed: {}", outcome.error());
      } else if (*outcome) {
        if (auto release = u->known()) notify_once(app, *release);
      } else {
        common::log::info(kLogTarget, "No update available");
      }
    }
    co_await sleep_for(u->hooks().check_interval);
  }
}

namespace {

void show_native_message(const shell::AppHandle& app, const std::string& title, const std::string& message) {
  auto u = updates_of(app);
  if (u->hooks().show_message) {
    u->hooks().show_message(title, message);
    return;
  }
  shell::MessageDialog dialog;
  dialog.title = title;
  dialog.message = message;
  app.show_message(dialog, {});
}

void show_in_window(const shell::AppHandle& app, std::string_view event) {
  auto u = updates_of(app);
  if (u->hooks().focus_main_window) u->hooks().focus_main_window(app);
  app.emit(event, nullptr);
}

}  // namespace

// Each outcome gets a visible answer, unlike in the background loop, which only logs a failure or
// an absent update. During an install check returns the known release without asking the server,
// so the window is brought up.
boost::asio::awaitable<void> check_from_menu(shell::AppHandle app) {
  auto outcome = co_await check(app);
  if (!outcome) {
    show_native_message(app, "Couldn\u2019t check for updates", outcome.error());
  } else if (*outcome) {
    show_in_window(app, "update-show");
  } else {
    show_native_message(app, "You\u2019re up to date",
                        std::format("{} {} is the latest version.", product_name(app),
                                    updates_of(app)->updater().config().current_version));
  }
}

std::expected<void, std::string> set_auto_check(const shell::AppHandle& app, bool enabled) {
  auto store = preferences(app);
  if (!store) return std::unexpected(std::move(store.error()));
  (*store)->set("check_for_updates", enabled);
  if (auto saved = (*store)->save(); !saved) return std::unexpected(std::move(saved.error()));
  common::log::info(kLogTarget, "Automatic update checks {}", enabled ? "on" : "off");
  return {};
}

// --- Blockers and status ----------------------------------------------------------------------

boost::asio::awaitable<std::optional<std::string>> install_blocker(shell::AppHandle app) {
  // The answer holds only for the moment it is given; a caller that waits before acting must ask
  // again, as install does. Unfinished work is asked before edits, so when both exist the work's
  // code is returned.
  auto u = updates_of(app);
  auto work = co_await vault::unfinished_work(u->hooks().work, app.try_state<database::AppState>());
  if (work) {
    switch (*work) {
      case vault::UnfinishedWork::Session: co_return std::string(kBlockedSession);
      case vault::UnfinishedWork::Notes: co_return std::string(kBlockedNotes);
      case vault::UnfinishedWork::Unsaved: co_return std::string(kBlockedUnsaved);
    }
  }
  if (u->unsaved_edits()) co_return std::string(kBlockedEdits);
  co_return std::nullopt;
}

boost::asio::awaitable<ordered_json> updates_status(shell::AppHandle app) {
  auto u = updates_of(app);
  const auto& sources = u->hooks().work;
  auto state = app.try_state<database::AppState>();
  ordered_json blocker = nullptr;
  std::optional<std::string> meeting;
  // Keep this order in step with install_blocker, work first and then edits; otherwise the status
  // could name one blocker while install refuses for another.
  auto work = co_await vault::unfinished_work(sources, state);
  if (work) {
    blocker = std::string(vault::unfinished_work_name(*work));
    if (*work == vault::UnfinishedWork::Notes && sources.pending_meeting_ids) {
      auto ids = sources.pending_meeting_ids();
      if (!ids.empty()) meeting = std::move(ids.front());
    } else if (*work == vault::UnfinishedWork::Unsaved) {
      meeting = co_await vault::unsaved_held_transcript(sources, state);
    }
  } else if (auto edits = u->unsaved_edits()) {
    blocker = "edits";
    meeting = std::move(edits);
  }
  ordered_json blocker_meeting = nullptr;
  // The title is an extra: with a closed database, a failed query or an unknown id, blockerMeeting
  // stays null while blocker still names the reason.
  if (meeting && state && !state->db_manager.pool()->is_closed()) {
    auto found = co_await state->db_manager.pool()->run([id = *meeting](database::Connection& db) {
      return database::repositories::MeetingsRepository::get_meeting_metadata(db, id);
    });
    if (found && *found) {
      blocker_meeting = ordered_json::object();
      blocker_meeting["id"] = *meeting;
      blocker_meeting["title"] = (*found)->title;
    }
  }
  ordered_json status = ordered_json::object();
  status["currentVersion"] = u->updater().config().current_version;
  auto known = available(app);
  status["available"] = known ? *known : ordered_json(nullptr);
  status["autoCheck"] = auto_check_enabled(app);
  status["installing"] = u->installing.load();
  auto checked = u->last_checked();
  status["lastChecked"] = checked ? ordered_json(*checked) : ordered_json(nullptr);
  status["blocker"] = blocker;
  status["blockerMeeting"] = blocker_meeting;
  status["installQueued"] = u->install_queued.load();
  status["installOnQuit"] = u->install_on_quit.load();
  co_return status;
}

// --- Install ----------------------------------------------------------------------------------------

void remember_install(const shell::AppHandle& app, const Release& release) {
  // Called ahead of the folder swap, while this process still knows which version it updates from;
  // take_completed reads the three keys later. A store that cannot be opened or saved does not
  // stop the install.
  auto store = preferences(app);
  if (!store) return;
  auto u = updates_of(app);
  (*store)->set("update_installed_from", u->updater().config().current_version);
  (*store)->set("update_installed_to", release.version);
  (*store)->set("update_installed_info", info(release));
  if (auto saved = (*store)->save(); !saved) {
    common::log::warn(kLogTarget, "Could not remember the update being installed: {}", saved.error());
  }
}

ordered_json take_completed(const shell::AppHandle& app) {
  auto store = preferences(app);
  if (!store) return nullptr;
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto value = (*store)->get(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  auto from = text("update_installed_from");
  auto to = text("update_installed_to");
  ordered_json update_info = nullptr;
  // A record that does not decode is left out and info stays null; from and to still come through.
  if (auto stored = (*store)->get("update_installed_info"); stored && release_notes::decodes(*stored)) {
    update_info = *stored;
  }
  // Every key is erased, whichever of them were there.
  bool had = false;
  for (const char* key : {"update_installed_from", "update_installed_to", "update_installed_info"}) {
    // erase stands to the left of || so that it runs for each key; with had first, erasing would
    // stop after the first hit.
    had = (*store)->erase(key) || had;
  }
  if (had) {
    if (auto saved = (*store)->save(); !saved) {
      common::log::warn(kLogTarget, "Could not clear the installed update: {}", saved.error());
    }
  }
  if (!from || !to) return nullptr;
  ordered_json out = ordered_json::object();
  out["from"] = *from;
  out["to"] = *to;
  // The running version goes along so that a reader can tell whether the install took: from 1.2.0,
  // to 1.3.0 and current 1.2.0 means the old one still runs.
  out["current"] = updates_of(app)->updater().config().current_version;
  out["info"] = update_info;
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> install(shell::AppHandle app) {
  auto u = updates_of(app);
  if (auto blocked = co_await install_blocker(app)) co_return std::unexpected(std::move(*blocked));
  auto release = u->known();
  if (!release) co_return std::unexpected(std::string(kNoUpdate));
  // Claimed by exchange rather than load and store, so of two callers that both passed the checks
  // above only one goes on. Up to here nothing was changed or announced, so a refusal needs no
  // clean-up.
  if (u->installing.exchange(true)) co_return std::unexpected(std::string(kAlreadyInstalling));

  // Each failing exit from here on must go through fail, or installing stays true and later checks
  // and installs are turned away. log_line is false for a blocker, which has its own info line.
  const auto fail = [&](std::string text, bool log_line) {
    if (log_line) common::log::error(kLogTarget, "Update install failed: {}", text);
    u->installing.store(false);
    refresh_tray(app, *u);
    app.emit("update-install-failed", text);
    return std::unexpected(std::move(text));
  };

  refresh_tray(app, *u);
  app.emit("update-installing", info(*release));
  common::log::info(kLogTarget, "Downloading update {}", release->version);

  std::vector<unsigned char> bytes;
  if (auto kept = u->take_downloaded(release->version)) {
    common::log::info(kLogTarget, "Using the update already downloaded");
    bytes = std::move(*kept);
  } else {
    std::uint64_t total = 0;
    std::optional<std::uint64_t> last_step;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> announced) {
      total += length;
      // Events are sent only when the step changes, at most 101 with a known size: of 2,000,000
      // bytes, 30,000 received is step 1, and step 2 begins at 40,000.
      const std::uint64_t step = (announced && *announced > 0) ? total * 100 / *announced : total / kProgressUnit;
      if (last_step && *last_step == step) return;
      last_step = step;
      ordered_json progress = ordered_json::object();
      progress["downloaded"] = total;
      progress["total"] = announced ? ordered_json(*announced) : ordered_json(nullptr);
      app.emit("update-download-progress", progress);
    };
    u->downloads.fetch_add(1);
    auto downloaded = co_await u->updater().download(*release, on_chunk);
    if (!downloaded) co_return fail(std::move(downloaded.error()), true);
    bytes = std::move(downloaded->bytes);
  }
  common::log::info(kLogTarget, "Update downloaded and verified");

  // The guards are taken first and the blockers asked afterwards, because a download can run long
  // enough for new work or edits to begin since the first answer.
  auto guards = co_await vault::guard_restart();
  if (auto blocked = co_await install_blocker(app)) {
    common::log::info(kLogTarget, "Update not installed: {}", *blocked);
    // The package goes back to its slot, so a later try needs no new download, and the guards are
    // dropped before the failure is announced.
    u->keep_downloaded(release->version, std::move(bytes));
    { [[maybe_unused]] auto released = std::move(guards); }
    co_return fail(std::move(*blocked), false);
  }
  remember_install(app, *release);
  // The lambda below takes bytes by move, so a second copy is held to put back if the install
  // fails; during the swap the package is in memory twice.
  auto copy = bytes;
  auto installed = co_await runtime::spawn_blocking(
      [updater = u, release = *release, bytes = std::move(bytes)]() { return updater->updater().install(release, bytes); });
  if (!installed) {
    u->keep_downloaded(release->version, std::move(copy));
    { [[maybe_unused]] auto released = std::move(guards); }
    co_return fail(std::move(installed.error()), true);
  }
  common::log::info(kLogTarget, "Update {} installed; restarting", release->version);
  // On success installing stays true, which keeps checks and further installs out until the
  // process is gone. A restart hook takes over ownership of the guards; without one they are
  // parked for the life of the process, since leaving them in this frame could release them before
  // the restart.
  if (u->hooks().restart) {
    u->hooks().restart(std::move(guards));
    co_return std::expected<void, std::string>{};
  }
  hold_until_exit(std::move(guards));
  app.restart();
  // No answer follows a restart; the runtime ends this wait on the way out.
  runtime::Notify never;
  for (;;) co_await never.notified();
}

// --- When ready and on quit -------------------------------------------------------------------------------

namespace {

boost::asio::awaitable<void> readiness_watch(shell::AppHandle app) {
  auto u = updates_of(app);
  std::optional<std::string> last = co_await install_blocker(app);
  for (;;) {
    if (!u->known()) {
      // The flag is lowered before the release is looked at again. If a check stored one in
      // between, its spawn_readiness_watch may have seen watching still true and started nothing;
      // the second look finds that release, and exchange takes the watch back unless a new one has
      // already claimed it.
      u->watching.store(false);
      if (!u->known()) co_return;
      if (u->watching.exchange(true)) co_return;
    }
    if (!u->installing.load()) {
      auto now = co_await install_blocker(app);
      if (now != last) {
        last = now;
        emit_status_changed(app);
      }
      if (!now && u->install_queued.exchange(false)) {
        emit_status_changed(app);
        auto outcome = co_await install(app);
        if (!outcome) {
          // A blocker that turned up after the last look is not a failure: the wish is queued
          // again for a later round. Other errors drop it, so a package that cannot be installed
          // is not tried over and over.
          if (outcome.error().starts_with("UPDATE_BLOCKED_")) {
            u->install_queued.store(true);
            emit_status_changed(app);
          } else {
            common::log::warn(kLogTarget, "Queued update install failed: {}", outcome.error());
          }
        }
      }
    }
    co_await sleep_for(u->hooks().watch_period);
  }
}

boost::asio::awaitable<void> download_for_quit(shell::AppHandle app) {
  auto u = updates_of(app);
  auto release = u->known();
  if (!release) co_return;
  if (u->downloaded_version() == release->version) co_return;
  common::log::info(kLogTarget, "Downloading update {} to install on quit", release->version);
  u->downloads.fetch_add(1);
  auto downloaded = co_await u->updater().download(*release);
  if (!downloaded) {
    common::log::warn(kLogTarget, "Could not download the update to install on quit: {}", downloaded.error());
    // The wish is withdrawn rather than retried, and the flag goes down before the events, so a
    // status read in response already shows it off.
    u->install_on_quit.store(false);
    emit_status_changed(app);
    app.emit("update-install-failed", downloaded.error());
    co_return;
  }
  common::log::info(kLogTarget, "Update downloaded and verified");
  u->keep_downloaded(release->version, std::move(downloaded->bytes));
}

}  // namespace

void spawn_readiness_watch(const shell::AppHandle& app) {
  auto u = updates_of(app);
  if (u->watching.exchange(true)) return;
  app.runtime().spawn(readiness_watch(app));
}

void spawn_download_for_quit(const shell::AppHandle& app) { app.runtime().spawn(download_for_quit(app)); }

std::expected<void, std::string> install_when_ready(const shell::AppHandle& app) {
  auto u = updates_of(app);
  if (!u->known()) return std::unexpected(std::string(kNoUpdate));
  // The wish is stored before the watch is started, so a new watch finds it in its first round;
  // one already running picks it up in a later round.
  u->install_queued.store(true);
  spawn_readiness_watch(app);
  emit_status_changed(app);
  return {};
}

std::expected<void, std::string> set_install_on_quit(const shell::AppHandle& app, bool enabled) {
  auto u = updates_of(app);
  if (enabled) {
    if (!u->known()) return std::unexpected(std::string(kNoUpdate));
    u->install_on_quit.store(true);
    spawn_download_for_quit(app);
  } else {
    u->install_on_quit.store(false);
  }
  emit_status_changed(app);
  return {};
}

// Runs synchronously, unlike install: nothing is awaited or downloaded, so quitting waits for the
// folder swap but not for the network. An install or restart already under way makes it return
// early, which keeps a second swap out.
void install_on_exit(const shell::AppHandle& app) {
  auto u = updates_of(app);
  if (!u->install_on_quit.load() || u->installing.load() || vault::RESTARTING.load(std::memory_order_acquire)) return;
  auto release = u->known();
  if (!release) return;
  auto bytes = u->take_downloaded(release->version);
  if (!bytes) {
    common::log::info(kLogTarget, "Update {} not downloaded yet; it will be offered again next launch",
                      release->version);
    return;
  }
  remember_install(app, *release);
  if (auto installed = u->updater().install(*release, *bytes); !installed) {
    common::log::error(kLogTarget, "Could not install the update on quit: {}", installed.error());
    return;
  }
  common::log::info(kLogTarget, "Update {} installed on quit", release->version);
}

}  // namespace app_lib::updates
