#pragma once
// The front end's meeting commands over the open notebook: rename, read one
// meeting, list, search and delete. Each answers the JSON the front end
// receives or the error text it shows; they log under app_lib::api::api.
// `auth_token` is accepted and only reported (given or not) in the first
// log record.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/app_state.h"

namespace app_lib::api {

using JsonResult = std::expected<nlohmann::ordered_json, std::string>;

// What a deletion changes outside the notebook, run only after its commit
// and while SUMMARY_START_LOCK is still held.
struct MeetingDeletionEffects {
  // Wipes the meeting's transcript held in memory, if any.
  std::function<void(const std::string& meeting_id)> discard_transcript;
  // Cancels the meeting's note run and forgets its scrub approval.
  std::function<void(const std::string& meeting_id)> cancel_note_run;
};

// The application's effects: the session store and the summary jobs.
MeetingDeletionEffects default_deletion_effects();

// {"message": "Meeting title saved successfully"}. Errors: "No meeting
// found with id <id>", "Failed to update meeting: <error>".
boost::asio::awaitable<JsonResult> api_save_meeting_title(std::shared_ptr<database::AppState> state,
                                                         std::string meeting_id, std::string title,
                                                         std::optional<std::string> auth_token);

// {id, title, created_at, updated_at[, folder_path]}: folder_path is left
// out when the meeting has none. Errors: "Meeting not found: <id>",
// "Failed to retrieve meeting metadata: <error>".
boost::asio::awaitable<JsonResult> api_get_meeting_metadata(std::shared_ptr<database::AppState> state,
                                                           std::string meeting_id);

// {id, title, created_at, updated_at}. Error: "Failed to retrieve meeting:
// <error>" (a missing meeting is the row-not-found error).
boost::asio::awaitable<JsonResult> api_get_meeting(std::shared_ptr<database::AppState> state,
                                                  std::string meeting_id, std::optional<std::string> auth_token);

// Deletes the meeting and all its rows under SUMMARY_START_LOCK, then runs
// `effects`. {"status": "success", "message": "Meeting deleted
// successfully"}. Errors: "Meeting not found or could not be deleted:
// <id>", "Failed to delete meeting: <error>".
boost::asio::awaitable<JsonResult> api_delete_meeting(std::shared_ptr<database::AppState> state,
                                                     std::string meeting_id, std::optional<std::string> auth_token,
                                                     MeetingDeletionEffects effects = default_deletion_effects());

// [{id, title, matchContext, timestamp}, ...]; a blank query answers []
// without reading the notebook. Error: "Failed to search transcripts:
// <error>". The query itself never reaches the log.
boost::asio::awaitable<JsonResult> api_search_transcripts(std::shared_ptr<database::AppState> state,
                                                         std::string query, std::optional<std::string> auth_token);

// [{id, title, created_at, duration_seconds, preview}, ...], newest first.
// Error: the storage error's own text.
boost::asio::awaitable<JsonResult> api_get_meetings(std::shared_ptr<database::AppState> state,
                                                   std::optional<std::string> auth_token);

}  // namespace app_lib::api
