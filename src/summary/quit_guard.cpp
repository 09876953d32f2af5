/*
 * Gathers the meetings whose notes are running or queued, asks the user about them and acts on the
 * answer. The front end's queue is one mutex-guarded list, which pending_meeting_ids merges with
 * the running jobs; confirm_quit turns the result into a heading and a dialog. The duty to clear
 * ASKING passes from a guard local to confirm_quit to one held by the answer callback.
 */
#include "summary/quit_guard.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "database/app_state.h"
#include "database/repositories/meeting.h"
#include "state.h"
#include "summary/processor/text_utils.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace app_lib::summary::quit_guard {

namespace {

constexpr std::string_view kTarget = "app_lib::summary::quit_guard";
constexpr std::string_view kMainWindow = "main";

struct Queued {
  std::mutex mutex;
  std::vector<std::string> ids;
};

Queued& queued() {
  static Queued QUEUED;
  return QUEUED;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::find(list, id) != list.end();
}

// Owned by the dialog's callback: clears ASKING when the callback goes away
// without having answered.
struct AskingReset {
  bool answered = false;
  AskingReset() = default;
  AskingReset(const AskingReset&) = delete;
  AskingReset& operator=(const AskingReset&) = delete;
  ~AskingReset() {
    if (!answered) ASKING.store(false);
  }
};

boost::asio::awaitable<std::optional<std::string>> first_meeting_name(const shell::AppHandle& app,
                                                                     const std::vector<std::string>& ids) {
  if (ids.empty()) co_return std::nullopt;
  auto state = app.try_state<database::AppState>();
  if (!state || state->db_manager.pool()->is_closed()) co_return std::nullopt;
  const std::string& id = ids.front();
  auto meeting = co_await state->db_manager.pool()->run([&](database::Connection& db) {
    return database::repositories::MeetingsRepository::get_meeting_metadata(db, id);
  });
  if (!meeting || !*meeting) co_return std::nullopt;
  co_return (*meeting)->title;
}

}  // namespace

std::vector<std::string> pending_meeting_ids() {
  std::vector<std::string> ids = service::SummaryService::active_generation_ids();
  auto& q = queued();
  // The running ids are fetched before this lock, so the queue mutex is not held during the
  // service call. Running {A} with queue {A, B} gives {A, B}.
  std::lock_guard lock(q.mutex);
  for (const std::string& id : q.ids) {
    if (!contains(ids, id)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> notes_set_queued_jobs(std::vector<std::string> meeting_ids) {
  std::vector<std::string> old;
  {
    auto& q = queued();
    std::lock_guard lock(q.mutex);
    // Copies meeting_ids rather than moving it, because the loop below still compares against it.
    old = std::exchange(q.ids, meeting_ids);
  }
  const std::vector<std::string> running = service::SummaryService::active_generation_ids();
  std::vector<std::string> kept;
  // With old {A, B, C}, new {B} and running {C}, A and C lose their approvals but only A is
  // returned.
  for (std::string& id : old) {
    if (contains(meeting_ids, id)) continue;
    commands::clear_scrub_approval(id);
    if (contains(running, id)) continue;
    kept.push_back(std::move(id));
  }
  return kept;
}

// The others count excludes the named meeting, so three pending ids pass 2. A missing or blank
// name falls back to "this session".
std::string heading_for(const std::optional<std::string>& name, std::size_t others) {
  std::string subject = "this session";
  if (name) {
    const std::string_view trimmed = processor::trim_unicode(*name);
    if (!trimmed.empty()) subject = "\u201C" + std::string(trimmed) + "\u201D";
  }
  if (others == 0) return "Notes are still being written for " + subject + ". Quit anyway?";
  if (others == 1) return "Notes are still being written for " + subject + " and 1 other session. Quit anyway?";
  return "Notes are still being written for " + subject + " and " + std::to_string(others) +
         " other sessions. Quit anyway?";
}

shell::DialogCallback quit_answer_callback(shell::AppHandle app) {
  // Copies of the callback share this one guard, so its destructor runs only when the last copy is
  // gone.
  auto reset = std::make_shared<AskingReset>();
  return [app = std::move(app), reset](bool ok) {
    reset->answered = true;
    ASKING.store(false);
    if (!ok) return;
    // Stored before exit is called, so whatever that call sets off already finds the consent
    // recorded.
    QUIT_CONFIRMED.store(true);
    app.exit(0);
  };
}

boost::asio::awaitable<void> confirm_quit(shell::AppHandle app) {
  // Until the dialog holds its callback, a failure here must clear ASKING.
  AskingReset reset;
  try {
    const std::vector<std::string> ids = pending_meeting_ids();
    std::optional<std::string> name;
    try {
      // A failed lookup costs only the name; the question is still asked.
      name = co_await first_meeting_name(app, ids);
    } catch (const std::exception&) {
      name.reset();
    }
    shell::MessageDialog dialog;
    // The list can be empty if the jobs ended meanwhile, and 0 - 1 would wrap to a huge unsigned
    // count.
    dialog.title = heading_for(name, ids.empty() ? 0 : ids.size() - 1);
    dialog.message = std::string(kQuitMessage);
    dialog.kind = shell::DialogKind::warning;
    dialog.ok_label = "Quit anyway";
    dialog.cancel_label = "Keep writing";
    if (auto window = app.get_window(kMainWindow)) {
      if (auto visible = window->is_visible(); visible && *visible) dialog.parent = std::string(kMainWindow);
    }
    // Built before the local guard is released, so a throw here still clears ASKING. Left
    // unreleased, that guard would clear the flag when the coroutine ends, even with the question
    // still open.
    auto callback = quit_answer_callback(app);
    reset.answered = true;  // from here the callback owns the reset
    app.show_message(dialog, std::move(callback));
  } catch (const std::exception& e) {
    common::log::error(kTarget, "Could not ask before quitting: {}", e.what());
  }
  co_return;
}

}  // namespace app_lib::summary::quit_guard
