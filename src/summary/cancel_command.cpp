/*
 * Cancels one run of a meeting in two stages: it first signals the running job through
 * SummaryService, then records the cancellation in the database. The process ID is the run's start
 * time as text, and the parsed value ties both stages to that run. If the write changes nothing
 * although the signal fired, the stored row is read back to see whether the run ended as cancelled
 * anyway.
 */
#include "summary/cancel_command.h"

#include "common/codecs.h"
#include "common/log.h"
#include "common/time_format.h"
#include "database/repositories/summary.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace app_lib::summary::commands {

namespace {

namespace log = common::log;
constexpr std::string_view kTarget = "app_lib::summary::commands";

nlohmann::ordered_json reply(bool cancelled, std::string_view message, const std::string& meeting_id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cancelled"] = cancelled;
  out["message"] = message;
  out["meeting_id"] = meeting_id;
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> api_cancel_summary(
    std::shared_ptr<database::AppState> state, std::string meeting_id, std::string process_id) {
  // Parsed before anything is touched, so a malformed ID has no side effects.
  const auto start = common::parse_rfc3339(process_id);
  if (!start) co_return std::unexpected(std::string("Invalid summary process ID"));
  log::info(kTarget, "api_cancel_summary called for meeting_id: {}", meeting_id);
  // Happens before the check for an active run, so the meeting's approval is cleared even when
  // there is nothing to cancel.
  clear_scrub_approval(meeting_id);
  bool fired = false;
  // With no matching run the database is left alone.
  if (!service::SummaryService::cancel_summary(meeting_id, *start, &fired)) {
    co_return reply(false, "No active summary generation to cancel", meeting_id);
  }
  // The lambda refers to locals of this coroutine, which stay alive because the call is awaited at
  // once.
  auto changed = co_await state->db_manager.pool()->run([&](database::Connection& db) {
    return database::repositories::SummaryProcessesRepository::update_process_cancelled(db, meeting_id, *start);
  });
  if (!changed) {
    log::error(kTarget, "Failed to update cancellation status for {}: {}", meeting_id, changed.error());
    co_return std::unexpected("Failed to update cancellation status: " + changed.error());
  }
  // The job wakes on the token and may store the cancellation before this
  // write does; the run then still ended because of this request.
  if (!*changed && fired) {
    // Counts as cancelled only if the row exists, has the same start time and holds that status in
    // any letter case. A row with a later start time belongs to a newer run and gives false, as
    // does a failed read, which ends in the "already terminal" reply.
    auto row = co_await state->db_manager.pool()->run([&](database::Connection& db) {
      return database::repositories::SummaryProcessesRepository::get_summary_data_for_meeting(db, meeting_id);
    });
    *changed = row && *row && (*row)->start_time == *start && common::ascii_lower((*row)->status) == "cancelled";
  }
  if (*changed) {
    log::info(kTarget, "Successfully cancelled summary generation for meeting_id: {}", meeting_id);
    co_return reply(true, "Summary generation cancelled successfully", meeting_id);
  }
  log::info(kTarget, "Summary generation was already terminal for meeting_id: {}", meeting_id);
  co_return reply(false, "Summary generation was already terminal", meeting_id);
}

}  // namespace app_lib::summary::commands
