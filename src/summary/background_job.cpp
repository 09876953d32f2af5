/*
 * Runs one summary job for a meeting and records how it ended. The background entry point sets up
 * a guard, then run_job gathers the provider, key, chunk threshold, language, template and cached
 * English text, generates the notes and writes a completed, cancelled or failed outcome. Outcome
 * writes carry the meeting id and the run's start time; one that reports no change is logged as
 * stale and not retried. Once an outcome write has been attempted, run_job marks the guard
 * settled; if that never happens, the guard's destructor does the write. The cancellation registry
 * entry is released after the row has been dealt with.
 */
#include "summary/background_job.h"

#include <algorithm>
#include <exception>
#include <format>
#include <limits>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "database/repositories/meeting.h"
#include "database/repositories/setting.h"
#include "database/repositories/summary.h"
#include "summary/nearai/chunk_tokens.h"
#include "summary/processor/chunker.h"
#include "summary/processor/cleanup.h"
#include "summary/processor/pipeline.h"
#include "summary/result_record.h"
#include "summary/service.h"
#include "summary/summary_engine/models.h"
#include "summary/templates/defaults.h"

namespace app_lib::summary::service {

namespace {

namespace log = common::log;
namespace repo = database::repositories;
using boost::asio::awaitable;
using common::DateTimeUtc;
using database::Connection;

// Leaves the registry and settles the row however the job ends. A job that
// ends normally has written its outcome and says so; one that is unwound
// by an exception, or torn down with the runtime, gets its row settled here
// (blocking, as a destructor cannot wait), guarded like every other write,
// so a newer run is never touched.
class RunGuard {
 public:
  // The guard keeps its own copies of the pool, id and token, so it does not depend on what the
  // job's fields hold after run_job has moved out of them.
  RunGuard(std::shared_ptr<database::ConnectionPool> pool, std::string meeting_id, DateTimeUtc start_time,
           runtime::CancellationToken token)
      : pool_(std::move(pool)), meeting_id_(std::move(meeting_id)), start_time_(start_time), token_(std::move(token)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  // An exception leaving a destructor would end the process, so both steps swallow theirs. They
  // sit in separate try blocks so that a failed row update cannot skip the registry cleanup.
  ~RunGuard() {
    try {
      if (!settled_) settle_blocking();
    } catch (...) {
      // Nothing more can be done for the row; the registry still must let go.
    }
    // After a normal end run_job or fail_and_cleanup has already made this call, so it then runs a
    // second time with the same meeting id and start time.
    try {
      SummaryService::cleanup_cancellation_token(meeting_id_, start_time_);
    } catch (...) {
    }
  }

  // The job has written (or tried to write) the run's final state.
  void settled() { settled_ = true; }

 private:
  // Picks the outcome from the token: cancelled if it was cancelled, otherwise failed with the
  // fixed internal error text. The result has two layers: an error means the database call failed,
  // while a false value means the update changed nothing, which is logged as a stale run.
  void settle_blocking() {
    if (!pool_) return;
    // Read once, so the chosen update and the log lines agree even if the token is cancelled in
    // the meantime.
    const bool cancelled = token_.is_cancelled();
    if (!cancelled) log::error(kJobTarget, "Processing failed for meeting_id {}: {}", meeting_id_, kInternalJobError);
    auto changed = pool_->with_connection([&](Connection& db) {
      return cancelled ? repo::SummaryProcessesRepository::update_process_cancelled(db, meeting_id_, start_time_)
                       : repo::SummaryProcessesRepository::update_process_failed(db, meeting_id_, start_time_,
                                                                                 kInternalJobError);
    });
    if (!changed) {
      log::error(kJobTarget, "Failed to update DB status to {} for {}: {}", cancelled ? "cancelled" : "failed",
                 meeting_id_, changed.error());
    } else if (!*changed) {
      log::warn(kJobTarget, "Skipped stale summary {} for meeting_id: {}", cancelled ? "cancellation" : "failure",
                meeting_id_);
    }
  }

  std::shared_ptr<database::ConnectionPool> pool_;
  std::string meeting_id_;
  DateTimeUtc start_time_;
  runtime::CancellationToken token_;
  bool settled_ = false;
};

// Clamps instead of wrapping: 12 stays 12, but 2^63, one above the signed maximum, becomes
// 9223372036854775807 where a plain cast would give a negative count.
std::int64_t saturating_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// Failures are only logged, so the caller treats the run as settled whether or not the row
// changed. The reference parameters must outlive the coroutine, which holds because run_job awaits
// it directly.
awaitable<void> mark_cancelled(const std::shared_ptr<database::ConnectionPool>& pool, const std::string& meeting_id,
                               DateTimeUtc start_time) {
  auto changed = co_await pool->run([&](Connection& db) {
    return repo::SummaryProcessesRepository::update_process_cancelled(db, meeting_id, start_time);
  });
  if (!changed) {
    log::error(kJobTarget, "Failed to update DB status to cancelled for {}: {}", meeting_id, changed.error());
  } else if (*changed) {
    log::info(kJobTarget, "Summary generation was cancelled for meeting_id: {}", meeting_id);
  } else {
    log::warn(kJobTarget, "Skipped stale summary cancellation for meeting_id: {}", meeting_id);
  }
}

// Stores the notes; a completion that cannot be written leaves the run
// failed rather than pending for ever.
awaitable<void> store_completed(NoteJob& job, const processor::GeneratedMeetingSummary& notes,
                                SummaryCacheSource source, double processing_time) {
  auto record = build_summary_result_json(notes.markdown, notes.english_markdown, std::move(source),
                                          job.summary_language ? std::optional<std::string_view>(*job.summary_language)
                                                               : std::nullopt,
                                          notes.reasoning_stripped, notes.normalization_fallback);
  // Without a record there is nothing to store, so the run is marked failed with the builder's
  // error and the meeting keeps its name.
  if (!record) {
    co_await update_process_failed(job.pool, job.meeting_id, std::move(record.error()), job.start_time);
    co_return;
  }
  const DateTimeUtc now = DateTimeUtc::now();
  const std::string result_text = common::dump_compact(*record);
  auto changed = co_await job.pool->run([&](Connection& db) {
    return repo::SummaryProcessesRepository::update_process_completed(
        db, job.meeting_id, job.start_time, result_text, saturating_i64(notes.chunk_count), processing_time,
        job.provider_id, now);
  });
  if (!changed) {
    log::error(kJobTarget, "Failed to save completed process for {}: {}", job.meeting_id, changed.error());
    co_await update_process_failed(job.pool, job.meeting_id, std::move(changed.error()), job.start_time);
    co_return;
  }
  // Returning here keeps a superseded run from renaming the meeting after its own notes were
  // refused.
  if (!*changed) {
    log::warn(kJobTarget, "Skipped stale summary completion for meeting_id: {}", job.meeting_id);
    co_return;
  }
  // The title comes from the generated markdown and is applied only once the notes are stored. A
  // failed rename is logged and leaves the run completed.
  if (auto title = processor::extract_meeting_name_from_markdown(notes.markdown); title && !title->empty()) {
    auto renamed = co_await job.pool->run([&](Connection& db) {
      return repo::MeetingsRepository::update_meeting_name(db, job.meeting_id, *title);
    });
    if (!renamed) log::error(kJobTarget, "Failed to update meeting name for {}: {}", job.meeting_id, renamed.error());
  }
  log::info(kJobTarget, "Summary saved successfully for meeting_id: {}", job.meeting_id);
}

// The run from its settings to its stored outcome. Every path that returns
// normally has written the run's final state (or found a newer run there).
awaitable<void> run_job(NoteJob& job, RunGuard& guard) {
  // The hook's clock replaces steady_clock when it is set. Both readings must come from the same
  // clock, or the difference means nothing.
  const std::function<std::chrono::steady_clock::time_point()> monotonic =
      job.hooks.monotonic ? job.hooks.monotonic : [] { return std::chrono::steady_clock::now(); };
  const auto started = monotonic();
  const std::string privacy = processor::privacy_rules(job.scrub_options);
  log::info(kJobTarget, "Starting background processing for meeting_id: {}", job.meeting_id);

  // Ends a run that cannot reach generation: writes the failure, releases the registry entry, then
  // marks the guard settled. If the write throws, the flag stays false and the guard writes the
  // outcome instead. The lambda captures by reference and is itself a coroutine, so each call has
  // to be awaited before run_job returns.
  auto fail_early = [&](std::string error) -> awaitable<void> {
    co_await fail_and_cleanup(job.pool, job.meeting_id, std::move(error), job.start_time);
    guard.settled();
  };

  auto provider = llm_client::provider_from_str(job.provider_id);
  if (!provider) co_return co_await fail_early(std::move(provider.error()));

  std::string api_key;
  // The built-in provider runs without a key. For the others a database error, a missing key and
  // an empty key all end the run here, before any generation.
  if (*provider != llm_client::LLMProvider::BuiltInAI) {
    auto key = co_await job.pool->run(
        [&](Connection& db) { return repo::SettingsRepository::get_api_key(db, job.provider_id); });
    if (!key) {
      co_return co_await fail_early(std::format("Failed to retrieve API key for {}: {}", job.provider_id, key.error()));
    }
    if (!*key || (*key)->empty()) co_return co_await fail_early(std::format("API key not found for {}", job.provider_id));
    api_key = std::move(**key);
  }

  // The threshold goes into both the cache source and the generation inputs, so it has to be known
  // before either is built.
  std::uint64_t threshold = 0;
  if (*provider == llm_client::LLMProvider::BuiltInAI) {
    threshold = builtin_chunk_tokens_for(job.model_name);
  } else {
    threshold = co_await nearai::chunk_tokens_for(job.model_name, job.hooks.list_models);
  }

  // A folder that cannot be resolved does not stop the run; the setting is simply passed on empty.
  std::optional<std::filesystem::path> app_data_dir;
  if (job.app_data_dir) {
    if (auto dir = job.app_data_dir()) app_data_dir = std::move(*dir);
  }

  if (job.summary_language) log::info(kJobTarget, "📝 Summary language preference: {}", *job.summary_language);

  // The language stored with the meeting wins, and the transcript is examined only when there is
  // none. This has to happen while the job still holds its transcript, which is moved away further
  // down.
  std::optional<std::string> detected = co_await read_detected_summary_language(job.pool, job.meeting_id);
  if (!detected) detected = SummaryService::detect_summary_language_from_text(job.transcript);
  if (detected) log::info(kJobTarget, "📝 Detected transcript summary language: {}", *detected);

  auto tpl = templates::default_template();
  if (!tpl) {
    co_return co_await fail_early(
        std::format("Failed to load template '{}': {}", templates::kDefaultTemplateId, tpl.error()));
  }

  // Describes what the notes are made from. It is used for the cache lookup and then stored with
  // the new result, so a later run can be compared against it. Build it before the transcript and
  // the template are moved into the inputs.
  SummaryCacheSource source =
      build_summary_cache_source(job.transcript, job.custom_prompt, privacy, template_cache_fingerprint(*tpl),
                                 job.provider_id, job.model_name, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, threshold);

  // The cache is only a shortcut: a failed read, no earlier row, a row without a result or invalid
  // JSON all leave this empty, and generation goes ahead without it.
  std::optional<std::string> cached_english;
  auto row = co_await job.pool->run(
      [&](Connection& db) { return repo::SummaryProcessesRepository::get_summary_data_for_meeting(db, job.meeting_id); });
  if (!row) {
    log::warn(kJobTarget,
              "Failed to load prior summary row for cache lookup (meeting_id={}): {}. Falling back to full pass-1 "
              "generation.",
              job.meeting_id, row.error());
  } else if (*row && (*row)->result) {
    auto cached = extract_cached_english_markdown(
        *(*row)->result, source,
        job.summary_language ? std::optional<std::string_view>(*job.summary_language) : std::nullopt);
    if (!cached) {
      log::warn(kJobTarget, "Cached summary result for meeting_id={} is not valid JSON ({}); ignoring cache.",
                job.meeting_id, cached.error());
    } else {
      cached_english = std::move(*cached);
    }
  }

  processor::CallSettings settings;
  settings.provider = *provider;
  settings.model_name = job.model_name;
  settings.api_key = std::move(api_key);
  settings.app_data_dir = std::move(app_data_dir);
  settings.token = job.token;
  settings.backends = job.hooks.backends;
  processor::MeetingSummaryInputs inputs;
  // Moved rather than copied, so code below this line can no longer read the transcript from the
  // job. The custom prompt is copied.
  inputs.transcript = std::move(job.transcript);
  inputs.custom_prompt = job.custom_prompt;
  inputs.template_ = std::move(*tpl);
  inputs.privacy_rules = privacy;
  inputs.token_threshold = threshold;
  inputs.summary_language = job.summary_language;
  inputs.detected_language = std::move(detected);
  inputs.cached_english_markdown = std::move(cached_english);

  auto notes = co_await processor::generate_meeting_summary(std::move(settings), std::move(inputs));
  // Taken before the outcome is written, so the stored duration covers setup and generation but
  // not the database write that follows.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic() - started);
  // Whole seconds and the remainder are converted separately: 2,500,000,000 ns gives 2 + 0.5 =
  // 2.5.
  const double processing_time = static_cast<double>(elapsed.count() / 1'000'000'000) +
                                 static_cast<double>(elapsed.count() % 1'000'000'000) / 1'000'000'000.0;

  // Finished notes are stored even if the token was cancelled in the meantime. The token is
  // consulted only when generation returned an error, so that an error after a cancellation is
  // recorded as cancelled and not as failed.
  if (notes) {
    log::info(kJobTarget, "✓ Successfully processed {} chunks for meeting_id: {}. Duration: {:.2f}s",
              notes->chunk_count, job.meeting_id, processing_time);
    co_await store_completed(job, *notes, std::move(source), processing_time);
  } else if (job.token.is_cancelled()) {
    co_await mark_cancelled(job.pool, job.meeting_id, job.start_time);
  } else {
    co_await update_process_failed(job.pool, job.meeting_id, std::move(notes.error()), job.start_time);
  }
  // Set only after the outcome write has returned. An exception above skips this line and leaves
  // the row to the guard.
  guard.settled();
  SummaryService::cleanup_cancellation_token(job.meeting_id, job.start_time);
}

}  // namespace

// Takes its arguments by value, so the coroutine owns them across the wait. It returns nothing: a
// database error or a stale run is logged, and callers carry on either way.
awaitable<void> update_process_failed(std::shared_ptr<database::ConnectionPool> pool, std::string meeting_id,
                                      std::string error, DateTimeUtc start_time) {
  log::error(kJobTarget, "Processing failed for meeting_id {}: {}", meeting_id, error);
  auto changed = co_await pool->run([&](Connection& db) {
    return repo::SummaryProcessesRepository::update_process_failed(db, meeting_id, start_time, error);
  });
  if (!changed) {
    log::error(kJobTarget, "Failed to update DB status to failed for {}: {}", meeting_id, changed.error());
  } else if (!*changed) {
    log::warn(kJobTarget, "Skipped stale summary failure for meeting_id: {}", meeting_id);
  }
}

awaitable<void> fail_and_cleanup(std::shared_ptr<database::ConnectionPool> pool, std::string meeting_id,
                                 std::string error, DateTimeUtc start_time) {
  // The id is copied here because the cleanup below still needs it; the pool and the error text
  // are no longer needed and can be moved.
  co_await update_process_failed(std::move(pool), meeting_id, std::move(error), start_time);
  SummaryService::cleanup_cancellation_token(meeting_id, start_time);
}

// A failed read, an unknown meeting and a meeting with no detected language all come back as
// nullopt. The first two are also logged, and run_job answers each by detecting the language from
// the transcript.
awaitable<std::optional<std::string>> read_detected_summary_language(std::shared_ptr<database::ConnectionPool> pool,
                                                                     std::string meeting_id) {
  auto prefs = co_await pool->run(
      [&](Connection& db) { return repo::MeetingsRepository::get_language_preferences(db, meeting_id); });
  if (!prefs) {
    log::warn(kJobTarget, "Failed to read detected summary language for meeting_id={}: {}", meeting_id, prefs.error());
    co_return std::nullopt;
  }
  if (!*prefs) {
    log::warn(kJobTarget, "Meeting not found while reading detected summary language: {}", meeting_id);
    co_return std::nullopt;
  }
  co_return std::move((*prefs)->detected_summary_language);
}

std::uint64_t builtin_chunk_tokens_for(std::string_view model_name) {
  const auto model = summary_engine::models::get_model_by_name(model_name);
  if (!model) {
    log::warn(kJobTarget, "{}, using default 2048", std::format("Unknown model: {}", model_name));
    return kDefaultBuiltinThreshold;
  }
  const std::uint64_t context = model->context_size;
  // Holds back 300 tokens of the context: 4096 gives 3796. The check comes first because the
  // subtraction is unsigned and would wrap to a huge threshold; a context of 300 or less gives 0.
  const std::uint64_t threshold = context >= 300 ? context - 300 : 0;
  log::info(kJobTarget, "✓ Using BuiltInAI context size: {} tokens (chunk size: {})", context, threshold);
  return threshold;
}

// Looks for the first model whose id matches exactly. No list, no match or a match without a
// context length all give the default threshold.
std::uint64_t nearai_chunk_tokens_from(std::string_view model_name, const NearAiModels& models) {
  if (!models) return kDefaultNearAiThreshold;
  for (const NearAiModel& model : *models) {
    if (model.id != model_name) continue;
    if (!model.contextLength) return kDefaultNearAiThreshold;
    // Sets 20000 tokens aside before scaling. A shorter context counts as 0 instead of wrapping,
    // and the clamp below then lifts it to 4000.
    const std::uint64_t x = *model.contextLength >= 20000 ? *model.contextLength - 20000 : 0;
    // floor(x * 4 / 5) without overflowing for any x.
    const std::uint64_t scaled = x / 5 * 4 + (x % 5) * 4 / 5;
    // Worked through: a context of 131072 leaves 111072, and four fifths of that is 88857, within
    // the limits. 200000 leaves 180000, scales to 144000 and is cut to 100000; 24000 leaves 4000,
    // scales to 3200 and is raised to 4000.
    return std::clamp<std::uint64_t>(scaled, 4000, 100000);
  }
  return kDefaultNearAiThreshold;
}

// Takes the job by value so that it lives in this coroutine's frame, since run_job and its helpers
// hold only references to it. No exception from run_job passes the catch.
awaitable<void> SummaryService::process_transcript_background(NoteJob job) {
  // Declared outside the try block so that it outlives the catch. Its destructor also runs when
  // the suspended coroutine is destroyed, a case in which no catch block is entered.
  RunGuard guard(job.pool, job.meeting_id, job.start_time, job.token);
  try {
    co_await run_job(job, guard);
  } catch (...) {
    // The row and the registry are settled by the guard; the exception's
    // text is not logged, as it could quote content.
    log::error(kJobTarget, "Notes job for meeting_id {} stopped unexpectedly", job.meeting_id);
  }
  confidential::wipe_string(job.transcript);
  confidential::wipe_string(job.custom_prompt);
}

}  // namespace app_lib::summary::service
