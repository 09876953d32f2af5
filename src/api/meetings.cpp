/*
 * Runs the front end's meeting commands as coroutines over the notebook's connection pool. A
 * command logs its call, hands a repository function to the pool's run, and turns the outcome into
 * ordered JSON or an error text. The lambdas capture the coroutine's own parameters by reference;
 * this holds because the coroutine frame, and the parameters in it, stay alive while run is
 * awaited. Deletion is the one command with effects outside the notebook, and it keeps the summary
 * start lock across both the database work and those effects.
 */
#include "api/meetings.h"

#include <utility>
#include <vector>

#include "common/capped_text.h"
#include "common/log.h"
#include "common/time_format.h"
#include "confidential/session_store.h"
#include "database/repositories/json_forms.h"
#include "database/repositories/meeting.h"
#include "database/repositories/unicode_text.h"
#include "summary/commands.h"
#include "summary/service.h"

namespace app_lib::api {
namespace {

namespace log = common::log;
using database::Connection;
using database::repositories::MeetingsRepository;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "app_lib::api::api";

// Reduces the token to whether one came, so its value has no way into a log record. Only the
// optional is tested: an empty string still reads "true".
std::string_view given(const std::optional<std::string>& auth_token) { return auth_token ? "true" : "false"; }

// ordered_json keeps its members in the order they were added, so the order of these assignments
// is the order the front end receives.
Json metadata_json(const database::repositories::MeetingModel& meeting) {
  Json out = Json::object();
  out["id"] = meeting.id;
  out["title"] = meeting.title;
  out["created_at"] = common::format_rfc3339(meeting.created_at);
  out["updated_at"] = common::format_rfc3339(meeting.updated_at);
  // Left out rather than written as null, so a reader has to test whether the member is there.
  if (meeting.folder_path) out["folder_path"] = *meeting.folder_path;
  return out;
}

template <class T>
Json json_list(const std::vector<T>& items) {
  // Json::array() makes an empty list come out as []; a default-constructed Json would come out as
  // null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(database::repositories::to_ordered_json(item));
  return out;
}

// The same, moving each item's texts into the answer.
template <class T>
Json json_list(std::vector<T>&& items) {
  // Filling the underlying array type directly allows the reserve. An empty vector still gives [],
  // because the value is built from an array. The items are left moved-from, so the caller must
  // not read them afterwards.
  Json::array_t out;
  out.reserve(items.size());
  for (T& item : items) out.push_back(database::repositories::to_ordered_json(std::move(item)));
  return Json(std::move(out));
}

// Whether one was held does not matter.
void discard_held_transcript(const std::string& meeting_id) { (void)confidential::discard_transcript(meeting_id); }

// Forgets the scrub approval, then unregisters and cancels any run: its job
// stops at its next wait, and its later writes match no row.
void cancel_meeting_note_run(const std::string& meeting_id) {
  summary::service::SummaryService::cancel_session(meeting_id);
}

}  // namespace

MeetingDeletionEffects default_deletion_effects() {
  return {.discard_transcript = discard_held_transcript, .cancel_note_run = cancel_meeting_note_run};
}

boost::asio::awaitable<JsonResult> api_save_meeting_title(std::shared_ptr<database::AppState> state,
                                                         std::string meeting_id, std::string title,
                                                         std::optional<std::string> auth_token) {
  log::info(kTarget, "api_save_meeting_title called for meeting_id: {}, auth_token: {}", meeting_id,
            given(auth_token));
  // Checked before the pool is asked, so an overlong title costs no connection. The record names
  // the limit and not the title.
  if (database::repositories::longer_than(title, database::repositories::kMaxTitleCharacters)) {
    log::error(kTarget, "Refused a meeting title longer than {} characters", database::repositories::kMaxTitleCharacters);
    co_return std::unexpected(std::string(database::repositories::kTitleTooLong));
  }
  auto changed = co_await state->db_manager.pool()->run(
      [&](Connection& db) { return MeetingsRepository::update_meeting_name(db, meeting_id, title); });
  if (!changed) {
    log::error(kTarget, "Failed to update meeting {}", changed.error());
    co_return std::unexpected("Failed to update meeting: " + changed.error());
  }
  // The update itself went through here; a result of zero is how an unknown id shows, and it is
  // answered as an error of its own.
  if (*changed == 0) {
    log::error(kTarget, "No meeting found with id {}", meeting_id);
    co_return std::unexpected("No meeting found with id " + common::capped(meeting_id));
  }
  log::info(kTarget, "Successfully saved meeting title");
  Json out = Json::object();
  out["message"] = "Meeting title saved successfully";
  co_return out;
}

boost::asio::awaitable<JsonResult> api_get_meeting_metadata(std::shared_ptr<database::AppState> state,
                                                           std::string meeting_id) {
  log::info(kTarget, "api_get_meeting_metadata called for meeting_id: {}", meeting_id);
  auto meeting = co_await state->db_manager.pool()->run(
      [&](Connection& db) { return MeetingsRepository::get_meeting_metadata(db, meeting_id); });
  // Two layers to take apart: the expected reports a storage failure, the optional inside it a
  // meeting that does not exist. The first is logged as an error, the second only as a warning.
  if (!meeting) {
    log::error(kTarget, "Error retrieving meeting metadata {}: {}", meeting_id, meeting.error());
    co_return std::unexpected("Failed to retrieve meeting metadata: " + meeting.error());
  }
  if (!*meeting) {
    log::warn(kTarget, "Meeting not found: {}", meeting_id);
    co_return std::unexpected("Meeting not found: " + common::capped(meeting_id));
  }
  log::info(kTarget, "Successfully retrieved meeting metadata {}", meeting_id);
  co_return metadata_json(**meeting);
}

boost::asio::awaitable<JsonResult> api_get_meeting(std::shared_ptr<database::AppState> state,
                                                  std::string meeting_id, std::optional<std::string> auth_token) {
  log::info(kTarget, "api_get_meeting called(native) for meeting_id: {}, auth_token: {}", meeting_id,
            given(auth_token));
  auto meeting = co_await state->db_manager.pool()->run(
      [&](Connection& db) { return MeetingsRepository::get_meeting(db, meeting_id); });
  // A single failure branch, unlike the metadata command: a missing meeting arrives here as an
  // error too and gets the same prefix.
  if (!meeting) {
    log::error(kTarget, "Error retrieving meeting {}: {}", meeting_id, meeting.error());
    co_return std::unexpected("Failed to retrieve meeting: " + meeting.error());
  }
  log::info(kTarget, "Successfully retrieved meeting {}", meeting_id);
  co_return database::repositories::to_ordered_json(*meeting);
}

boost::asio::awaitable<JsonResult> api_delete_meeting(std::shared_ptr<database::AppState> state,
                                                     std::string meeting_id, std::optional<std::string> auth_token,
                                                     MeetingDeletionEffects effects) {
  log::info(kTarget, "api_delete_meeting called for meeting_id(native): {}, auth_token: {}", meeting_id,
            given(auth_token));
  // Three outcomes in one value: an error is a failed delete, false means nothing was deleted,
  // true means the meeting is gone. It is declared outside the block so that the lock is released
  // before the outcome is logged and answered.
  std::expected<bool, std::string> deleted;
  {
    // Held from before the id check until the effects have run, so a note
    // run cannot start for a meeting that is half gone.
    runtime::MutexGuard guard = co_await summary::commands::SUMMARY_START_LOCK.lock();
    deleted = co_await state->db_manager.pool()->run(
        [&](Connection& db) { return MeetingsRepository::delete_meeting(db, meeting_id); });
    // Only a real deletion has effects. After an error or a false, the held transcript and a
    // running note job are left alone.
    if (deleted && *deleted) {
      // Calling an empty std::function throws, so each effect is tested first; a caller may leave
      // either one unset.
      if (effects.discard_transcript) effects.discard_transcript(meeting_id);
      if (effects.cancel_note_run) effects.cancel_note_run(meeting_id);
    }
  }
  if (!deleted) {
    log::error(kTarget, "Error deleting meeting {}: {}", meeting_id, deleted.error());
    co_return std::unexpected("Failed to delete meeting: " + deleted.error());
  }
  if (!*deleted) {
    log::warn(kTarget, "Meeting not found or already deleted: {}", meeting_id);
    co_return std::unexpected("Meeting not found or could not be deleted: " + common::capped(meeting_id));
  }
  log::info(kTarget, "Successfully deleted meeting {}", meeting_id);
  Json out = Json::object();
  out["status"] = "success";
  out["message"] = "Meeting deleted successfully";
  co_return out;
}

boost::asio::awaitable<JsonResult> api_search_transcripts(std::shared_ptr<database::AppState> state,
                                                         std::string query, std::optional<std::string> auth_token) {
  // Search text can quote the meeting itself: it stays out of the log.
  log::info(kTarget, "api_search_transcripts called with query: '[redacted]', auth_token: {}", given(auth_token));
  // A blank query answers at once, without borrowing a connection.
  if (database::repositories::text::trim(query).empty()) {
    // Worded like the normal end of a search without hits, so both cases read the same in the log.
    log::info(kTarget, "Search completed successfully with 0 results.");
    co_return Json::array();
  }
  // The limit applies to the trimmed text, so blanks around a query do not count: "budget" between
  // spaces is measured as 6 characters. The repository still receives the query as it came.
  if (database::repositories::longer_than(database::repositories::text::trim(query),
                                          database::repositories::kMaxSearchCharacters)) {
    co_return std::unexpected(std::string(database::repositories::kSearchTooLong));
  }
  auto hits = co_await state->db_manager.pool()->run(
      [&](Connection& db) { return MeetingsRepository::search_meetings(db, query); });
  if (!hits) {
    log::error(kTarget, "Error searching transcripts for query '[redacted]': {}", hits.error());
    co_return std::unexpected("Failed to search transcripts: " + hits.error());
  }
  log::info(kTarget, "Search completed successfully with {} results.", hits->size());
  // hits is an lvalue here, which selects the copying overload of json_list; api_get_meetings
  // passes an rvalue and gets the moving one.
  co_return json_list(*hits);
}

boost::asio::awaitable<JsonResult> api_get_meetings(std::shared_ptr<database::AppState> state,
                                                   std::optional<std::string> auth_token) {
  log::info(kTarget, "api_get_meetings called with auth_token(native) : {}", given(auth_token));
  auto meetings = co_await state->db_manager.pool()->run(
      [](Connection& db) { return MeetingsRepository::list_meetings(db); });
  if (!meetings) {
    // The storage error goes out without a prefix, unlike in the other commands here.
    log::error(kTarget, "Error getting meetings: {}", meetings.error());
    co_return std::unexpected(std::move(meetings.error()));
  }
  // The size has to be logged before the next step, which gives the vector's contents away.
  log::info(kTarget, "Successfully got {} meetings", meetings->size());
  co_return json_list(std::move(*meetings));
}

}  // namespace app_lib::api
