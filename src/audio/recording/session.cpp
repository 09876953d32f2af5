/*
 * Acts on the running session through the manager in the RECORDING_MANAGER slot, whose mutex
 * guards each access to it. Pausing and resuming share one routine that changes the manager,
 * announces the change and refreshes the tray. The readers combine the atomic recording flags with
 * what the manager's state reports, and give a defined answer when the slot is empty. Titles are
 * trimmed and cut by Unicode scalar before they reach the manager.
 */
#include "audio/recording/session.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <vector>
#include <mutex>

#include "audio/recording/hooks.h"
#include "audio/recording/statics.h"
#include "common/log.h"

namespace app_lib::audio::recording {

namespace log = common::log;

namespace {

using StateResult = std::expected<void, std::string>;

boost::asio::awaitable<StateResult> change_pause(shell::AppHandle app, bool pause) {
  if (pause) {
    log::info(kCommandsTarget, "Pausing recording");
  } else {
    log::info(kCommandsTarget, "Resuming recording");
  }
  if (!IS_RECORDING.load()) co_return StateResult(std::unexpect, "No recording is currently active");
  // Nothing below awaits, so the coroutine cannot be suspended while it holds this mutex and the
  // lock is released on the thread that took it.
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.manager) co_return StateResult(std::unexpect, "No recording manager found");
  auto changed = pause ? RECORDING_MANAGER.manager->pause_recording() : RECORDING_MANAGER.manager->resume_recording();
  if (!changed) co_return StateResult(std::unexpect, std::move(changed.error()));
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = pause ? "Recording paused" : "Recording resumed";
  // The manager has already changed by now, so an error from here does not mean that the pause or
  // resume was undone.
  if (!emit_event(app, pause ? "recording-paused" : "recording-resumed", payload)) {
    co_return StateResult(std::unexpect, std::string("the event could not be sent"));
  }
  refresh_tray(app);
  if (pause) {
    log::info(kCommandsTarget, "Recording paused successfully");
  } else {
    log::info(kCommandsTarget, "Recording resumed successfully");
  }
  co_return StateResult();
}

// JSON has no infinity or NaN, so such a reading becomes null, the same as a missing one.
nlohmann::ordered_json seconds(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace

boost::asio::awaitable<StateResult> pause_recording(shell::AppHandle app) { return change_pause(std::move(app), true); }

boost::asio::awaitable<StateResult> resume_recording(shell::AppHandle app) {
  return change_pause(std::move(app), false);
}

bool is_recording_paused() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  return RECORDING_MANAGER.manager && RECORDING_MANAGER.manager->state()->is_paused();
}

nlohmann::ordered_json get_recording_state() {
  // Read before the lock and from a different source than the fields below, so the two can differ
  // briefly. During a start, for example, the manager is in its slot before IS_RECORDING turns
  // true.
  const bool recording = IS_RECORDING.load();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["is_recording"] = recording;
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.manager) {
    out["is_paused"] = false;
    out["is_active"] = false;
    out["recording_duration"] = nullptr;
    out["active_duration"] = nullptr;
    // With no manager this total is the number 0.0, while the other durations are null.
    out["total_pause_duration"] = 0.0;
    out["current_pause_duration"] = nullptr;
    out["microphone"] = nullptr;
    return out;
  }
  const auto& state = *RECORDING_MANAGER.manager->state();
  out["is_paused"] = state.is_paused();
  out["is_active"] = state.is_recording() && !state.is_paused();
  out["recording_duration"] = seconds(state.get_recording_duration());
  out["active_duration"] = seconds(state.get_active_recording_duration());
  const double total = state.get_total_pause_duration();
  out["total_pause_duration"] = std::isfinite(total) ? nlohmann::ordered_json(total) : nlohmann::ordered_json();
  out["current_pause_duration"] = seconds(state.get_current_pause_duration());
  auto microphone = state.get_microphone_device();
  out["microphone"] = microphone ? nlohmann::ordered_json(microphone->name) : nlohmann::ordered_json();
  return out;
}

// Compares pointers, not contents: a task still holding the state of an earlier session gets false
// even when a new session is running. A null state is never live.
bool session_live(const std::shared_ptr<recording_state::RecordingState>& state) {
  if (!IS_RECORDING.load() || IS_RECORDING_STOPPING.load()) return false;
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  return RECORDING_MANAGER.manager && state && RECORDING_MANAGER.manager->state() == state;
}

SessionClock session_clock_seconds() {
  if (!IS_RECORDING.load()) return NoSession{};
  // A busy slot gives NoReading instead of a wait, so a caller must not take NoReading for the end
  // of the session.
  std::unique_lock lock(RECORDING_MANAGER.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return NoReading{};
  if (!RECORDING_MANAGER.manager) {
    // While a stop is under way the manager may already have left the slot though IS_RECORDING is
    // still true; that counts as no reading, not as no session.
    if (IS_RECORDING_STOPPING.load()) return NoReading{};
    return NoSession{};
  }
  auto active = RECORDING_MANAGER.manager->state()->get_active_recording_duration();
  if (!active) return NoReading{};
  return *active;
}

// Records the byte range of each scalar, moves both ends inward past white space, then cuts by
// count, so a multi-byte character is never split. For two spaces, "ab c" and two more spaces with
// a limit of 2, first is 2, last is 6 and end is 4, which gives "ab". The limit must be at least
// 1, because the last kept scalar is read at end - 1.
std::string trim_and_cut_title(std::string_view text, std::size_t max_chars) {
  struct Scalar {
    std::size_t begin;
    std::size_t end;
    bool space;
  };
  std::vector<Scalar> scalars;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence it read, so the loop has no step of its own. It sets c
    // negative for ill-formed bytes, which then count as one entry that is not white space.
    U8_NEXT(bytes, i, length, c);
    scalars.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(i), c >= 0 && u_isUWhiteSpace(c)});
  }
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && scalars[first].space) ++first;
  while (last > first && scalars[last - 1].space) --last;
  if (first == last) return {};
  const std::size_t end = std::min(last, first + max_chars);
  return std::string(text.substr(scalars[first].begin, scalars[end - 1].end - scalars[first].begin));
}

std::expected<void, std::string> set_recording_meeting_name(std::string_view name) {
  // Trimmed before the check, so a name made only of white space is refused as empty.
  std::string title = trim_and_cut_title(name, kMaxTitleChars);
  if (title.empty()) return std::unexpected(std::string("Session title cannot be empty"));
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.manager) return std::unexpected(std::string("No session is in progress"));
  RECORDING_MANAGER.manager->set_meeting_name(std::move(title));
  return {};
}

std::optional<std::string> get_recording_meeting_name() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.manager) return std::nullopt;
  return RECORDING_MANAGER.manager->meeting_name();
}

}  // namespace app_lib::audio::recording
