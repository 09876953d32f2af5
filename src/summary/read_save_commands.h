#pragma once
// Reading and saving a meeting's notes from the front end. The read command
// is polled every 2 s while notes are written; it reports the run's state
// and cleaned notes, and marks a pending run failed when no job of this
// process is working on it (the application ended mid-run, taking the
// transcript with it). The save command stores notes the user edited,
// refusing documents with nothing visible or with model reasoning left in.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "database/app_state.h"
#include "database/pool.h"

namespace app_lib::summary::commands {

inline constexpr std::string_view kInterruptedRunError =
    "These notes weren't finished: the app closed while they were being written, and the transcript was cleared "
    "from memory.";
inline constexpr std::string_view kUnusableStoredSummary =
    "Stored summary data is missing or invalid. Generate the summary again.";
inline constexpr std::string_view kSummaryNotSaved =
    "Summary contains no visible content or model reasoning markers and was not saved.";
inline constexpr std::string_view kSaveNotFound = "Meeting not found or can't convert the json";

// The reply of api_get_summary. "provider" and "notes_provider" are left
// out when absent; the other members are null.
struct SummaryResponse {
  std::string status;
  std::optional<std::string> meeting_name;
  std::string meeting_id;
  std::optional<std::string> start;  // nine fraction digits and "Z", like the run's process id
  std::optional<std::string> end;    // "+00:00", shortest fraction
  nlohmann::ordered_json data;       // null when absent
  std::optional<std::string> error;
  std::optional<std::string> provider;
  std::optional<std::string> notes_provider;

  nlohmann::ordered_json to_json() const;
};

// Checks over a stored or edited notes document (Markdown form with
// "markdown", block-editor form with "summary_json", or section form).
// None of them takes a lock or touches storage.
bool summary_is_renderable(const nlohmann::ordered_json& document);
bool summary_contains_reasoning_marker(const nlohmann::ordered_json& value);
bool blocknote_has_visible_text(const nlohmann::ordered_json& node);
// Removes reasoning the record flags as stripped and cleans the notes
// texts; sets "reasoning_stripped" when anything was removed.
nlohmann::ordered_json redact_flagged_reasoning(nlohmann::ordered_json document);

// Marks the meeting's pending run failed when no job is registered for it.
// Failures are logged, never reported.
boost::asio::awaitable<void> fail_interrupted_run(std::shared_ptr<database::ConnectionPool> pool,
                                                  std::string meeting_id);

// SummaryResponse as JSON; "Failed to retrieve summary: {}" when the run
// cannot be read.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> api_get_summary(
    std::shared_ptr<database::AppState> state, std::string meeting_id);

// {"message": "Meeting summary saved successfully"}, or kSummaryNotSaved,
// kSaveNotFound or the storage error; nothing is written on failure.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> api_save_meeting_summary(
    std::shared_ptr<database::AppState> state, std::string meeting_id, nlohmann::ordered_json summary);

}  // namespace app_lib::summary::commands
