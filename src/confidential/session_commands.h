#pragma once
// The front end's session commands over the transcript store, and
// finalisation: closing a finished recording's session into a new meeting
// row (title, times and length only, never text) with its transcript filed
// in memory under the new meeting id. Finalisation is idempotent until the
// next session begins: the recording stop and the front end both call it,
// and whichever comes second gets the first one's answer.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/time_format.h"
#include "confidential/session_store.h"
#include "runtime/async_mutex.h"

namespace app_lib::database {
struct AppState;
}

namespace app_lib::confidential {

inline constexpr std::string_view kCommandsTarget = "app_lib::confidential::commands";

inline constexpr std::string_view kEndSessionFirst = "End the session before preparing notes.";
inline constexpr std::string_view kNotesStillGenerating =
    "Notes are still being generated for this session. Stop or wait for them before saving.";
inline constexpr std::string_view kCreateRecordFailed = "Failed to create session record: ";
inline constexpr std::string_view kDefaultTitle = "Session";

// Serialises every finalisation, whoever calls it.
extern runtime::AsyncMutex FINALIZE_LOCK;

struct FinalizeSessionResponse {
  std::string meeting_id;  // empty when the session held no segment
  SessionStats stats;
  bool operator==(const FinalizeSessionResponse&) const = default;
};
// {"meeting_id":…,"stats":{…}}
nlohmann::ordered_json to_json(const FinalizeSessionResponse& response);

// What the commands use of the store and of neighbouring modules. Members
// left empty take the defaults noted. The coroutines take it by value: they
// run after the call's temporaries are gone.
struct SessionCommandSources {
  SessionStore* store = &STORE;
  // IS_RECORDING. Empty: no recording runs.
  std::function<bool()> is_recording;
  // Takes SUMMARY_START_LOCK. Empty: the lock of default_session_sources().
  std::function<boost::asio::awaitable<runtime::MutexGuard>()> lock_summary_start;
  // Whether a note run is registered for the meeting. Empty: none is.
  std::function<bool(std::string_view meeting_id)> has_active_generation;
  // Forgets the meeting's recorded scrub approval. Empty: nothing to forget.
  std::function<void(std::string_view meeting_id)> clear_scrub_approval;
  // Empty: new_meeting_id().
  std::function<std::string()> make_meeting_id;
  // Empty: common::DateTimeUtc::now().
  std::function<common::DateTimeUtc()> now;
};

// The running application's: the recording flag, the summary service's
// registry, the scrub approvals and the store STORE.
SessionCommandSources default_session_sources();

// "meeting-" and a random version-4 UUID, lower-case with hyphens.
std::string new_meeting_id();

// Under FINALIZE_LOCK: the last finalisation's answer if there is one;
// otherwise an empty session finalises under "" without a row; otherwise a
// meetings row titled `meeting_title` (trimmed; "Session" when blank) is
// inserted, the session filed under its id and its length recorded. An
// insert failure answers kCreateRecordFailed + the database error and
// leaves the session as it was, for a retry.
boost::asio::awaitable<std::expected<FinalizeSessionResponse, std::string>> finalize_session(
    std::shared_ptr<database::AppState> state, std::string meeting_title,
    SessionCommandSources sources = default_session_sources());

// --- Front-end commands -------------------------------------------------------------

// Under SUMMARY_START_LOCK: refuses (kNotesStillGenerating) while notes are
// being written for the meeting; otherwise forgets its scrub approval and
// drops its held transcript. True when one was dropped.
boost::asio::awaitable<std::expected<bool, std::string>> confidential_discard_transcript(
    std::string meeting_id, SessionCommandSources sources = default_session_sources());

// Statistics and personal-data counts of a held transcript; nothing when
// none is held. The error is the redaction's (fail closed).
boost::asio::awaitable<std::expected<std::optional<TranscriptSummary>, std::string>> confidential_transcript_summary(
    std::string meeting_id, SessionCommandSources sources = default_session_sources());

bool confidential_has_transcript(std::string_view meeting_id,
                                 const SessionCommandSources& sources = default_session_sources());

// Refuses (kEndSessionFirst) while a recording runs; then finalize_session.
boost::asio::awaitable<std::expected<FinalizeSessionResponse, std::string>> confidential_finalize_session(
    std::shared_ptr<database::AppState> state, std::string meeting_title,
    SessionCommandSources sources = default_session_sources());

SessionStats confidential_get_session_stats(const SessionCommandSources& sources = default_session_sources());

}  // namespace app_lib::confidential
