#pragma once
// What can be done to a running session: pause and resume it, read its
// state, clock and title, set its title, and tell whether a given session
// is still the live one (by the identity of its RecordingState).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/recording_state.h"
#include "shell/app.h"

namespace app_lib::audio::recording {

inline constexpr std::size_t kMaxTitleChars = 200;

// Errors: "No recording is currently active", "No recording manager found",
// the state's own texts, or the event's sending failure (after the change).
boost::asio::awaitable<std::expected<void, std::string>> pause_recording(shell::AppHandle app);
boost::asio::awaitable<std::expected<void, std::string>> resume_recording(shell::AppHandle app);
bool is_recording_paused();
nlohmann::ordered_json get_recording_state();
bool session_live(const std::shared_ptr<recording_state::RecordingState>& state);

struct NoSession {};
struct NoReading {};
using SessionClock = std::variant<NoSession, NoReading, double>;
// Never waits for the slot.
SessionClock session_clock_seconds();

// Errors: "Session title cannot be empty", "No session is in progress".
std::expected<void, std::string> set_recording_meeting_name(std::string_view name);
std::optional<std::string> get_recording_meeting_name();

// Unicode white space trimmed from both ends, then at most `max_chars`
// scalar values; ill-formed bytes are kept as they are.
std::string trim_and_cut_title(std::string_view text, std::size_t max_chars);

}  // namespace app_lib::audio::recording
