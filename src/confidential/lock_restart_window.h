#pragma once
// The main window across a lock restart: the lock saves the window's frame
// to "lock-restart-window.json" in the data folder just before the restart;
// the next start restores it when it is at most 60 s old and keeps a
// visible window hidden until the front end reports its first paint
// (confidential_window_painted) or a 1 s fallback fires, so the lock screen
// appears already drawn, in the old place. Nothing here fails or blocks the
// start: every failed window request, file operation or clock read falls
// back to simply showing the window.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::confidential::vault {

inline constexpr std::string_view kWindowFrameFile = "lock-restart-window.json";
inline constexpr std::string_view kMainWindow = "main";
// A frame this many seconds old is still applied; one second more is stale.
inline constexpr std::uint64_t kFrameFreshSeconds = 60;
// The window's top this many logical pixels must reach into a monitor.
inline constexpr double kTitleReach = 40.0;
// Our own small file; anything larger is not a frame.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;

// Set once at launch when a fresh frame was found; never reset.
extern std::atomic<bool> RESTARTED_BY_LOCK;
// Set at launch when the restored window waits for its first paint; taken
// back by show_if_pending.
extern std::atomic<bool> SHOW_AFTER_PAINT;

struct WindowFrame {
  std::uint64_t saved_at = 0;  // seconds since the Unix epoch, 0 when the clock failed
  // x, y of the outer top-left corner; width, height of the content area;
  // logical pixels.
  std::optional<std::array<double, 4>> bounds;
  bool maximized = false;
  bool minimized = false;
  bool visible = true;

  bool operator==(const WindowFrame&) const = default;
};

// Compact: {"saved_at":…,"bounds":[x,y,w,h]|null,"maximized":…,"minimized":…,"visible":…}
std::string window_frame_json(const WindowFrame& frame);
// The object form (members in any order, unknown ones ignored, a repeated
// one refused, a missing `bounds` read as null) or the array of the five
// values in order.
std::expected<WindowFrame, std::string> parse_window_frame(std::string_view text);

// Seconds since the Unix epoch; nullopt when the clock reads before it.
std::optional<std::uint64_t> system_unix_seconds();

struct WindowOptions {
  // Empty: system_unix_seconds.
  std::function<std::optional<std::uint64_t>()> now;
  std::chrono::milliseconds paint_fallback{std::chrono::seconds(1)};
  // Runs `fn` once `delay` has passed. Empty: a task on the application's
  // runtime.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
};

// Writes the frame of window "main" (through a synced temporary file and a
// rename, common::data_file::write). Bounds only for a window that is neither maximized, minimized
// nor full screen, and only when every read succeeds with a usable scale
// factor. Does nothing without the window or the data folder; ignores
// write failures.
void remember_window_for_restart(const shell::AppHandle& app, const WindowOptions& options = {});

// Once, during set-up: restores a fresh saved frame (deleting the file
// first, whatever it holds, and the temporary files of a write a kill cut
// off) or shows the window.
void show_main_window_on_launch(const shell::AppHandle& app, const WindowOptions& options = {});

// Shows and focuses window "main" if it is still waiting for its first
// paint; only the first caller after the launch does anything.
void show_if_pending(const shell::AppHandle& app);

}  // namespace app_lib::confidential::vault
