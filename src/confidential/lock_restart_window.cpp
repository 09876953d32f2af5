#include "confidential/lock_restart_window.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/data_file.h"
#include "common/json.h"
#include "common/log.h"
#include "shell/app.h"

namespace app_lib::confidential::vault {

std::atomic<bool> RESTARTED_BY_LOCK{false};
std::atomic<bool> SHOW_AFTER_PAINT{false};

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "app_lib::confidential::lock_restart_window";

bool usable_scale(double scale) { return std::isfinite(scale) && scale > 0.0; }

// The window's outer position and content size in logical pixels, or none
// when any read fails.
std::optional<std::array<double, 4>> logical_bounds(const shell::Window& window) {
  auto scale = window.scale_factor();
  auto position = window.outer_position();
  auto size = window.inner_size();
  if (!scale || !position || !size || !usable_scale(*scale)) return std::nullopt;
  return std::array<double, 4>{position->x / *scale, position->y / *scale, size->width / *scale,
                               size->height / *scale};
}

bool reaches_monitor(const std::array<double, 4>& b, const shell::Monitor& m) {
  if (!usable_scale(m.scale_factor)) return false;
  const double mx = m.position.x / m.scale_factor;
  const double my = m.position.y / m.scale_factor;
  const double mw = m.size.width / m.scale_factor;
  const double mh = m.size.height / m.scale_factor;
  const auto [x, y, w, h] = b;
  return x + w > mx && x < mx + mw && y + kTitleReach > my && y < my + mh;
}

void place(const shell::Window& window, const std::array<double, 4>& bounds) {
  const auto [x, y, w, h] = bounds;
  // A frame whose size is no size at all keeps the configured one.
  if (!(w > 0.0) || !(h > 0.0)) return;
  auto monitors = window.available_monitors();
  if (!monitors) return;
  for (const auto& monitor : *monitors) {
    if (!reaches_monitor(bounds, monitor)) continue;
    (void)window.set_position(shell::LogicalPosition{x, y});
    (void)window.set_size(shell::LogicalSize{w, h});
    return;
  }
}

boost::asio::awaitable<void> run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  fn();
}

void schedule_on(const shell::AppHandle& app, const WindowOptions& options, std::function<void()> fn) {
  if (options.schedule) {
    options.schedule(options.paint_fallback, std::move(fn));
  } else {
    app.runtime().spawn(run_after(options.paint_fallback, std::move(fn)));
  }
}

std::optional<std::uint64_t> now_seconds(const WindowOptions& options) {
  return options.now ? options.now() : system_unix_seconds();
}

}  // namespace

std::optional<std::uint64_t> system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void remember_window_for_restart(const shell::AppHandle& app, const WindowOptions& options) {
  auto window = app.get_window(kMainWindow);
  auto dir = app.app_data_dir();
  if (!window || !dir) return;

  const auto asked = [](const std::expected<bool, std::string>& answer) { return answer && *answer; };
  WindowFrame frame;
  frame.maximized = asked(window->is_maximized());
  frame.minimized = asked(window->is_minimized());
  const bool fullscreen = asked(window->is_fullscreen());
  if (!frame.maximized && !frame.minimized && !fullscreen) frame.bounds = logical_bounds(*window);
  frame.saved_at = now_seconds(options).value_or(0);
  auto visible = window->is_visible();
  frame.visible = !visible || *visible;

  // Synced before and after the rename: the next start reads either no
  // frame or a whole one.
  (void)common::data_file::write(*dir / kWindowFrameFile, window_frame_json(frame));
}

void show_main_window_on_launch(const shell::AppHandle& app, const WindowOptions& options) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  const auto show_plainly = [&window] { (void)window->show(); };

  auto dir = app.app_data_dir();
  if (!dir) return show_plainly();
  const fs::path file = *dir / kWindowFrameFile;
  // Its only writer runs just before a restart, never while this runs.
  common::data_file::remove_temporaries(file);
  // This runs on the main thread during set-up: the read never waits (a
  // named pipe there is refused, not opened for reading).
  auto read = common::data_file::read(file, kMaxFrameBytes);
  // Something other than a file, or one that cannot be read just now, is
  // left as it is (its age rules it out at a later start).
  if (!read && read.error().problem != common::data_file::ReadProblem::too_large) {
    common::log::warn(kTarget, "Ignoring the saved window frame: {}", read.error().text);
    return show_plainly();
  }
  if (read && !*read) return show_plainly();
  // A file that was read is used once, whatever it holds.
  ::unlink(file.c_str());
  if (!read) return show_plainly();
  auto frame = parse_window_frame(**read);
  if (!frame) return show_plainly();

  if (auto now = now_seconds(options)) {
    const std::uint64_t age = *now > frame->saved_at ? *now - frame->saved_at : 0;
    if (age > kFrameFreshSeconds) return show_plainly();
  }
  RESTARTED_BY_LOCK.store(true);

  if (frame->bounds) place(*window, *frame->bounds);
  if (frame->maximized) (void)window->maximize();
  if (frame->minimized) {
    (void)window->show();
    (void)window->minimize();
  } else if (frame->visible) {
    SHOW_AFTER_PAINT.store(true);
    schedule_on(app, options, [app] { show_if_pending(app); });
  }
}

void show_if_pending(const shell::AppHandle& app) {
  if (!SHOW_AFTER_PAINT.exchange(false)) return;
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  if (auto visible = window->is_visible(); visible && *visible) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace app_lib::confidential::vault
