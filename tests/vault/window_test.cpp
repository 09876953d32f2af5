// The main window across a lock restart, on the headless back end: the
// saved frame's file form, saving it, restoring it at the next launch, and
// showing the restored window once the page has painted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "confidential/lock_restart_window.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "support.h"

namespace app_lib::confidential::vault {
namespace {

namespace fs = std::filesystem;
using shell::HeadlessWindowState;
using shell::Monitor;
using vault_test::entries;
using vault_test::read_file;
using vault_test::TempDir;
using vault_test::write_file;

// --- File form ----------------------------------------------------------------------

TEST(WindowFrameTest, WritesCompactlyInFieldOrder) {
  // The bounds are doubles and keep a decimal part when written, so 10 becomes `10.0`. The
  // expected text fixes the number form as well as the key order.
  EXPECT_EQ(window_frame_json(WindowFrame{1700000000, std::array<double, 4>{10, 20.5, 800, 600}, false, false, true}),
            R"({"saved_at":1700000000,"bounds":[10.0,20.5,800.0,600.0],"maximized":false,"minimized":false,"visible":true})");
  // Missing bounds are written as null and the key is kept, so the file has the same five keys
  // each time.
  EXPECT_EQ(window_frame_json(WindowFrame{0, std::nullopt, true, true, false}),
            R"({"saved_at":0,"bounds":null,"maximized":true,"minimized":true,"visible":false})");
}

TEST(WindowFrameTest, ReadsTheObjectOrTheArrayForm) {
  const WindowFrame full{5, std::array<double, 4>{1, 2, 3.5, 4}, false, true, false};
  const WindowFrame no_bounds{5, std::nullopt, true, false, true};
  // Accepted are keys in another order, an unknown key, bounds left out and spaces around the
  // text. The array form has no keys, so its five values must stand in the order in which the
  // object is written.
  const std::vector<std::pair<std::string, WindowFrame>> accepted = {
      {window_frame_json(full), full},
      {R"({"visible":false,"minimized":true,"maximized":false,"bounds":[1,2,3.5,4],"saved_at":5})", full},
      {R"({"saved_at":5,"extra":{"x":[1]},"bounds":[1,2,3.5,4],"maximized":false,"minimized":true,"visible":false})",
       full},
      {R"({"saved_at":5,"maximized":true,"minimized":false,"visible":true})", no_bounds},
      {R"([5,[1,2,3.5,4],false,true,false])", full},
      {R"( [5,null,true,false,true] )", no_bounds},
  };
  for (const auto& [text, frame] : accepted) EXPECT_EQ(parse_window_frame(text), frame) << text;

  // Refused are a repeated key, a missing, negative or fractional time, bounds with three numbers
  // or a text among them, 0 in place of false, arrays of four or six values, a plain string, and
  // text that is cut off or empty.
  for (const char* text : {
           R"({"saved_at":5,"saved_at":6,"bounds":null,"maximized":false,"minimized":false,"visible":true})",
           R"({"bounds":null,"maximized":false,"minimized":false,"visible":true})",
           R"({"saved_at":-1,"bounds":null,"maximized":false,"minimized":false,"visible":true})",
           R"({"saved_at":1.5,"bounds":null,"maximized":false,"minimized":false,"visible":true})",
           R"({"saved_at":5,"bounds":[1,2,3],"maximized":false,"minimized":false,"visible":true})",
           R"({"saved_at":5,"bounds":[1,2,3,"4"],"maximized":false,"minimized":false,"visible":true})",
           R"({"saved_at":5,"bounds":null,"maximized":0,"minimized":false,"visible":true})",
           R"([5,null,true,false])",
           R"([5,null,true,false,true,1])",
           R"("frame")",
           R"({"saved_at":5)",
           "",
       }) {
    EXPECT_FALSE(parse_window_frame(text)) << text;
  }
}

// --- The application's window ----------------------------------------------------------

class WindowTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so `dir` exists before its path is used,
  // and `backend` and `runtime` before `app` takes them.
  WindowTest()
      : backend(std::make_shared<shell::HeadlessBackend>()),
        runtime(runtime::Runtime::multi_thread()),
        app(shell::default_config(), shell::fixed_paths(dir.path(), dir / "config"), backend, runtime.handle()) {}

  void SetUp() override {
    // The flags belong to the whole process. They are cleared before each test as well as after
    // it, since other tests in the same program may have raised them.
    RESTARTED_BY_LOCK.store(false);
    SHOW_AFTER_PAINT.store(false);
  }
  void TearDown() override {
    // Stopped while the application and the back end still exist, because a fallback on the
    // runtime's timer works on both.
    runtime.shutdown();
    RESTARTED_BY_LOCK.store(false);
    SHOW_AFTER_PAINT.store(false);
  }

  const shell::AppHandle& handle() { return app.handle(); }
  fs::path frame_file() const { return dir / "lock-restart-window.json"; }

  // A clock reading `now` (none: the clock fails), and a scheduler that
  // keeps the fallback for the test to run.
  WindowOptions at(std::optional<std::uint64_t> now) {
    WindowOptions options;
    options.now = [now] { return now; };
    // The callback is only stored. No time passes in the test, and the fallback runs just when a
    // test calls it.
    options.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      scheduled_delays.push_back(delay);
      scheduled.push_back(std::move(fn));
    };
    return options;
  }

  // Writes the frame in the program's own file form, so a launch test does not depend on
  // hand-written JSON.
  void save(const WindowFrame& frame) { write_file(frame_file(), window_frame_json(frame)); }
  HeadlessWindowState window() const { return backend->window(); }

  TempDir dir;
  std::shared_ptr<shell::HeadlessBackend> backend;
  runtime::Runtime runtime;
  shell::Application app;
  std::vector<std::function<void()>> scheduled;
  std::vector<std::chrono::milliseconds> scheduled_delays;
};

TEST_F(WindowTest, RemembersTheFrameInLogicalPixels) {
  HeadlessWindowState state;
  state.visible = true;
  // With a factor of 2, the position 200, -100 becomes 100, -50 and the inner size 1920 x 1280
  // becomes 960 x 640. The outer size would give 970 x 665, so the expected text also shows which
  // of the two is saved.
  state.scale_factor = 2.0;
  state.position = {200, -100};
  state.outer_size = {1940, 1330};
  state.inner_size = {1920, 1280};
  backend->set_window(state);
  // An older file is in the way, to show that it is replaced as a whole and not kept or added to.
  write_file(frame_file(), "an earlier frame");

  remember_window_for_restart(handle(), at(1000));
  EXPECT_EQ(read_file(frame_file()),
            R"({"saved_at":1000,"bounds":[100.0,-50.0,960.0,640.0],"maximized":false,"minimized":false,"visible":true})");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"lock-restart-window.json"});  // no temporary file left
}

TEST_F(WindowTest, RemembersNoBoundsForAWindowThatIsNotPlainOrCannotBeRead) {
  struct Case {
    std::string name;
    std::function<void(HeadlessWindowState&)> adjust;
    std::optional<std::uint64_t> now;
    std::string expected;
  };
  // A maximized, minimized or full-screen window does not have its ordinary size, so no bounds are
  // saved for it. A factor of zero cannot be divided by. A hidden window keeps its bounds, and a
  // clock that fails is written as time 0.
  const std::vector<Case> cases = {
      {"maximized", [](HeadlessWindowState& s) { s.maximized = true; }, 7,
       R"({"saved_at":7,"bounds":null,"maximized":true,"minimized":false,"visible":true})"},
      {"minimized", [](HeadlessWindowState& s) { s.minimized = true; }, 7,
       R"({"saved_at":7,"bounds":null,"maximized":false,"minimized":true,"visible":true})"},
      {"full screen", [](HeadlessWindowState& s) { s.fullscreen = true; }, 7,
       R"({"saved_at":7,"bounds":null,"maximized":false,"minimized":false,"visible":true})"},
      {"scale factor zero", [](HeadlessWindowState& s) { s.scale_factor = 0.0; }, 7,
       R"({"saved_at":7,"bounds":null,"maximized":false,"minimized":false,"visible":true})"},
      {"hidden, clock failed", [](HeadlessWindowState& s) { s.visible = false; }, std::nullopt,
       R"({"saved_at":0,"bounds":[0.0,0.0,960.0,640.0],"maximized":false,"minimized":false,"visible":false})"},
  };
  for (const auto& c : cases) {
    HeadlessWindowState state;
    // A default state is hidden, so it is made visible first; the adjustment of the last case
    // hides it again.
    state.visible = true;
    c.adjust(state);
    backend->set_window(state);
    remember_window_for_restart(handle(), at(c.now));
    EXPECT_EQ(read_file(frame_file()), c.expected) << c.name;
  }

  // Every window question failing: no bounds, counted visible.
  backend->set_window(HeadlessWindowState{});
  // The window was just set to its hidden default, so `visible` being true in the file can only
  // come from the value used when the question fails.
  backend->fail_window_operations("window gone");
  remember_window_for_restart(handle(), at(9));
  EXPECT_EQ(read_file(frame_file()),
            R"({"saved_at":9,"bounds":null,"maximized":false,"minimized":false,"visible":true})");
}

TEST_F(WindowTest, RemembersNothingWithoutTheWindow) {
  HeadlessWindowState state;
  // Without a window there is no frame to describe, so no file is written and the next launch
  // shows the window in the ordinary way.
  state.exists = false;
  backend->set_window(state);
  remember_window_for_restart(handle(), at(1));
  EXPECT_FALSE(fs::exists(frame_file()));
}

TEST_F(WindowTest, LaunchWithoutAFrameShowsTheWindow) {
  show_main_window_on_launch(handle(), at(100));
  EXPECT_TRUE(window().visible);
  EXPECT_FALSE(RESTARTED_BY_LOCK.load());
  // Nothing is scheduled because the window is already visible; the wait for the first paint
  // belongs to restored frames.
  EXPECT_TRUE(scheduled.empty());
}

TEST_F(WindowTest, LaunchAppliesAFreshFrameAndWaitsForThePaint) {
  struct Case {
    std::string name;
    std::uint64_t saved_at;
    std::optional<std::uint64_t> now;
    bool fresh;
  };
  // 1060 - 1000 is 60 seconds and still fresh, 61 is not. For a time in the future a plain
  // unsigned subtraction would wrap round to a huge age, yet such a frame counts as fresh. So does
  // one whose age is unknown because the clock failed.
  const std::vector<Case> cases = {
      {"60 s old", 1000, 1060, true},
      {"61 s old", 1000, 1061, false},
      {"saved in the future", 2000, 1000, true},
      {"clock failed", 1000, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window, the flags and the stored fallbacks are all reset, since each would otherwise
    // carry the last case's result into this one.
    backend->set_window(HeadlessWindowState{});
    RESTARTED_BY_LOCK.store(false);
    SHOW_AFTER_PAINT.store(false);
    scheduled.clear();
    scheduled_delays.clear();
    save(WindowFrame{c.saved_at, std::array<double, 4>{100, 50, 1000, 700}, false, false, true});

    show_main_window_on_launch(handle(), at(c.now));
    // The file goes in every case, stale or fresh, so one saved frame can affect one launch at
    // most.
    EXPECT_FALSE(fs::exists(frame_file()));
    EXPECT_EQ(RESTARTED_BY_LOCK.load(), c.fresh);
    if (c.fresh) {
      // The scale factor here is 1, so the logical bounds appear unchanged as physical pixels.
      EXPECT_EQ(window().position, (shell::PhysicalPosition{100, 50}));
      EXPECT_EQ(window().inner_size, (shell::PhysicalSize{1000, 700}));
      EXPECT_FALSE(window().visible);  // until the page has painted
      EXPECT_TRUE(SHOW_AFTER_PAINT.load());
      EXPECT_EQ(scheduled_delays, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
    } else {
      // A stale frame is not applied in part: the position stays at its default and the window is
      // shown at once.
      EXPECT_EQ(window().position, (shell::PhysicalPosition{0, 0}));
      EXPECT_TRUE(window().visible);
      EXPECT_TRUE(scheduled.empty());
    }
  }
}

TEST_F(WindowTest, LaunchWithAnUnreadableFrameDeletesItAndShowsTheWindow) {
  // A broken file must not keep the window hidden or be read again at each launch, so it is
  // deleted and the launch goes on as if there were none.
  write_file(frame_file(), "{not json");
  show_main_window_on_launch(handle(), at(100));
  EXPECT_FALSE(fs::exists(frame_file()));
  EXPECT_TRUE(window().visible);
  EXPECT_FALSE(RESTARTED_BY_LOCK.load());
}

TEST_F(WindowTest, LaunchPlacesTheWindowOnlyWhereItsTopReachesAMonitor) {
  struct Case {
    std::string name;
    std::array<double, 4> bounds;
    std::vector<Monitor> monitors;
    bool placed;
  };
  const Monitor home{"A", {0, 0}, {1920, 1080}, 1.0};
  const Monitor retina{"B", {3840, 0}, {3840, 2160}, 2.0};  // logical 1920..3840 x 0..1080
  // The first two cases fit a strip 40 px high at the top of the window. From -39 it ends at 1 and
  // reaches the monitor; from -40 it ends at 0 and only touches the edge. Likewise, a monitor 1920
  // wide ends before x = 1920.
  const std::vector<Case> cases = {
      {"top 39 px above the monitor", {10, -39, 1000, 700}, {home}, true},
      {"top 40 px above the monitor", {10, -40, 1000, 700}, {home}, false},
      {"right of the monitor", {1920, 10, 1000, 700}, {home}, false},
      {"on the second, scaled monitor", {2000, 10, 1000, 700}, {home, retina}, true},
      {"monitor disconnected since", {5000, 10, 1000, 700}, {home}, false},
      {"no monitors", {10, 10, 1000, 700}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->set_window(HeadlessWindowState{});
    // The second monitor starts at 3840 in physical pixels but at 1920 in logical ones. A window
    // at x = 2000 is found on it only if the monitor is divided by its own factor first.
    backend->set_monitors(c.monitors);
    save(WindowFrame{100, c.bounds, false, false, true});
    show_main_window_on_launch(handle(), at(100));
    if (c.placed) {
      EXPECT_EQ(window().position, (shell::PhysicalPosition{static_cast<std::int32_t>(c.bounds[0]),
                                                            static_cast<std::int32_t>(c.bounds[1])}));
      EXPECT_EQ(window().inner_size, (shell::PhysicalSize{1000, 700}));
    } else {
      // Position and size are dropped together: a window that cannot be placed keeps its default
      // size too, and not the saved 1000 x 700.
      EXPECT_EQ(window().position, (shell::PhysicalPosition{0, 0}));
      EXPECT_EQ(window().inner_size, (shell::PhysicalSize{960, 640}));
    }
    // The flag says that the launch follows a lock, which holds whether or not the bounds could be
    // used.
    EXPECT_TRUE(RESTARTED_BY_LOCK.load());
  }
}

TEST_F(WindowTest, LaunchRestoresTheWindowStateEvenOffEveryMonitor) {
  struct Case {
    std::string name;
    bool maximized, minimized, visible;
    // What the launch does at once: whether the window is visible straight away, whether it is
    // minimized, and whether it waits for the page to paint.
    bool shown_now, minimized_after, waits_for_paint;
  };
  // A maximized window waits for the paint like a plain one. A minimized window shows no page, so
  // it is made visible and minimized without waiting. A hidden one stays hidden, and nothing is
  // scheduled that could show it later.
  const std::vector<Case> cases = {
      {"maximized", true, false, true, false, false, true},
      {"minimized", false, true, true, true, true, false},
      {"hidden", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->set_window(HeadlessWindowState{});
    SHOW_AFTER_PAINT.store(false);
    scheduled.clear();
    // The corner at 9000, 9000 lies off the monitors, so the position is refused while the three
    // state values still apply.
    save(WindowFrame{100, std::array<double, 4>{9000, 9000, 1000, 700}, c.maximized, c.minimized, c.visible});
    show_main_window_on_launch(handle(), at(100));
    EXPECT_EQ(window().position, (shell::PhysicalPosition{0, 0}));
    EXPECT_EQ(window().maximized, c.maximized);
    EXPECT_EQ(window().visible, c.shown_now);
    EXPECT_EQ(window().minimized, c.minimized_after);
    EXPECT_EQ(SHOW_AFTER_PAINT.load(), c.waits_for_paint);
    EXPECT_EQ(scheduled.size(), c.waits_for_paint ? 1u : 0u);
  }
}

TEST_F(WindowTest, ThePaintOrTheFallbackShowsTheWindowOnce) {
  // No bounds are needed for this: a visible frame without them still waits for the paint.
  save(WindowFrame{100, std::nullopt, false, false, true});
  show_main_window_on_launch(handle(), at(100));
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_FALSE(window().visible);

  show_if_pending(handle());  // the page painted
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(window().focused);

  // Hidden again, the second report and the fallback find nothing to do.
  HeadlessWindowState hidden;
  // A fresh hidden window makes a second showing visible to the test. If either call below still
  // found the request pending, the window would come back.
  backend->set_window(hidden);
  show_if_pending(handle());
  // Runs the stored fallback by hand, as if its second had passed after the paint was already
  // reported.
  scheduled.front()();
  EXPECT_FALSE(window().visible);
}

TEST_F(WindowTest, AWindowAlreadyShownIsLeftAsItIs) {
  // The request is raised directly, without a launch, to get a window that is pending and visible
  // at the same time. It is then cleared without taking the focus from whatever the user is
  // working in.
  SHOW_AFTER_PAINT.store(true);
  HeadlessWindowState shown;
  shown.visible = true;
  backend->set_window(shown);
  show_if_pending(handle());
  EXPECT_FALSE(window().focused);
  EXPECT_FALSE(SHOW_AFTER_PAINT.load());
}

TEST_F(WindowTest, WithoutAPaintTheRuntimeFallbackShowsTheWindow) {
  save(WindowFrame{100, std::nullopt, false, false, true});
  // Built without a scheduler, unlike the options from at(), so the fallback runs on the
  // application's real runtime.
  WindowOptions options;
  options.now = [] { return std::optional<std::uint64_t>(100); };
  // Shortens the usual wait of one second, so the test is over quickly.
  options.paint_fallback = std::chrono::milliseconds(1);
  show_main_window_on_launch(handle(), options);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The fallback runs on another thread, so the test asks again and again. After 60 seconds the
  // loop ends and the checks below report the failure.
  while (!window().visible && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(window().focused);
  EXPECT_FALSE(SHOW_AFTER_PAINT.load());
}

}  // namespace
}  // namespace app_lib::confidential::vault
