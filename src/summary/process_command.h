#pragma once
// Starting a note run: the provider gate, one start per meeting, the
// reduced-scrub question, the scrubbed transcript from the session store, a
// pending row under a start time later than every earlier run's, the
// registry entry, and the background job, spawned detached. The reply's
// process_id names the run for a later cancel.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "confidential/redaction.h"
#include "database/app_state.h"
#include "summary/background_job.h"
#include "summary/scrub_approval.h"

namespace app_lib::summary::commands {

inline constexpr std::string_view kSummaryStarted = "Summary generation started";
inline constexpr std::string_view kTranscriptGone =
    "The transcript for this session is no longer available. Transcripts are kept in memory only, never in your "
    "notebook. They're cleared when you save your notes, discard the session, lock Fennelstow, or quit, so notes "
    "cannot be regenerated for it.";
inline constexpr std::string_view kNoSpeech = "This session has no speech to summarise.";

struct ProcessTranscriptResponse {
  std::string message;
  std::string process_id;  // the start time, nine fraction digits and "Z"
  // {"message":…,"process_id":…}
  nlohmann::ordered_json to_json() const;
};

struct ProcessTranscriptRequest {
  std::string meeting_id;
  std::string provider;
  std::string model_name;
  std::optional<std::string> custom_prompt;
  std::optional<std::string> summary_language;
  std::optional<confidential::ScrubOptions> scrub_options;  // none: scrub everything
};

// Where the command reaches beyond the notebook and the session store.
struct ProcessTranscriptHooks {
  // The reduced-scrub question; empty reads as no.
  ScrubAsker ask;
  // Starts the job detached (the application's runtime); required.
  std::function<void(service::NoteJob)> spawn_job;
  // The application data directory handed to the job.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // Handed to the job unchanged.
  service::NoteJobHooks job_hooks;
  // Empty: DateTimeUtc::now.
  std::function<common::DateTimeUtc()> now;
};

boost::asio::awaitable<std::expected<ProcessTranscriptResponse, std::string>> api_process_transcript(
    std::shared_ptr<database::AppState> state, ProcessTranscriptRequest request, ProcessTranscriptHooks hooks);

}  // namespace app_lib::summary::commands
