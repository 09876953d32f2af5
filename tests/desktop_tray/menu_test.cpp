// The tray menu, tooltip and clock text as pure functions of what they show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tray/menu.h"

namespace app_lib::tray {
namespace {

using shell::MenuItem;

// (id, text, enabled) or a separator, as one line each for readable failures.
std::vector<std::string> lines(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    if (item.kind == MenuItem::Kind::separator) {
      out.push_back("---");
    } else {
      // Only separators and plain items are expected, so another kind of entry fails here.
      EXPECT_EQ(item.kind, MenuItem::Kind::item);
      // An item is enabled exactly when it has an id, which lets the line below derive
      // "(disabled)" from the empty id alone.
      EXPECT_EQ(item.enabled, !item.id.empty()) << item.label;
      out.push_back((item.id.empty() ? std::string("(disabled)") : item.id) + " | " + item.label);
    }
  }
  return out;
}

// Shared by the four states in which a session can be ended. The space after the last escape
// matters: a hex escape takes in every hex digit that follows, so an E placed directly after it
// would become part of the byte.
const char* const kEnd = "stop_recording | \xE2\x8F\xB9 End Session";

// The session items of each state when ready, byte for byte.
std::vector<std::string> session_lines(RecordingState state) {
  switch (state) {
    case RecordingState::Stopped: return {"toggle_recording | Start Session"};
    case RecordingState::Starting: return {"(disabled) | \xF0\x9F\x94\x84 Starting..."};
    case RecordingState::Recording: return {"pause_recording | \xE2\x8F\xB8 Pause Session", kEnd};
    case RecordingState::Pausing: return {"(disabled) | \xE2\x8F\xB8 Pausing...", kEnd};
    case RecordingState::Paused: return {"resume_recording | \xE2\x96\xB6 Resume Session", kEnd};
    case RecordingState::Resuming: return {"(disabled) | \xE2\x96\xB6 Resuming...", kEnd};
    case RecordingState::Stopping: return {"(disabled) | \xE2\x8F\xB9 Stopping..."};
  }
  // Reached only for a value outside the listed states; the empty list then makes the menu
  // comparison fail.
  return {};
}

struct UpdateCase {
  const char* name;
  // In the cases below its values are, in order, the known version if there is one, whether an
  // install is running, and whether it happens on quit.
  UpdateCondition update;
  std::vector<std::string> items;  // the update item and What's New
};

const std::vector<UpdateCase>& update_cases() {
  // A running install takes precedence over installing on quit: {"0.2.0", true, true} gives the
  // disabled line. What's New depends on the version alone, so it stays during an install and is
  // missing when no version is known.
  static const std::vector<UpdateCase> cases = {
      {"none", {}, {"check_updates | Check for Updates\xE2\x80\xA6"}},
      {"known", {"0.2.0", false, false},
       {"check_updates | Install Update (0.2.0)\xE2\x80\xA6",
        "whats_new | What\xE2\x80\x99s New in Fennelstow 0.2.0\xE2\x80\xA6"}},
      {"known, installs on quit", {"0.2.0", false, true},
       {"check_updates | Fennelstow 0.2.0 installs on quit",
        "whats_new | What\xE2\x80\x99s New in Fennelstow 0.2.0\xE2\x80\xA6"}},
      {"installing", {"0.2.0", true, true},
       {"(disabled) | Installing Update\xE2\x80\xA6", "whats_new | What\xE2\x80\x99s New in Fennelstow 0.2.0\xE2\x80\xA6"}},
      {"installing, none known", {std::nullopt, true, false}, {"(disabled) | Installing Update\xE2\x80\xA6"}},
      {"a version written as is", {"1.0.0-rc_1", false, false},
       {"check_updates | Install Update (1.0.0-rc_1)\xE2\x80\xA6",
        "whats_new | What\xE2\x80\x99s New in Fennelstow 1.0.0-rc_1\xE2\x80\xA6"}},
  };
  return cases;
}

// Builds every combination: 7 states, ready or not, and 6 update cases make 84 menus.
TEST(TrayMenuTable, EveryStateReadinessAndUpdateCondition) {
  for (RecordingState state : kAllStates) {
    for (bool ready : {true, false}) {
      for (const auto& update : update_cases()) {
        // When the model is not ready, one disabled line replaces the session items in every
        // state, so even Recording then offers no End Session.
        std::vector<std::string> expected =
            ready ? session_lines(state)
                  : std::vector<std::string>{"(disabled) | \xE2\x8F\xB3 Downloading transcription model..."};
        expected.push_back("---");
        expected.push_back("open_window | Open Main Window");
        expected.push_back("settings | Settings");
        expected.insert(expected.end(), update.items.begin(), update.items.end());
        expected.push_back("---");
        expected.push_back("quit | Quit");
        EXPECT_EQ(lines(build_menu(state, ready, update.update)), expected)
            << state_name(state) << ", ready " << ready << ", update " << update.name;
      }
    }
  }
}

TEST(TrayMenuTable, LiveIndicatorAndTooltip) {
  // Pausing and Stopping still count as live, while Starting and Resuming do not yet. The tooltip
  // must follow the same flag.
  const std::vector<std::pair<RecordingState, bool>> table = {
      {RecordingState::Stopped, false}, {RecordingState::Starting, false}, {RecordingState::Recording, true},
      {RecordingState::Pausing, true},  {RecordingState::Paused, false},   {RecordingState::Resuming, false},
      {RecordingState::Stopping, true}};
  for (const auto& [state, live] : table) {
    EXPECT_EQ(is_live(state), live) << state_name(state);
    EXPECT_EQ(tooltip_for(state), live ? "Fennelstow \xE2\x80\x94 session live" : "Fennelstow") << state_name(state);
  }
}

TEST(TrayMenuTable, StateNamesAsLogged) {
  std::vector<std::string> names;
  for (RecordingState state : kAllStates) names.emplace_back(state_name(state));
  // Comparing the whole list also fixes the order and number of the entries in kAllStates.
  EXPECT_EQ(names, (std::vector<std::string>{"Stopped", "Starting", "Recording", "Pausing", "Paused", "Resuming",
                                             "Stopping"}));
}

TEST(SessionClockText, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are dropped, not rounded, so 59.9 gives 00:59. Hours appear from 3600 on and without
  // a leading zero: 3723.5 is 3600 + 2 * 60 + 3, hence 1:02:03. Negative, non-finite and too large
  // readings give 00:00. The largest one accepted is 2 to the power 53, which leaves 2192 seconds
  // after its whole hours, that is 36:32; 1e16 lies above it.
  const std::vector<std::pair<double, std::string>> table = {
      {0.0, "00:00"},
      {0.4, "00:00"},
      {59.9, "00:59"},
      {60.0, "01:00"},
      {3599.0, "59:59"},
      {3599.999, "59:59"},
      {3600.0, "1:00:00"},
      {3723.5, "1:02:03"},
      {36000.0, "10:00:00"},
      {-5.0, "00:00"},
      {-0.0, "00:00"},
      {std::nan(""), "00:00"},
      {-std::nan(""), "00:00"},
      {inf, "00:00"},
      {-inf, "00:00"},
      {1e300, "00:00"},
      {std::numeric_limits<double>::max(), "00:00"},
      {1e16, "00:00"},
      // The largest reading still shown as a time.
      {9007199254740992.0, "2501999792983:36:32"},
      {std::numeric_limits<double>::denorm_min(), "00:00"},
  };
  for (const auto& [seconds, text] : table) EXPECT_EQ(format_session_clock(seconds), text) << seconds;
}

}  // namespace
}  // namespace app_lib::tray
