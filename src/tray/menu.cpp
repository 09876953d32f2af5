/*
 * Turns the recording state, model readiness and update condition into what the tray shows: menu
 * entries, tooltip and session clock. Nothing is stored here; the menu is built whole on each
 * call, so a change in any input needs a new call to become visible. Clickable entries carry an
 * id, while status lines have an empty id and are disabled.
 */
#include "tray/menu.h"

#include <cmath>
#include <format>

namespace app_lib::tray {

using shell::MenuItem;

std::string_view state_name(RecordingState state) noexcept {
  switch (state) {
    case RecordingState::Stopped: return "Stopped";
    case RecordingState::Starting: return "Starting";
    case RecordingState::Recording: return "Recording";
    case RecordingState::Pausing: return "Pausing";
    case RecordingState::Paused: return "Paused";
    case RecordingState::Resuming: return "Resuming";
    case RecordingState::Stopping: return "Stopping";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new state is added without a name.
  return "Stopped";
}

// Pausing and Stopping count as live along with Recording; the remaining states get the plain
// tooltip.
bool is_live(RecordingState state) noexcept {
  return state == RecordingState::Recording || state == RecordingState::Pausing || state == RecordingState::Stopping;
}

std::string_view tooltip_for(RecordingState state) noexcept { return is_live(state) ? kLiveTooltip : kTooltip; }

// The order of the tests matters: a running install hides everything else, and the version must be
// known to exist before the last two labels dereference it. The three clickable forms share one
// id, so only their labels differ.
MenuItem update_menu_item(const UpdateCondition& update) {
  if (update.installing) return MenuItem::item("", "Installing Update\u2026", false);
  if (!update.version) return MenuItem::item("check_updates", "Check for Updates\u2026");
  if (update.install_on_quit) return MenuItem::item("check_updates", std::format("Fennelstow {} installs on quit", *update.version));
  return MenuItem::item("check_updates", std::format("Install Update ({})\u2026", *update.version));
}

TrayMenu build_menu(RecordingState state, bool ready, const UpdateCondition& update) {
  TrayMenu menu;
  const auto end = [] { return MenuItem::item("stop_recording", "\u23F9 End Session"); };
  const auto disabled = [](std::string text) { return MenuItem::item("", std::move(text), false); };
  // Until the model is ready, the recording state is ignored and no session entry is offered.
  if (!ready) {
    menu.push_back(disabled("\u23F3 Downloading transcription model..."));
  } else {
    switch (state) {
      case RecordingState::Stopped:
        menu.push_back(MenuItem::item("toggle_recording", "Start Session"));
        break;
      // Starting and Stopping show a status line alone, while the other two transitional states,
      // Pausing and Resuming, also keep the entry that ends the session.
      case RecordingState::Starting:
        menu.push_back(disabled("\U0001F504 Starting..."));
        break;
      case RecordingState::Recording:
        menu.push_back(MenuItem::item("pause_recording", "\u23F8 Pause Session"));
        menu.push_back(end());
        break;
      case RecordingState::Pausing:
        menu.push_back(disabled("\u23F8 Pausing..."));
        menu.push_back(end());
        break;
      case RecordingState::Paused:
        menu.push_back(MenuItem::item("resume_recording", "\u25B6 Resume Session"));
        menu.push_back(end());
        break;
      case RecordingState::Resuming:
        menu.push_back(disabled("\u25B6 Resuming..."));
        menu.push_back(end());
        break;
      case RecordingState::Stopping:
        menu.push_back(disabled("\u23F9 Stopping..."));
        break;
    }
  }
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("open_window", "Open Main Window"));
  menu.push_back(MenuItem::item("settings", "Settings"));
  menu.push_back(update_menu_item(update));
  // Depends only on a known version, so the entry also stays in the menu while the update is
  // installing.
  if (update.version) {
    menu.push_back(MenuItem::item("whats_new", std::format("What\u2019s New in Fennelstow {}\u2026", *update.version)));
  }
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("quit", "Quit"));
  return menu;
}

// Formats elapsed time as MM:SS below an hour and H:MM:SS from there on. Fractions are cut off,
// not rounded: 59.9 gives "00:59" and 3725.9 gives "1:02:05". Negative, non-finite or too large
// values show as "00:00".
std::string format_session_clock(double seconds) {
  // Clamped while still a double: converting a value an integer cannot hold
  // is undefined.
  if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxClockSeconds) seconds = 0.0;
  const auto s = static_cast<std::uint64_t>(seconds);
  const std::uint64_t h = s / 3600;
  const std::uint64_t m = (s % 3600) / 60;
  const std::uint64_t r = s % 60;
  // Hours are not padded, so 3600 seconds gives "1:00:00".
  if (s >= 3600) return std::format("{}:{:02}:{:02}", h, m, r);
  return std::format("{:02}:{:02}", m, r);
}

}  // namespace app_lib::tray
