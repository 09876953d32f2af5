#pragma once
// The tray's menu, tooltip and session clock as pure functions of what they
// show, so that every combination can be checked without a desktop.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu.h"

namespace app_lib::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTooltip = "Fennelstow";
inline constexpr std::string_view kLiveTooltip = "Fennelstow \u2014 session live";

// The tray's own view of the session. Only Stopped, Recording and Paused
// are read from the recording session; the others are shown by the tray's
// own actions until the next refresh.
enum class RecordingState : std::uint8_t { Stopped, Starting, Recording, Pausing, Paused, Resuming, Stopping };

inline constexpr RecordingState kAllStates[] = {
    RecordingState::Stopped, RecordingState::Starting, RecordingState::Recording, RecordingState::Pausing,
    RecordingState::Paused,  RecordingState::Resuming, RecordingState::Stopping};

std::string_view state_name(RecordingState state) noexcept;
// The indicator is on while capture is running or winding down.
bool is_live(RecordingState state) noexcept;
std::string_view tooltip_for(RecordingState state) noexcept;

// What the updater knows, as the menu needs it.
struct UpdateCondition {
  std::optional<std::string> version;  // an update is known (its version text)
  bool installing = false;             // an install is running
  bool install_on_quit = false;        // the known update installs when the application quits
  bool operator==(const UpdateCondition&) const = default;
};

// Items and separators only; an item without an id is disabled.
using TrayMenu = std::vector<shell::MenuItem>;

shell::MenuItem update_menu_item(const UpdateCondition& update);
TrayMenu build_menu(RecordingState state, bool ready, const UpdateCondition& update);

// Readings above this are not a session's length; they show as no time at
// all rather than reaching an integer conversion that cannot hold them.
inline constexpr double kMaxClockSeconds = 9007199254740992.0;  // 2^53

// "mm:ss" below an hour, "h:mm:ss" from an hour on. Negative, non-finite
// and out-of-range readings show "00:00".
std::string format_session_clock(double seconds);

}  // namespace app_lib::tray
