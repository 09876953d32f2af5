/*
 * Starts one note run for a meeting and replies while the work goes on in a background job. Cheap
 * refusals come first, then the question about reduced scrubbing, and after that the start lock,
 * under which the transcript and prompt are fetched, the row written, the cancellation token
 * registered and the job spawned. The start time ties these together: row, token, job and reply
 * carry the same value.
 */
#include "summary/process_command.h"

#include <format>
#include <utility>

#include "common/log.h"
#include "confidential/session_store.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "summary/commands.h"
#include "summary/processor/text_utils.h"
#include "summary/service.h"
#include "summary/start_guards.h"

namespace app_lib::summary::commands {

namespace {

namespace log = common::log;
namespace repo = database::repositories;
using boost::asio::awaitable;
using database::Connection;
using Result = std::expected<ProcessTranscriptResponse, std::string>;

constexpr std::string_view kTarget = "app_lib::summary::commands";

std::string describe(const confidential::ScrubOptions& o) {
  return std::format("emails: {}, phones: {}, urls: {}, numbers: {}, names: {}", o.emails, o.phones, o.urls,
                     o.numbers, o.names);
}

// The meeting's title, its storage error, or kSessionGone.
awaitable<std::expected<std::string, std::string>> meeting_title(const std::shared_ptr<database::AppState>& state,
                                                                 const std::string& meeting_id) {
  // Two layers come back: the outer one carries a storage error, the inner one is empty when there
  // is no such meeting.
  auto meeting = co_await state->db_manager.pool()->run(
      [&](Connection& db) { return repo::MeetingsRepository::get_meeting_metadata(db, meeting_id); });
  if (!meeting) co_return std::unexpected(std::move(meeting.error()));
  if (!*meeting) co_return std::unexpected(std::string(kSessionGone));
  co_return std::move((*meeting)->title);
}

// A missing state or pool counts as closed, so a caller may use the pool right after a false
// result. After a co_await the answer may be out of date.
bool pool_closed(const std::shared_ptr<database::AppState>& state) {
  return !state || !state->db_manager.pool() || state->db_manager.pool()->is_closed();
}

}  // namespace

nlohmann::ordered_json ProcessTranscriptResponse::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message"] = message;
  out["process_id"] = process_id;
  return out;
}

awaitable<Result> api_process_transcript(std::shared_ptr<database::AppState> state, ProcessTranscriptRequest request,
                                         ProcessTranscriptHooks hooks) {
  // Refers into the by-value request, which lives in the coroutine frame, so it stays valid across
  // the suspensions below.
  const std::string& meeting_id = request.meeting_id;
  if (!is_notes_provider(request.provider)) co_return Result(std::unexpect, kProviderRefused);
  // Held as a local through the question and the wait for the lock, so a second start for the same
  // meeting is refused here instead of asking again.
  auto mark = StartInFlight::acquire(meeting_id);
  if (!mark) co_return Result(std::unexpect, std::move(mark.error()));
  const confidential::ScrubOptions options = request.scrub_options.value_or(confidential::ScrubOptions{});
  if (pool_closed(state)) co_return Result(std::unexpect, kUnlockFirst);

  {
    auto title = co_await meeting_title(state, meeting_id);
    if (!title) co_return Result(std::unexpect, std::move(title.error()));
    // A true result skips the question. Otherwise reduced_scrub_confirmation decides whether there
    // is anything to ask, and no question lets the run go on.
    if (!take_scrub_approval(meeting_id, options, request.provider, request.model_name)) {
      const auto question =
          reduced_scrub_confirmation(options, notes_destination(request.provider, request.model_name), *title);
      if (question) {
        const bool accepted = hooks.ask ? co_await hooks.ask(*question) : false;
        if (!accepted) co_return Result(std::unexpect, kReducedScrubDeclined);
      }
    }
  }

  log::info(kTarget, "api_process_transcript (native) called for meeting_id: {}, model: {}", meeting_id,
            request.provider);

  // Taken after the question, so an unanswered one does not hold up starts of other meetings. The
  // notebook may close or the meeting vanish during either wait, hence the second check of both.
  runtime::MutexGuard start_lock = co_await SUMMARY_START_LOCK.lock();
  if (pool_closed(state)) co_return Result(std::unexpect, kUnlockFirst);
  if (auto again = co_await meeting_title(state, meeting_id); !again) {
    co_return Result(std::unexpect, std::move(again.error()));
  }
  log::info(kTarget, "Scrub options for {}: {}", meeting_id, describe(options));

  auto held = confidential::transcript_for_llm(meeting_id, options);
  // A redaction that cannot run fails closed: nothing unscrubbed goes on.
  if (!held) co_return Result(std::unexpect, std::move(held.error()));
  if (!*held) co_return Result(std::unexpect, kTranscriptGone);
  std::string transcript = std::move(**held);
  // White space alone counts as no speech. From here on an early return first wipes the text it
  // holds, since a std::string frees its memory without clearing it.
  if (processor::trim_unicode(transcript).empty()) {
    confidential::wipe_string(transcript);
    co_return Result(std::unexpect, kNoSpeech);
  }

  auto custom_prompt = scrubbed_custom_prompt(request.custom_prompt, options);
  if (!custom_prompt) {
    confidential::wipe_string(transcript);
    co_return Result(std::unexpect, std::move(custom_prompt.error()));
  }

  std::optional<std::string> summary_language;
  if (request.summary_language) {
    // A blank language is treated as none given. The view points into the request, and emplace
    // makes the copy the job will own.
    const std::string_view trimmed = processor::trim_unicode(*request.summary_language);
    if (!trimmed.empty()) summary_language.emplace(trimmed);
  }

  // Chosen under the start lock, so two starts cannot pick their times side by side.
  const common::DateTimeUtc start_time = next_summary_start(hooks.now ? hooks.now() : common::DateTimeUtc::now());

  auto created = co_await state->db_manager.pool()->run([&](Connection& db) {
    return repo::SummaryProcessesRepository::create_or_reset_process(db, meeting_id, start_time);
  });
  if (!created) {
    confidential::wipe_string(transcript);
    confidential::wipe_string(*custom_prompt);
    co_return Result(std::unexpect, "Failed to initialize process: " + created.error());
  }

  // Registered after the row, so a failed write leaves no registry entry, and before the spawn, so
  // the job starts with its token in place.
  runtime::CancellationToken token =
      service::SummaryService::register_cancellation_token(meeting_id, start_time, request.provider);

  service::NoteJob job;
  job.app_data_dir = std::move(hooks.app_data_dir);
  job.pool = state->db_manager.pool();
  job.meeting_id = meeting_id;
  job.transcript = std::move(transcript);
  job.provider_id = request.provider;
  job.model_name = request.model_name;
  job.custom_prompt = std::move(*custom_prompt);
  job.summary_language = std::move(summary_language);
  job.scrub_options = options;
  job.start_time = start_time;
  job.token = std::move(token);
  job.hooks = std::move(hooks.job_hooks);
  hooks.spawn_job(std::move(job));
  log::info(kTarget, "🚀 Background task spawned for meeting_id: {}", meeting_id);

  // Formats the instant the token was registered under. The lock is released after the spawn, so
  // the next start finds this run's row and token already there.
  ProcessTranscriptResponse reply{std::string(kSummaryStarted), common::format_rfc3339_nanos_z(start_time)};
  start_lock.unlock();
  co_return reply;
}

}  // namespace app_lib::summary::commands
