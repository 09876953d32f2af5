/*
 * Tracks the note generations now running so that other code can list, query and cancel them, and
 * turns transcript language detection into an optional. A run enters the map through
 * register_cancellation_token and leaves through cleanup_cancellation_token, through a newer
 * registration of the same meeting, or through cancel_session, which ignores start times. Calls
 * that take a start time act only when it equals the stored one, so a late call from a replaced
 * run cannot touch its successor.
 */
#include "summary/service.h"

#include <map>
#include <mutex>

#include "common/log.h"
#include "summary/language_detection.h"
#include "summary/scrub_approval.h"

namespace app_lib::summary::service {

namespace {

namespace log = common::log;

struct RegisteredCancellation {
  std::string provider;
  runtime::CancellationToken token;
  common::DateTimeUtc start_time;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, RegisteredCancellation, std::less<>> runs;
};

Registry& registry() {
  static Registry CANCELLATION_REGISTRY;
  return CANCELLATION_REGISTRY;
}

}  // namespace

runtime::CancellationToken SummaryService::register_cancellation_token(std::string_view meeting_id,
                                                                       common::DateTimeUtc start_time,
                                                                       std::string_view provider) {
  runtime::CancellationToken token;
  std::optional<runtime::CancellationToken> replaced;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // try_emplace leaves an existing entry untouched, so on a second start the old token can still
    // be taken out before the entry is overwritten as a whole.
    auto [it, inserted] = r.runs.try_emplace(std::string(meeting_id), std::string(provider), token, start_time);
    if (!inserted) {
      replaced = std::move(it->second.token);
      it->second = RegisteredCancellation{std::string(provider), token, start_time};
    }
  }
  if (replaced) replaced->cancel();
  log::info(kServiceTarget, "Registered cancellation token for meeting: {}", meeting_id);
  return token;
}

void SummaryService::cleanup_cancellation_token(std::string_view meeting_id, common::DateTimeUtc start_time) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.runs.find(meeting_id);
    // If a run started at 10 was replaced by one started at 20, the first run's late cleanup
    // compares 20 with 10 and leaves the newer entry alone.
    if (it == r.runs.end() || it->second.start_time != start_time) return;
    r.runs.erase(it);
  }
  log::info(kServiceTarget, "Cleaned up cancellation token for meeting: {}", meeting_id);
}

bool SummaryService::cancel_summary(std::string_view meeting_id, common::DateTimeUtc start_time, bool* fired) {
  std::optional<runtime::CancellationToken> token;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.runs.find(meeting_id);
    if (it != r.runs.end() && it->second.start_time == start_time) token = it->second.token;
  }
  if (!token) {
    log::warn(kServiceTarget, "No active summary generation found for meeting: {}", meeting_id);
    return false;
  }
  log::info(kServiceTarget, "Cancelling summary generation for meeting: {}", meeting_id);
  // The entry is still there after this, so a repeated call for the same run also returns true;
  // only the value passed to `fired` tells the calls apart.
  const bool first = token->cancel();
  if (fired) *fired = first;
  return true;
}

void SummaryService::cancel_session(std::string_view meeting_id) {
  // Runs even when the meeting has no active run, since an approval can be waiting before any
  // start.
  commands::clear_scrub_approval(meeting_id);
  std::optional<runtime::CancellationToken> token;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.runs.find(meeting_id); it != r.runs.end()) {
      token = std::move(it->second.token);
      // The job's own cleanup later finds no entry and returns without logging.
      r.runs.erase(it);
    }
  }
  if (token) token->cancel();
}

std::optional<std::string> SummaryService::active_run_provider(std::string_view meeting_id,
                                                               common::DateTimeUtc start_time) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.runs.find(meeting_id);
  if (it == r.runs.end() || it->second.start_time != start_time) return std::nullopt;
  return it->second.provider;
}

std::vector<std::string> SummaryService::active_generation_ids() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A snapshot in id order; runs may start or end as soon as the lock is released.
  std::vector<std::string> ids;
  ids.reserve(r.runs.size());
  for (const auto& [id, run] : r.runs) ids.push_back(id);
  return ids;
}

bool SummaryService::has_active_generation(std::string_view meeting_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.runs.find(meeting_id) != r.runs.end();
}

bool SummaryService::has_active_generations() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.runs.empty();
}

std::optional<std::string> SummaryService::detect_summary_language_from_text(std::string_view transcript) {
  // The detector takes a list of texts, so the single transcript is wrapped in an array of one.
  const std::string_view texts[] = {transcript};
  const auto detection = language_detection::detect_summary_language(texts);
  if (detection.language) {
    log::info(kServiceTarget, "Detected transcript summary language for normalization: {}", *detection.language);
    return detection.language;
  }
  log::info(kServiceTarget, "Transcript summary language unknown for normalization: {}",
            language_detection::reason_variant_name(detection.reason));
  return std::nullopt;
}

}  // namespace app_lib::summary::service
