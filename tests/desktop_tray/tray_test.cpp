// The tray in the application on the headless shell, with the recording
// session and readiness replaced by switches: refreshes, intermediate
// states, the menu's actions, the session clock and the close request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/support.h"
#include "common/log_capture.h"
#include "desktop_tray/support.h"
#include "lib.h"
#include "tray/tray.h"

namespace app_lib::tray {
namespace {

using common::log::CaptureSink;
using common::log::Level;
using desktop_tray_test::eventually;
using shell::MenuItem;

// What the fake session and readiness answer; changed by the tests.
struct Switches {
  // The flags and counters are atomic because the hooks read and change them on the application's
  // threads while the test does so on its own.
  std::atomic<bool> onboarded{true};
  std::atomic<bool> recording{false};
  std::atomic<bool> paused{false};
  // Guards the error text, the clock and the two results below, which are too large to be atomic.
  // Tests take it for every change made once the application is running.
  std::mutex mutex;
  // When set, the model check fails with this text; when empty, the check succeeds and reports
  // that no models are available.
  std::optional<std::string> parakeet_error;
  audio::recording::SessionClock clock = audio::recording::NoSession{};
  // A default-constructed expected<void> holds success, so stop and pause succeed until a test
  // stores an error.
  std::expected<void, std::string> stop_result;
  std::expected<void, std::string> pause_result;
  std::atomic<int> stops{0};
  std::atomic<int> pauses{0};
  std::atomic<int> checks{0};
};

std::vector<std::string> ids(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    // Separators are dropped. An item without an id, such as the line for an intermediate state,
    // appears under its label, so one list can hold both "quit" and "Downloading transcription
    // model...".
    if (item.kind == MenuItem::Kind::item) out.push_back(item.id.empty() ? item.label : item.id);
  }
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  // The update condition is set without naming an application, so it can outlast one. Clearing it
  // before and after each test keeps one test's update from adding "whats_new" to the next test's
  // menu.
  void SetUp() override { set_update_condition({}); }
  void TearDown() override { set_update_condition({}); }

  // Starts from the default hooks and replaces those that would reach a real session, model folder
  // or updater. Each closure holds its own share of the switches, so they stay alive for as long
  // as a hook can still be called.
  TrayHooks hooks() {
    TrayHooks h = default_tray_hooks();
    auto s = switches_;
    h.onboarding_completed = [s](const shell::AppHandle&) { return s->onboarded.load(); };
    h.parakeet_has_available_models = [s]() -> std::expected<bool, std::string> {
      std::lock_guard lock(s->mutex);
      if (s->parakeet_error) return std::unexpected(*s->parakeet_error);
      return false;
    };
    h.is_recording = [s] { return s->recording.load(); };
    h.is_paused = [s] { return s->paused.load(); };
    h.session_clock = [s] {
      std::lock_guard lock(s->mutex);
      return s->clock;
    };
    h.stop = [s](shell::AppHandle) -> boost::asio::awaitable<std::expected<void, std::string>> {
      ++s->stops;
      std::lock_guard lock(s->mutex);
      auto result = s->stop_result;
      // A failed stop leaves the session running, so the refresh that follows finds the recording
      // state and brings the session's menu back.
      if (result) s->recording = false;
      co_return result;
    };
    h.pause = [s](shell::AppHandle) -> boost::asio::awaitable<std::expected<void, std::string>> {
      ++s->pauses;
      std::lock_guard lock(s->mutex);
      // A successful pause does not change the paused flag; a test that needs the paused state
      // sets it directly.
      co_return s->pause_result;
    };
    h.check_from_menu = [s](shell::AppHandle) -> boost::asio::awaitable<void> {
      ++s->checks;
      co_return;
    };
    // No delay before a refresh and a tick every 5 ms keep the tests short. The clock test depends
    // on many ticks passing within its waits.
    h.refresh_delay = std::chrono::milliseconds(0);
    h.clock_period = std::chrono::milliseconds(5);
    return h;
  }

  void start(TrayHooks h, bool host = true) {
    // Set before the application is built and started, because whether a host is present decides
    // if the tray can be created.
    app_.backend().set_tray_host(host);
    Services services = default_services();
    // Keeps its own copy of the hooks, so a test's changes to h after start() have no effect.
    // Later changes go through the shared switches.
    services.create_tray = [h](const shell::AppHandle& app) { return create_tray(app, h); };
    app_.build(std::move(services));
    app_.start();
    app_.sync();
  }

  // Without a tray this is an empty menu, and menus_set() below is 0, so a polling test simply
  // goes on waiting instead of reading an empty optional.
  std::vector<MenuItem> menu() { return app_.backend().tray().value_or(shell::HeadlessTray{}).menu; }
  bool menu_has(std::string_view id) {
    // Kept in a variable so that find and end refer to the same vector.
    auto now = ids(menu());
    return std::ranges::find(now, id) != now.end();
  }
  // Counts the menus given to the tray. Waiting for 2 means that the first refresh has replaced
  // the menu the tray was created with, so a later change cannot be mistaken for it.
  std::size_t menus_set() { return app_.backend().tray().value_or(shell::HeadlessTray{}).menus_set; }

  // Declared before app_, so it records from before the application exists until after it is
  // destroyed. The same order keeps the switches alive past the application.
  CaptureSink sink_{Level::info};
  std::shared_ptr<Switches> switches_ = std::make_shared<Switches>();
  app_test::HeadlessApp app_;
};

TEST_F(TrayTest, StartsWithTheStoppedMenuAndRefreshesReadiness) {
  // Both switches are set before start(), because creating the tray already starts a refresh that
  // reads them.
  switches_->onboarded = false;
  {
    std::lock_guard lock(switches_->mutex);
    switches_->parakeet_error = "models folder unreadable";
  }
  start(hooks());
  // A copy of the tray's state at this moment, which later refreshes do not change. Further reads
  // have to fetch it again.
  auto tray = app_.backend().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Fennelstow");
  EXPECT_EQ(tray->title, "");
  ASSERT_TRUE(eventually([&] { return menus_set() >= 2; }));
  // The refresh logs its result on the loop after setting the menu: let that
  // step end before reading the log.
  app_.sync();
  EXPECT_EQ(ids(menu()), (std::vector<std::string>{"\xE2\x8F\xB3 Downloading transcription model...", "open_window",
                                                   "settings", "check_updates", "quit"}));
  EXPECT_TRUE(sink_.contains(Level::warn, "app_lib::tray", "Tray: Failed to check Parakeet models: models folder unreadable"));
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: can_record: false"));
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: Current recording state: Stopped"));
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: Menu update result: Ok(())"));
  EXPECT_TRUE(app_.handle().app_data_dir().has_value());
}

TEST_F(TrayTest, RefreshFollowsTheSessionAndTheUpdater) {
  start(hooks());
  // Both conditions are needed: the count shows that the first refresh is over, the id that it
  // found the application ready to record.
  ASSERT_TRUE(eventually([&] { return menu_has("toggle_recording") && menus_set() >= 2; }));
  switches_->recording = true;
  update_tray_menu(app_.handle());
  // The menu goes up first, then the live indicator.
  ASSERT_TRUE(eventually([&] { return menu_has("pause_recording") && app_.backend().tray()->live; }));
  auto tray = app_.backend().tray();
  EXPECT_TRUE(tray->live);
  EXPECT_EQ(tray->tooltip, "Fennelstow \xE2\x80\x94 session live");

  switches_->paused = true;
  set_update_condition({"0.3.1", false, true});
  update_tray_menu(app_.handle());
  // Pausing swaps the pause entry for resume and also turns the live mark off. The two are
  // separate steps, so the wait covers both.
  ASSERT_TRUE(eventually([&] { return menu_has("resume_recording") && !app_.backend().tray()->live; }));
  tray = app_.backend().tray();
  EXPECT_FALSE(tray->live);
  EXPECT_EQ(tray->tooltip, "Fennelstow");
  EXPECT_EQ(ids(menu()), (std::vector<std::string>{"resume_recording", "stop_recording", "open_window", "settings",
                                                   "check_updates", "whats_new", "quit"}));
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: is_paused: true"));
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: Recording state is Paused"));
}

// A refresh that read the state before a newer menu was shown must not put
// its older menu back: a stale "Start Session" would end the running session.
TEST_F(TrayTest, AnOlderRefreshNeverReplacesANewerMenu) {
  // The first refresh is stopped between reading the state and showing its menu, which makes the
  // race happen in a fixed order. The hook gets copied, which a promise or plain future does not
  // allow, hence the shared pointers and the shared future.
  auto held = std::make_shared<std::promise<void>>();
  auto release = held->get_future().share();
  auto reached = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  TrayHooks h = hooks();
  // The refresh started by the tray's creation reads Stopped, then waits.
  h.after_state_read = [release, reached, first] {
    // exchange returns the old value, so the first caller gets true and goes on to wait, while
    // later refreshes get false and pass straight through.
    if (!first->exchange(false)) return;
    reached->set_value();
    (void)release.wait_for(std::chrono::seconds(60));
  };
  auto arrived = reached->get_future();
  start(h);
  // From here on the held refresh is known to have read Stopped, so the session started below is
  // newer than its reading.
  ASSERT_EQ(arrived.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Meanwhile a session starts and a later refresh shows it.
  switches_->recording = true;
  update_tray_menu(app_.handle());
  ASSERT_TRUE(eventually([&] { return menu_has("pause_recording"); }));
  // The count once the newer menu is up. If it is the same at the end, the held refresh set no
  // menu, not even one with the same entries.
  const auto shown = menus_set();

  // Both refreshes end with a line: the menu shown, or the menu refused.
  auto ended = [&] {
    std::size_t n = 0;
    for (const auto& m : sink_.messages("app_lib::tray")) {
      if (m.starts_with("Tray: Menu update result: ") || m.starts_with("Tray: Menu read before the one shown")) ++n;
    }
    return n;
  };
  EXPECT_EQ(ended(), 1u);
  // The held refresh carries reading 1 while the menu on show came from reading 2. As 1 < 2, its
  // menu is refused and it ends with the second line counted by ended().
  held->set_value();
  ASSERT_TRUE(eventually([&] { return ended() == 2; }));
  app_.sync();
  EXPECT_EQ(menus_set(), shown);
  EXPECT_TRUE(menu_has("pause_recording"));
  EXPECT_FALSE(menu_has("toggle_recording"));
  EXPECT_TRUE(app_.backend().tray()->live);
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: Menu read before the one shown (1 < 2); not shown"));

  // An intermediate state is newer than every refresh read before it.
  set_tray_state(app_.handle(), RecordingState::Stopping);
  ASSERT_TRUE(eventually([&] { return menu_has("\xE2\x8F\xB9 Stopping..."); }));
}

TEST_F(TrayTest, IntermediateStateShowsSessionItemsEvenWhenNotReady) {
  switches_->onboarded = false;
  start(hooks());
  ASSERT_TRUE(eventually([&] { return menus_set() >= 2; }));
  // An application that is not ready has no session entries, as the first test shows. An
  // intermediate state means that a session exists, so the stop entry and the live mark must
  // appear in spite of it.
  set_tray_state(app_.handle(), RecordingState::Pausing);
  ASSERT_TRUE(eventually([&] { return menu_has("stop_recording") && app_.backend().tray()->live; }));
  EXPECT_EQ(ids(menu()).front(), "\xE2\x8F\xB8 Pausing...");
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: Setting intermediate state: Pausing"));
}

TEST_F(TrayTest, StartFromTheTrayHandsTheStartToThePage) {
  start(hooks());
  ASSERT_TRUE(eventually([&] { return menu_has("toggle_recording") && menus_set() >= 2; }));
  // window() returns a copy, so a change takes effect only when it is put back with set_window.
  auto window = app_.backend().window();
  window.visible = false;
  app_.backend().set_window(window);
  // Drops the scripts and events from start-up, so that the lists compared below hold just what
  // the click caused.
  app_.backend().clear_recordings();

  ASSERT_TRUE(app_.backend().simulate_tray_click("toggle_recording"));
  ASSERT_TRUE(eventually([&] { return app_.backend().scripts().size() >= 3; }));
  // The order matters: sessionStorage survives a navigation in the same window, so the mark is
  // stored first and the page loaded by the last script can find it. The reverse order could lose
  // the mark with the old page.
  EXPECT_EQ(app_.backend().scripts(),
            (std::vector<std::string>{"window.focus()", "sessionStorage.setItem('autoStartRecording', 'true')",
                                      "window.location.assign('/')"}));
  EXPECT_TRUE(app_.backend().window().visible);
  EXPECT_TRUE(app_.backend().window().focused);
  ASSERT_TRUE(eventually([&] { return menu_has("\xF0\x9F\x94\x84 Starting..."); }));
  EXPECT_TRUE(app_.backend().events().empty());
  // A disabled item cannot be chosen.
  EXPECT_FALSE(app_.backend().simulate_tray_click("toggle_recording"));
}

TEST_F(TrayTest, StartWithoutAMainWindowOnlyChangesTheMenu) {
  start(hooks());
  ASSERT_TRUE(eventually([&] { return menu_has("toggle_recording") && menus_set() >= 2; }));
  auto window = app_.backend().window();
  window.exists = false;
  app_.backend().set_window(window);
  app_.backend().clear_recordings();
  ASSERT_TRUE(app_.backend().simulate_tray_click("toggle_recording"));
  // The menu moves to the starting state even though there is no page to hand the start to.
  ASSERT_TRUE(eventually([&] { return menu_has("\xF0\x9F\x94\x84 Starting..."); }));
  // The checks below are for things that must not happen, so the loop is given the chance to do
  // them first.
  app_.sync();
  EXPECT_TRUE(app_.backend().scripts().empty());
  EXPECT_TRUE(app_.backend().events().empty());
  EXPECT_TRUE(sink_.contains(Level::warn, "app_lib::tray", "Could not find main window"));
}

TEST_F(TrayTest, StopFromTheTrayAnnouncesTheEndOnceOrRestoresTheMenu) {
  switches_->recording = true;
  {
    std::lock_guard lock(switches_->mutex);
    switches_->stop_result = std::unexpected(std::string("A stop is still finishing."));
  }
  start(hooks());
  ASSERT_TRUE(eventually([&] { return menu_has("stop_recording") && menus_set() >= 2; }));
  ASSERT_TRUE(app_.backend().simulate_tray_click("stop_recording"));
  // The error line alone does not show that the menu has recovered, so the test then waits for the
  // pause entry, which the stopping state does not offer.
  ASSERT_TRUE(eventually([&] {
    return sink_.contains(Level::error, "app_lib::tray", "Tray: Failed to stop recording: A stop is still finishing.");
  }));
  ASSERT_TRUE(eventually([&] { return menu_has("pause_recording"); }));
  // A failed stop must not announce an end, as the page would then treat a running session as
  // finished.
  EXPECT_TRUE(app_.backend().events().empty());

  {
    std::lock_guard lock(switches_->mutex);
    switches_->stop_result = {};
  }
  ASSERT_TRUE(app_.backend().simulate_tray_click("stop_recording"));
  ASSERT_TRUE(eventually([&] { return !app_.backend().events().empty(); }));
  // Gives a second announcement time to arrive, so that the count of one below means something.
  app_.sync();
  const auto events = app_.backend().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (shell::RecordedEvent{"recording-stop-complete", "true"}));
  // One call failed and one succeeded. A retry by the tray itself would make this larger.
  EXPECT_EQ(switches_->stops.load(), 2);
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib::tray", "Tray: Recording stopped successfully"));
}

TEST_F(TrayTest, AFailedPauseRefreshesFromTheRealState) {
  switches_->recording = true;
  {
    std::lock_guard lock(switches_->mutex);
    switches_->pause_result = std::unexpected(std::string("No recording is currently active"));
  }
  start(hooks());
  ASSERT_TRUE(eventually([&] { return menu_has("pause_recording") && menus_set() >= 2; }));
  ASSERT_TRUE(app_.backend().simulate_tray_click("pause_recording"));
  ASSERT_TRUE(eventually([&] {
    return sink_.contains(Level::error, "app_lib::tray",
                          "Failed to pause recording from tray: No recording is currently active");
  }));
  // The session is still recording and not paused, so the entry returns as pause and not as
  // resume.
  ASSERT_TRUE(eventually([&] { return menu_has("pause_recording"); }));
  EXPECT_EQ(switches_->pauses.load(), 1);
}

TEST_F(TrayTest, SettingsUpdatesAndQuit) {
  start(hooks());
  ASSERT_TRUE(eventually([&] { return menus_set() >= 2; }));
  // Closed to the tray: Settings brings the window back on the settings page.
  auto window = app_.backend().window();
  window.visible = false;
  app_.backend().set_window(window);
  app_.backend().clear_recordings();
  ASSERT_TRUE(app_.backend().simulate_tray_click("settings"));
  app_.sync();
  // Focus comes first and then the page change. The window had been hidden, so its visibility is
  // checked as well.
  EXPECT_EQ(app_.backend().scripts(),
            (std::vector<std::string>{"window.focus()", "window.location.assign('/settings')"}));
  EXPECT_TRUE(app_.backend().window().visible);

  ASSERT_TRUE(app_.backend().simulate_tray_click("check_updates"));
  ASSERT_TRUE(eventually([&] { return switches_->checks.load() == 1; }));

  set_update_condition({"0.2.0", false, false});
  // Setting the update condition does not redraw the menu by itself here; this call does, and the
  // "whats_new" entry shows that the new menu is up before it is clicked.
  set_tray_state(app_.handle(), RecordingState::Stopped);
  ASSERT_TRUE(eventually([&] { return menu_has("whats_new"); }));
  ASSERT_TRUE(app_.backend().simulate_tray_click("check_updates"));
  ASSERT_TRUE(app_.backend().simulate_tray_click("whats_new"));
  app_.sync();
  // With an update known, the same entry shows it instead of checking again: the counter stays at
  // 1 from the earlier click and an "update-show" event goes out.
  EXPECT_EQ(switches_->checks.load(), 1);
  EXPECT_EQ(app_.backend().events(),
            (std::vector<shell::RecordedEvent>{{"update-show", "null"}, {"update-whats-new", "null"}}));

  ASSERT_TRUE(app_.backend().simulate_tray_click("quit"));
  EXPECT_EQ(app_.finish().exit_code, 0);
}

TEST_F(TrayTest, SessionClockWritesTheTitleOnlyWhenItChanges) {
  start(hooks());
  // Fetches the tray anew on each call, so the polling below sees the current title and not a copy
  // from the start.
  auto title = [&] { return app_.backend().tray()->title; };
  auto set_clock = [&](audio::recording::SessionClock reading) {
    std::lock_guard lock(switches_->mutex);
    switches_->clock = reading;
  };
  // The fraction is dropped and 3723 seconds are split as 1 * 3600 + 2 * 60 + 3, giving "1:02:03".
  // The hours appear only when there are any: zero shows as "00:00".
  set_clock(3723.9);
  ASSERT_TRUE(eventually([&] { return title() == "1:02:03"; }));
  // While no reading can be taken, the title keeps its text.
  set_clock(audio::recording::NoReading{});
  // The failure is switched on before the reading changes, so the new text cannot slip through.
  // The not-a-number reading would show as "00:00", its write is refused, and the old title has to
  // remain.
  app_.backend().fail_tray_title("the panel went away");
  set_clock(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(eventually([&] {
    return sink_.contains(Level::error, "app_lib::tray", "Tray: Failed to update session clock: the panel went away");
  }));
  EXPECT_EQ(title(), "1:02:03");
  // The same text is retried on the next tick.
  app_.backend().fail_tray_title(std::nullopt);
  // The reading has not changed since the refused write. The title can get here only if a failed
  // text is not remembered as already shown.
  ASSERT_TRUE(eventually([&] { return title() == "00:00"; }));
  set_clock(audio::recording::NoSession{});
  ASSERT_TRUE(eventually([&] { return title().empty(); }));
}

TEST_F(TrayTest, AClockThatFailsStopsForGoodWithItsTitleCleared) {
  TrayHooks h = hooks();
  auto readings = std::make_shared<std::atomic<int>>(0);
  h.session_clock = [readings]() -> audio::recording::SessionClock {
    // fetch_add returns the old count, so calls 0, 1 and 2 give 75 seconds, which is 1 * 60 + 15,
    // and the fourth call throws.
    if (readings->fetch_add(1) < 3) return 75.0;
    throw std::runtime_error("reading failed");
  };
  start(h);
  ASSERT_TRUE(eventually(
      [&] { return sink_.contains(Level::error, "app_lib::tray", "Tray: Session clock stopped after a panic"); }));
  // The time it showed ("01:15") does not stay frozen on the icon. The title is
  // cleared just after the line above is logged, on the clock's own thread.
  EXPECT_TRUE(eventually([&] { return app_.backend().tray()->title.empty(); }));
}

TEST_F(TrayTest, CloseHidesToTheTrayOnlyWhileTheIconIsShown) {
  start(hooks());
  std::promise<bool> prevented;
  // The callback says whether the ordinary close was prevented. It captures the local promise by
  // reference, and the get() below keeps the test here until it has been called.
  app_.backend().simulate_close_request("main", [&](bool p) { prevented.set_value(p); });
  EXPECT_TRUE(prevented.get_future().get());
  // Hidden and not minimised: this pair is what sets the case with an icon apart from the one
  // without a host.
  EXPECT_FALSE(app_.backend().window().visible);
  EXPECT_FALSE(app_.backend().window().minimized);
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib", "Main window hidden to tray on close request"));
  // The tray brings it back.
  ASSERT_TRUE(app_.backend().simulate_tray_click("open_window"));
  ASSERT_TRUE(eventually([&] { return app_.backend().window().visible; }));
}

TEST_F(TrayTest, WithoutAStatusItemHostTheApplicationRunsOnAndMinimises) {
  start(hooks(), /*host=*/false);
  EXPECT_FALSE(app_.backend().tray().has_value());
  EXPECT_TRUE(sink_.contains(Level::error, "app_lib",
                             "Failed to create system tray: no status notifier host is running on this desktop"));
  std::promise<bool> prevented;
  app_.backend().simulate_close_request("main", [&](bool p) { prevented.set_value(p); });
  EXPECT_TRUE(prevented.get_future().get());
  // The window has to stay reachable by other means when there is no icon to bring it back, so it
  // remains visible and is minimised.
  EXPECT_TRUE(app_.backend().window().visible);
  EXPECT_TRUE(app_.backend().window().minimized);
  EXPECT_TRUE(sink_.contains(Level::info, "app_lib", "Main window minimized on close request (no tray icon is shown)"));
  EXPECT_FALSE(sink_.contains(Level::info, "app_lib", "Main window hidden to tray on close request"));
  // Refreshes asked for by the session find no tray and change nothing.
  update_tray_menu(app_.handle());
  ASSERT_TRUE(eventually(
      [&] { return sink_.contains(Level::warn, "app_lib::tray", "Tray: Could not find tray with id 'main-tray'"); }));
  // Neither the failed creation nor the refresh without a tray may end the application.
  EXPECT_FALSE(app_.loop_ended());
}

}  // namespace
}  // namespace app_lib::tray
