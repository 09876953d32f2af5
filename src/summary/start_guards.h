#pragma once
// Guards of note-run starts: one start (or scrub question) per meeting at a
// time, and start times that strictly increase within the process, since a
// run is named by its meeting id and its start time. SUMMARY_START_LOCK
// lives in summary/commands.h.
#include <expected>
#include <string>
#include <string_view>

#include "common/time_format.h"

namespace app_lib::summary::commands {

inline constexpr std::string_view kStartPending = "summary-start-pending";

// Holds a meeting id in STARTS_IN_FLIGHT until destroyed.
class StartInFlight {
 public:
  static std::expected<StartInFlight, std::string> acquire(std::string_view meeting_id);

  StartInFlight(StartInFlight&& other) noexcept : meeting_id_(std::move(other.meeting_id_)), held_(other.held_) {
    other.held_ = false;
  }
  StartInFlight& operator=(StartInFlight&&) = delete;
  StartInFlight(const StartInFlight&) = delete;
  StartInFlight& operator=(const StartInFlight&) = delete;
  ~StartInFlight();

  const std::string& meeting_id() const { return meeting_id_; }

 private:
  explicit StartInFlight(std::string meeting_id) : meeting_id_(std::move(meeting_id)), held_(true) {}
  std::string meeting_id_;
  bool held_ = false;
};

// max(now, previous + 1 ns), remembered as the previous start.
common::DateTimeUtc next_summary_start(common::DateTimeUtc now);

}  // namespace app_lib::summary::commands
