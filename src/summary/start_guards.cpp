/*
 * Keeps two separately locked pieces of process-wide state: the meeting ids whose start is under
 * way, and the last start time handed out.
 */
#include "summary/start_guards.h"

#include <mutex>
#include <optional>
#include <set>

namespace app_lib::summary::commands {

namespace {

struct StartsInFlight {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

StartsInFlight& starts_in_flight() {
  static StartsInFlight STARTS_IN_FLIGHT;
  return STARTS_IN_FLIGHT;
}

struct LastSummaryStart {
  std::mutex mutex;
  std::optional<common::DateTimeUtc> value;
};

LastSummaryStart& last_summary_start() {
  static LastSummaryStart LAST_SUMMARY_START;
  return LAST_SUMMARY_START;
}

}  // namespace

std::expected<StartInFlight, std::string> StartInFlight::acquire(std::string_view meeting_id) {
  auto& set = starts_in_flight();
  std::lock_guard lock(set.mutex);
  // emplace reports false for an id that is already present, so test and insertion are one step
  // under the lock.
  if (!set.ids.emplace(meeting_id).second) return std::unexpected(std::string(kStartPending));
  return StartInFlight(std::string(meeting_id));
}

StartInFlight::~StartInFlight() {
  // A moved-from guard no longer holds the id, so one acquire leads to one erase.
  if (!held_) return;
  auto& set = starts_in_flight();
  std::lock_guard lock(set.mutex);
  if (auto it = set.ids.find(meeting_id_); it != set.ids.end()) set.ids.erase(it);
}

common::DateTimeUtc next_summary_start(common::DateTimeUtc now) {
  auto& last = last_summary_start();
  std::lock_guard lock(last.mutex);
  common::DateTimeUtc result = now;
  if (last.value && now <= *last.value) {
    result = *last.value;
    // A last start of 5 s and 999,999,999 ns becomes 6 s and 0 ns.
    if (++result.nanos >= 1'000'000'000U) {
      result.nanos = 0;
      ++result.seconds;
    }
  }
  last.value = result;
  return result;
}

}  // namespace app_lib::summary::commands
