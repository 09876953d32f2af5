// The notification manager and its commands over a recording desktop: the
// rule table, the in-memory copy against the file, the empty slot and the
// fallbacks, and the nested error texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/log_capture.h"
#include "notifications/commands.h"
#include "notifications/manager.h"
#include "support/temp_dir.h"
#include "desktop_notify/fake_desktop.h"
#include "runtime/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "vault/support.h"

namespace {
// Polls on the calling thread, testing the condition before the clock, so a condition that already
// holds succeeds at once. After 60 seconds it gives up with false, so a stuck test fails instead
// of hanging. Because the predicate runs here, it may itself drive a runtime, as the start-up test
// does.
bool app_eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
}  // namespace

namespace app_lib::notifications {
namespace {

namespace fs = std::filesystem;
namespace nc = commands;
using common::log::Level;
using nlohmann::ordered_json;
using vault_test::block_on;

// The log target that the capture sink is asked about. Commands log under another target, so a
// count taken with this one leaves their messages out.
constexpr std::string_view kManager = "app_lib::notifications::manager";

TEST(NotificationRulesTest, ConsentPermissionDndPriorityAndTypeTable) {
  struct Case {
    bool consent, permission, manual_dnd, respect_dnd;
    NotificationPriority priority;
    NotificationType type;
    bool system_errors_switch;
    bool shown;
  };
  using P = NotificationPriority;
  // Rows that differ in one field isolate one rule. Under do-not-disturb, the same Critical
  // SystemError is shown with its switch on and held with it off, so priority does not override a
  // type switch. High is still held by do-not-disturb; Critical gets through.
  const Case cases[] = {
      {true, true, false, true, P::Normal, notifications::Test{}, true, true},
      {false, true, false, true, P::Critical, notifications::Test{}, true, false},
      {true, false, false, true, P::Critical, notifications::Test{}, true, false},
      {true, true, true, true, P::Normal, notifications::Test{}, true, false},
      {true, true, true, true, P::Critical, notifications::Test{}, true, true},
      {true, true, true, true, P::High, SystemError{"disk"}, true, false},
      {true, true, true, true, P::Critical, SystemError{"disk"}, true, true},
      {true, true, true, true, P::Critical, SystemError{"disk"}, false, false},
      {true, true, true, false, P::Low, notifications::Test{}, true, false},  // manual DND holds whatever respect says
      {true, true, false, true, P::Low, RecordingPaused{}, true, true},
      {true, true, false, false, P::Low, RecordingPaused{}, true, true},
      {true, true, false, true, P::High, RecordingStarted{}, true, false},  // off by default
      {true, true, false, true, P::High, RecordingStopped{}, true, false},
      {true, true, false, true, P::Normal, MeetingReminder{5}, true, true},
      {true, true, false, true, P::Normal, TranscriptionComplete{}, true, true},
  };
  // Settings start from their defaults and take just the row's five values. The recording,
  // reminder and transcription rows therefore also pin the default switches: started and stopped
  // off, paused, reminders and completion on.
  for (const Case& c : cases) {
    NotificationSettings s;
    s.consent_given = c.consent;
    s.system_permission_granted = c.permission;
    s.manual_dnd_mode = c.manual_dnd;
    s.respect_do_not_disturb = c.respect_dnd;
    s.notification_preferences.show_system_errors = c.system_errors_switch;
    Notification n = Notification::make("t", "b", c.type);
    // The priority is assigned after make(), so the row's value decides whatever make() chose for
    // the type.
    n.priority = c.priority;
    EXPECT_EQ(should_show(s, n, false), c.shown) << debug_form(c.type) << " consent " << c.consent << " permission "
                                                 << c.permission << " dnd " << c.manual_dnd;
  }
  // Do-not-disturb is on exactly when the manual switch is (the system's is never read).
  NotificationSettings s;
  EXPECT_FALSE(dnd_active(s, false));
  s.manual_dnd_mode = true;
  EXPECT_TRUE(dnd_active(s, false));
}

class ManagerTest : public ::testing::Test {
 protected:
  // The folder path is worked out here and copied into the callback, so an Env kept by a slot or
  // manager does not refer back to the fixture for it. The desktop is shared, which lets a test
  // read what a manager showed through it.
  Env env() {
    return Env{desktop_, [dir = dir_.path() / "config"]() -> std::expected<fs::path, std::string> { return dir; }};
  }
  // The path is spelled out here rather than built from the library's constants. If the folder or
  // file name changed there, write_file would put settings where no manager looks and the tests
  // that prepare a file would run on defaults.
  fs::path file() const { return dir_.path() / "config" / "fennelstow" / "notifications.json"; }
  std::shared_ptr<Slot> empty_slot() {
    auto slot = std::make_shared<Slot>();
    slot->env = env();
    return slot;
  }
  // Consent and permission are granted before the manager goes into the slot, because the rules
  // hold back ordinary notices while either is missing. Tests starting from here therefore see
  // just the effect of the settings they change themselves.
  std::shared_ptr<Slot> started_slot() {
    auto slot = empty_slot();
    auto manager = block_on(initialize_notification_manager(slot->env));
    EXPECT_TRUE(manager);
    EXPECT_TRUE(block_on((*manager)->set_consent(true)));
    EXPECT_TRUE(block_on((*manager)->request_permission()));
    block_on(slot->store(*manager));
    return slot;
  }
  // Creates the folder first, since tests call this before any manager has made it. Call it before
  // the manager is built: a manager answers from its in-memory copy, so a later write to the file
  // would not be the thing under test.
  void write_file(const NotificationSettings& s) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << settings_file_text(s);
  }
  // Returns the exact bytes, so two calls can be compared to prove that a refused change wrote
  // nothing. A file that cannot be opened gives an empty string, not an error.
  std::string file_text() {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fennelstow_test::TempDir dir_;
  // A new fixture is built for each test, so the shown list starts empty and the absolute counts
  // in the tests hold.
  std::shared_ptr<notify_test::RecordingDesktop> desktop_ = std::make_shared<notify_test::RecordingDesktop>();
  common::log::CaptureSink sink_;
};

TEST_F(ManagerTest, AfterANormalStartATestShowsAndSessionNoticesAreOff) {
  auto slot = started_slot();
  EXPECT_EQ(block_on(nc::show_notification(slot, Notification::test())), ordered_json(nullptr));
  Notification started = Notification::recording_started("Q3");
  // A notice skipped by the settings is a success for the caller: the command still answers null.
  // What tells it apart is that the desktop saw one notice, not two, and that the skip was logged.
  EXPECT_EQ(block_on(nc::show_notification(slot, started)), ordered_json(nullptr));
  ASSERT_EQ(desktop_->shown().size(), 1u);
  EXPECT_EQ(desktop_->shown()[0].body, "This is a test notification to verify the system is working correctly");
  EXPECT_TRUE(sink_.contains(Level::info, kManager, "Skipping notification due to settings: RecordingStarted"));
}

TEST_F(ManagerTest, WithoutConsentInMemoryOnlyTheTestNotificationShows) {
  auto slot = started_slot();
  // Permission and the recording-started switch are both on, so for that notice the missing
  // consent is the one thing holding it back.
  NotificationSettings all_on;
  all_on.system_permission_granted = true;
  all_on.consent_given = false;
  all_on.notification_preferences.show_recording_started = true;
  ASSERT_EQ(block_on(nc::set_notification_settings(slot, all_on)), ordered_json(nullptr));
  for (NotificationType type : {NotificationType(RecordingStarted{}), NotificationType(notifications::Test{}),
                                NotificationType(SystemError{"x"})}) {
    Notification n = Notification::make("t", "b", type);
    // Critical gets past do-not-disturb, so using it here shows that it does not get past missing
    // consent.
    n.priority = NotificationPriority::Critical;
    EXPECT_EQ(block_on(nc::show_notification(slot, n)), ordered_json(nullptr));
  }
  ASSERT_TRUE(block_on(block_on(slot->get())->show_recording_started("Q3")));
  EXPECT_TRUE(desktop_->shown().empty());
  // This command reaches the desktop although consent is still false in memory, while the same
  // Test type sent through show_notification in the loop above was held.
  EXPECT_EQ(block_on(nc::show_test_notification(slot)), ordered_json(nullptr));
  EXPECT_EQ(desktop_->shown().size(), 1u);
  // Consent given again through its command: the rules let notices through.
  ASSERT_EQ(block_on(nc::set_notification_consent(slot, true)), ordered_json(nullptr));
  // The recording-started switch set earlier must have survived the consent command, or this
  // second notice would be skipped and the count would stay at 1.
  ASSERT_TRUE(block_on(block_on(slot->get())->show_recording_started("Q3")));
  EXPECT_EQ(desktop_->shown().size(), 2u);
}

TEST_F(ManagerTest, ReminderListsAreCheckedBeforeAnythingChanges) {
  auto slot = started_slot();
  auto manager = block_on(slot->get());
  NotificationSettings s = block_on(manager->get_settings());
  // 1440 is the last accepted value. The next list pairs the valid 15 with 1441, so one bad entry
  // must refuse the whole list.
  s.notification_preferences.meeting_reminder_minutes = {15, 1440};
  EXPECT_EQ(block_on(nc::set_notification_settings(slot, s)), ordered_json(nullptr));
  // Both copies are recorded after the accepted change. The refusal has to leave the file and the
  // manager's memory alike, otherwise they would disagree until the next load.
  const std::string before = file_text();
  const NotificationSettings memory = block_on(manager->get_settings());
  s.notification_preferences.meeting_reminder_minutes = {15, 1441};
  auto refused = block_on(nc::set_notification_settings(slot, s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(block_on(manager->get_settings()), memory);
  // An empty list is valid: the limit applies to entries, and having none is allowed.
  s.notification_preferences.meeting_reminder_minutes = {};
  EXPECT_EQ(block_on(nc::set_notification_settings(slot, s)), ordered_json(nullptr));
}

TEST_F(ManagerTest, DesktopFailuresNestAndIconsActionsTimeoutsStayBehind) {
  auto slot = started_slot();
  Notification n = Notification::test();
  n.icon = "bell";
  n.actions = {{"a", "Open", NotificationActionType::Button}};
  n.timeout = {NotificationTimeout::Kind::Never, 0};
  n.title = "Custom";
  n.body = "Body";
  ASSERT_EQ(block_on(nc::show_notification(slot, n)), ordered_json(nullptr));
  // Just the title and body are compared, as that is all a Shown record is built from here. The
  // icon, action and timeout set above do not make the call fail.
  EXPECT_EQ(desktop_->shown().at(0), (notify_test::RecordingDesktop::Shown{"Custom", "Body"}));
  // The failure stays in force for both calls below. The prefix appears twice in the first error
  // because the inner layer adds it to "no server" and the command then adds its own; the test
  // command wraps the same inner text in a different prefix.
  desktop_->fail_with("no server");
  auto failed = block_on(nc::show_notification(slot, n));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to show notification: Failed to show notification: no server");
  EXPECT_EQ(block_on(nc::show_test_notification(slot)).error(),
            "Failed to show test notification: Failed to show notification: no server");
}

TEST_F(ManagerTest, DndHoldsAllButCriticalAndSystemDndStaysFalse) {
  auto slot = started_slot();
  ASSERT_EQ(block_on(nc::set_manual_dnd(slot, true)), ordered_json(nullptr));
  EXPECT_EQ(block_on(nc::is_dnd_active(slot)), ordered_json(true));
  // The manual switch makes is_dnd_active true, but the system status remains false, so the two
  // answers must not be derived from each other.
  EXPECT_EQ(block_on(nc::get_system_dnd_status(slot)), ordered_json(false));
  Notification n = Notification::make("t", "b", notifications::Test{});
  EXPECT_EQ(block_on(nc::show_notification(slot, n)), ordered_json(nullptr));
  EXPECT_TRUE(desktop_->shown().empty());
  // The same notification is sent again with nothing but its priority changed, so the count going
  // from 0 to 1 is due to Critical alone.
  n.priority = NotificationPriority::Critical;
  EXPECT_EQ(block_on(nc::show_notification(slot, n)), ordered_json(nullptr));
  EXPECT_EQ(desktop_->shown().size(), 1u);
}

TEST_F(ManagerTest, StatsFollowThePerTypeSwitches) {
  auto slot = started_slot();
  // Recording notices report false because their switches are off by default, while reminders are
  // on. The comparison also fixes the order of the keys, since ordered_json keeps objects as
  // ordered sequences.
  EXPECT_EQ(block_on(nc::get_notification_stats(slot)),
            ordered_json::parse(R"({"consent_given":true,"system_permission_granted":true,"manual_dnd_active":false,)"
                                R"("system_dnd_active":false,"recording_notifications_enabled":false,)"
                                R"("meeting_reminders_enabled":true})"));
  auto settings = block_on(nc::get_notification_settings(slot));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->dump(), block_on(block_on(slot->get())->get_settings()).to_json().dump());
}

TEST_F(ManagerTest, EmptySlotTable) {
  auto slot = empty_slot();
  // This slot never began a start-up, so the commands answer at once instead of waiting. The
  // setters are included to show that they fail like the readers and, as checked below, create no
  // settings file.
  std::vector<std::expected<ordered_json, std::string>> answers = {
      block_on(nc::get_notification_stats(slot)),
      block_on(nc::clear_notifications(slot)),
      block_on(nc::set_notification_consent(slot, true)),
      block_on(nc::set_manual_dnd(slot, true)),
      block_on(nc::get_system_dnd_status(slot)),
      block_on(nc::is_dnd_active(slot)),
      block_on(nc::show_test_notification(slot)),
      block_on(nc::show_notification(slot, Notification::test())),
      block_on(nc::request_notification_permission(slot)),
      block_on(nc::set_notification_settings(slot, NotificationSettings{})),
      block_on(nc::get_notification_settings(slot)),
  };
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Notification manager not initialized");
  }
  // Readiness is a question with a valid answer on an empty slot, so it gives false where the
  // other commands give an error.
  EXPECT_EQ(block_on(nc::is_notification_system_ready(slot)), ordered_json(false));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(desktop_->shown().empty());

  // The manual start fills the slot once.
  const std::string success = "Notification manager initialized successfully via manual command";
  EXPECT_EQ(block_on(nc::initialize_notification_manager_manual(slot)), ordered_json(nullptr));
  auto first = block_on(slot->get());
  EXPECT_EQ(block_on(nc::initialize_notification_manager_manual(slot)), ordered_json(nullptr));
  // Compares the managers by pointer: the second manual start must keep the existing object, not
  // put an equal new one in its place. It still answers null, so the single log line is the other
  // sign that nothing was rebuilt.
  EXPECT_EQ(block_on(slot->get()), first);
  EXPECT_EQ(std::ranges::count(sink_.messages("app_lib::notifications::commands"), success), 1);
  EXPECT_EQ(block_on(nc::is_notification_system_ready(slot)), ordered_json(true));
}

TEST_F(ManagerTest, TestWithAutoConsentFillsTheSlotAndRecordsConsent) {
  auto slot = empty_slot();
  EXPECT_EQ(block_on(nc::test_notification_with_auto_consent(slot)), ordered_json(nullptr));
  EXPECT_EQ(desktop_->shown().size(), 1u);
  auto stats = block_on(nc::get_notification_stats(slot));
  EXPECT_EQ((*stats)["consent_given"], true);
  // The space after the colon matches the layout of the settings file. The stats show consent in
  // memory; this shows that it was also written to disk.
  EXPECT_NE(file_text().find("\"consent_given\": true"), std::string::npos);
}

// Drops the result so that the coroutine fits a spawn of awaitable<void>. The shared pointer is
// taken by value, so the coroutine frame keeps the manager alive while the task runs.
boost::asio::awaitable<void> initialize_in_task(std::shared_ptr<NotificationManager> manager) {
  (void)co_await manager->initialize();
}

TEST_F(ManagerTest, InitializeLogsOnceEvenWhenCalledConcurrently) {
  auto manager = block_on(NotificationManager::create(env()));
  ASSERT_TRUE(manager);
  auto runtime = runtime::Runtime::multi_thread();
  runtime.handle().spawn(initialize_in_task(*manager));
  runtime.handle().spawn(initialize_in_task(*manager));
  // Waits for one task to finish initializing, so that the direct call below is a repeat on a
  // ready manager. That repeat must succeed without adding a second "Initializing" line.
  ASSERT_TRUE(app_eventually([&] {
    return std::ranges::count(sink_.messages(kManager), "Notification system initialized successfully") >= 1;
  }));
  ASSERT_TRUE(block_on((*manager)->initialize()));
  runtime.shutdown();
  EXPECT_EQ(std::ranges::count(sink_.messages(kManager), "Initializing notification system..."), 1);
  EXPECT_NE(file_text().find("\"system_permission_granted\": true"), std::string::npos);
}

TEST_F(ManagerTest, LazyStartStoresAManagerWithoutConsent) {
  auto slot = empty_slot();
  NotificationSettings s;
  s.consent_given = true;
  s.system_permission_granted = true;
  s.notification_preferences.show_recording_started = true;
  // The file is written before the slot has a manager, so the notice can appear only if the lazily
  // made manager loads these settings. With the defaults, recording-started is off and nothing
  // would show.
  write_file(s);
  ASSERT_TRUE(block_on(show_recording_started_notification(slot, std::string("Q3"))));
  ASSERT_TRUE(block_on(slot->get()));
  ASSERT_EQ(desktop_->shown().size(), 1u);
  EXPECT_EQ(desktop_->shown()[0].body, "Session started: Q3. Let others know the meeting is being transcribed.");
}

TEST_F(ManagerTest, StopFallbackHonoursOnlyItsSwitchAndLeavesTheSlotEmpty) {
  auto slot = empty_slot();
  NotificationSettings s;
  s.consent_given = false;
  s.notification_preferences.show_recording_stopped = true;
  write_file(s);
  ASSERT_TRUE(block_on(show_recording_stopped_notification(slot)));
  // Unlike the start notice, the stop notice does not put a manager into an empty slot. It was
  // shown although consent in the file is false.
  EXPECT_FALSE(block_on(slot->get()));
  ASSERT_EQ(desktop_->shown().size(), 1u);
  EXPECT_EQ(desktop_->shown()[0], (notify_test::RecordingDesktop::Shown{"Fennelstow", "Session ended. Preparing your notes."}));
  EXPECT_TRUE(sink_.contains(Level::info, kManager,
                             "Notification manager not initialized for stop notification, using fallback..."));

  s.notification_preferences.show_recording_stopped = false;
  // The file is rewritten between two calls on a slot that is still empty. The count staying at 1
  // shows that the fallback reads the file anew for each call.
  write_file(s);
  ASSERT_TRUE(block_on(show_recording_stopped_notification(slot)));
  EXPECT_EQ(desktop_->shown().size(), 1u);
}

// Lets every task that can run on the current-thread runtime run, `rounds`
// times over.
boost::asio::awaitable<void> let_others_run(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Each post suspends this coroutine and queues it behind the work already waiting, so the
    // other ready tasks get a turn before it resumes.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

// A page's first commands can come while the start-up task is still making
// the manager: they wait for it instead of answering "not initialized", and
// when it fails they say why.
TEST_F(ManagerTest, CommandsWaitForTheStartUpTask) {
  for (const bool start_up_fails : {false, true}) {
    auto slot = empty_slot();
    slot->startup_wait = std::chrono::minutes(10);  // the end of the start-up, not a clock, ends the wait
    // Must come before the commands are spawned. Without a start-up under way they would answer
    // "not initialized" immediately, as in the empty slot test.
    slot->begin_startup();
    // An empty optional means the command has not answered yet. Both are declared before the
    // runtime, so they outlive it and the tasks that hold references to them.
    std::optional<nc::Result> settings;
    std::optional<nc::Result> dnd;
    auto runtime = runtime::Runtime::current_thread();
    // The slot and the result are passed as parameters because those live in the coroutine frame.
    // Captures would live in the temporary lambda, which is gone before the task first runs.
    runtime.spawn([](std::shared_ptr<Slot> s, std::optional<nc::Result>& out) -> boost::asio::awaitable<void> {
      out = co_await nc::get_notification_settings(s);
    }(slot, settings));
    runtime.spawn([](std::shared_ptr<Slot> s, std::optional<nc::Result>& out) -> boost::asio::awaitable<void> {
      out = co_await nc::set_manual_dnd(s, true);
    }(slot, dnd));
    runtime.block_on(let_others_run(1000));
    EXPECT_FALSE(settings) << "answered before the start-up ended: " << (settings && !*settings ? settings->error() : "");
    EXPECT_FALSE(dnd);

    if (start_up_fails) {
      slot->end_startup("the settings file is a named pipe");
    } else {
      auto manager = runtime.block_on(initialize_notification_manager(slot->env));
      ASSERT_TRUE(manager) << manager.error();
      // The manager is stored before the start-up is ended, because ending it releases the waiting
      // commands, and they must find the slot filled.
      runtime.block_on(slot->store(*manager));
      slot->end_startup();
    }
    runtime.block_on(let_others_run(1000));
    ASSERT_TRUE(app_eventually([&] {
      // A current-thread runtime makes progress only while someone drives it, so the predicate has
      // to run it; sleeping between polls would not move the commands forward.
      runtime.block_on(let_others_run(10));
      return settings && dnd;
    }));
    if (start_up_fails) {
      ASSERT_FALSE(*settings);
      EXPECT_EQ(settings->error(), "Notification manager not initialized: the settings file is a named pipe");
      ASSERT_FALSE(*dnd);
    } else {
      ASSERT_TRUE(*settings) << settings->error();
      EXPECT_EQ((**settings)["respect_do_not_disturb"], true);
      ASSERT_TRUE(*dnd) << dnd->error();
      EXPECT_EQ(block_on(nc::is_dnd_active(slot)), ordered_json(true));
    }
  }
}

TEST_F(ManagerTest, StartWithoutAConfigFolderReturnsTheFixedError) {
  auto slot = std::make_shared<Slot>();
  // The folder lookup fails with "none", yet the expected error is the fixed text, so the cause
  // given by the callback does not reach the caller or the log line.
  slot->env = Env{desktop_, []() -> std::expected<fs::path, std::string> { return std::unexpected("none"); }};
  auto shown = block_on(show_recording_started_notification(slot, std::nullopt));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Could not find config directory");
  EXPECT_TRUE(sink_.contains(Level::error, kManager,
                             "Failed to initialize notification manager: Could not find config directory"));
}

}  // namespace
}  // namespace app_lib::notifications
