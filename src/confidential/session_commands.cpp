/*
 * Turns a finished session into a meeting row and answers the front end about transcripts held in
 * memory. The commands reach the store and the neighbouring modules through SessionCommandSources,
 * whose functions can be replaced one by one. Finalising holds FINALIZE_LOCK from the first check
 * to the answer and goes in a strict order: row inserted, session filed under its id, length
 * recorded. Discarding takes a different lock, the one for starting summaries, so the two
 * operations do not exclude each other here.
 */
#include "confidential/session_commands.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <format>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "database/app_state.h"
#include "database/repositories/meeting.h"
#include "database/repositories/unicode_text.h"
#include "audio/recording/statics.h"
#include "runtime/blocking.h"
#include "summary/commands.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"

namespace app_lib::confidential {

// Held across the database awaits in finalize_session, so a second caller looks at the store only
// once the first has finished.
runtime::AsyncMutex FINALIZE_LOCK;

namespace {

namespace log = common::log;
using database::repositories::MeetingsRepository;

// The larger of the two, a NaN operand ignored.
double larger(double a, double b) {
  // std::max alone would return a NaN first operand, since comparisons with NaN are false. Two
  // NaNs still give NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

bool is_recording(const SessionCommandSources& sources) { return sources.is_recording && sources.is_recording(); }

}  // namespace

nlohmann::ordered_json to_json(const FinalizeSessionResponse& response) {
  return nlohmann::ordered_json{{"meeting_id", response.meeting_id}, {"stats", to_json(response.stats)}};
}

// The lambdas consult the live state when they are called, not when the sources are built. The
// store member keeps its default, STORE.
SessionCommandSources default_session_sources() {
  SessionCommandSources sources;
  sources.is_recording = [] { return audio::recording::IS_RECORDING.load(); };
  sources.lock_summary_start = [] { return summary::commands::SUMMARY_START_LOCK.lock(); };
  sources.has_active_generation = [](std::string_view meeting_id) {
    return summary::service::SummaryService::has_active_generation(meeting_id);
  };
  sources.clear_scrub_approval = [](std::string_view meeting_id) {
    summary::commands::clear_scrub_approval(meeting_id);
  };
  sources.make_meeting_id = [] { return new_meeting_id(); };
  sources.now = [] { return common::DateTimeUtc::now(); };
  return sources;
}

std::string new_meeting_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's generator failing is not something to carry on from
    // with a guessable id.
    throw std::runtime_error("the random number generator failed");
  }
  // Sets the version and variant bits of the UUID and keeps the other bits random: 0xa7 in byte 6
  // becomes 0x47, and 0xf3 in byte 8 becomes 0xb3.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id = "meeting-";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, so an id is 44
    // characters long with its prefix.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id += std::format("{:02x}", bytes[i]);
  }
  return id;
}

boost::asio::awaitable<std::expected<FinalizeSessionResponse, std::string>> finalize_session(
    std::shared_ptr<database::AppState> state, std::string meeting_title, SessionCommandSources sources) {
  // Only a reference is held, so the store must outlive the coroutine.
  SessionStore& store = *sources.store;
  runtime::MutexGuard finalizing = co_await FINALIZE_LOCK.lock();

  // A repeated call ends here, and its title is ignored.
  if (auto last = store.last_finalized_session()) {
    co_return FinalizeSessionResponse{std::move(last->first), last->second};
  }
  // An empty session is closed before a title, an id or the database is needed.
  if (store.session_stats().segment_count == 0) {
    const SessionStats stats = store.finalize_active_session("");
    co_return FinalizeSessionResponse{"", stats};
  }

  std::string title(database::repositories::text::trim(meeting_title));
  if (title.empty()) title = kDefaultTitle;
  std::string meeting_id;
  // new_meeting_id throws when no random bytes are available; callers get that as an ordinary
  // error, with the session untouched.
  try {
    meeting_id = sources.make_meeting_id ? sources.make_meeting_id() : new_meeting_id();
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(kCreateRecordFailed) + e.what());
  }
  const common::DateTimeUtc created = sources.now ? sources.now() : common::DateTimeUtc::now();

  // Comes before the store is changed, so a failed insert loses nothing and a retry starts over
  // with a new id. The captured references stay valid because the coroutine frame lives through
  // the await.
  auto inserted = co_await state->db_manager.pool()->run(
      [&](database::Connection& db) { return MeetingsRepository::create_meeting(db, meeting_id, title, created); });
  if (!inserted) co_return std::unexpected(std::string(kCreateRecordFailed) + inserted.error());

  const SessionStats stats = store.finalize_active_session(meeting_id);
  // With 12.5 s elapsed and audio ending at 14.0 s the length is 14.0; a missing elapsed time
  // counts as 0.
  const double length = larger(store.take_session_elapsed().value_or(0.0), stats.last_audio_end_time);

  auto recorded = co_await state->db_manager.pool()->run(
      [&](database::Connection& db) { return MeetingsRepository::set_duration(db, meeting_id, length); });
  // Only a warning: the row exists and the transcript is already filed, so the caller still needs
  // the id.
  if (!recorded) log::warn(kCommandsTarget, "Could not record session length for {}: {}", meeting_id, recorded.error());

  // Logs the id and figures, not the title or text. It must precede the return, which moves
  // meeting_id away.
  log::info(kCommandsTarget, "Confidential session finalised as {} ({} segments, {} words, {:.1f}s)", meeting_id,
            stats.segment_count, stats.word_count, length);
  co_return FinalizeSessionResponse{std::move(meeting_id), stats};
}

boost::asio::awaitable<std::expected<bool, std::string>> confidential_discard_transcript(
    std::string meeting_id, SessionCommandSources sources) {
  // An empty member is filled in rather than skipped, so the lock is taken in every case.
  if (!sources.lock_summary_start) sources.lock_summary_start = default_session_sources().lock_summary_start;
  // Held until the return, so no run that starts under this lock can slip in between the check and
  // the discard.
  runtime::MutexGuard starting = co_await sources.lock_summary_start();
  if (sources.has_active_generation && sources.has_active_generation(meeting_id)) {
    co_return std::unexpected(std::string(kNotesStillGenerating));
  }
  if (sources.clear_scrub_approval) sources.clear_scrub_approval(meeting_id);
  // False when nothing was held; the scrub approval has been cleared by then either way.
  const bool removed = sources.store->discard_transcript(meeting_id);
  if (removed) log::info(kCommandsTarget, "Discarded in-memory transcript for {}", meeting_id);
  co_return removed;
}

boost::asio::awaitable<std::expected<std::optional<TranscriptSummary>, std::string>> confidential_transcript_summary(
    std::string meeting_id, SessionCommandSources sources) {
  // Counting runs the redaction rules over the whole transcript: off the
  // event loop.
  SessionStore* store = sources.store;
  // The closure owns its id and copies the store pointer, so it does not depend on this frame's
  // parameters.
  co_return co_await runtime::spawn_blocking(
      [store, id = std::move(meeting_id)] { return store->transcript_summary(id); });
}

bool confidential_has_transcript(std::string_view meeting_id, const SessionCommandSources& sources) {
  return sources.store->has_transcript(meeting_id);
}

boost::asio::awaitable<std::expected<FinalizeSessionResponse, std::string>> confidential_finalize_session(
    std::shared_ptr<database::AppState> state, std::string meeting_title, SessionCommandSources sources) {
  // The recording check belongs to the front-end command alone; finalize_session itself does not
  // make it, so other callers can finalise whatever the flag says.
  if (is_recording(sources)) co_return std::unexpected(std::string(kEndSessionFirst));
  co_return co_await finalize_session(std::move(state), std::move(meeting_title), std::move(sources));
}

SessionStats confidential_get_session_stats(const SessionCommandSources& sources) {
  return sources.store->session_stats();
}

}  // namespace app_lib::confidential
