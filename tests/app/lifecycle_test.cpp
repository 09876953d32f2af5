// Start-up, the menu, window and run-event handlers and the exit path, on
// the headless back end with the neighbouring modules replaced where a test
// needs to steer or watch them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "shell/config.h"
#include "state.h"
#include "support.h"

namespace app_lib {
namespace {

using common::log::CaptureSink;
using common::log::Level;
using shell::AppHandle;

// What the replaced services saw, in order.
struct Journal {
  // Guards `entries`, which the services may write from other threads than the test's. The counter
  // below is atomic and does without it.
  std::mutex mutex;
  std::vector<std::string> entries;
  // Kept apart from `entries`, so a quit question does not show up in the lists that tests compare
  // in full.
  std::atomic<int> confirm_quit{0};

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can search or compare it while services go on
  // adding.
  std::vector<std::string> list() {
    std::lock_guard lock(mutex);
    return entries;
  }
  // Works on the copy from list() and must not take the lock itself: std::mutex is not recursive,
  // and list() locks it.
  bool has(const std::string& entry) {
    auto all = list();
    return std::ranges::find(all, entry) != all.end();
  }
};

// Starts from the default services and replaces those a test wants to watch or keep from acting.
// The lambdas hold the journal by shared pointer, so it lives as long as any service that writes
// to it. A test can override more fields before it passes the result to build().
Services watched_services(const std::shared_ptr<Journal>& journal) {
  Services s = default_services();
  // With nothing pending, a quit goes through unasked; tests of the quit question put ids here.
  s.pending_meeting_ids = [] { return std::vector<std::string>{}; };
  // Counts the question but neither confirms the quit nor clears ASKING, so the application stays
  // in the state of having asked.
  s.confirm_quit = [journal](AppHandle) -> boost::asio::awaitable<void> {
    journal->confirm_quit.fetch_add(1);
    co_return;
  };
  s.discard_all = [journal] { journal->add("discard_all"); };
  s.install_on_exit = [journal](const AppHandle&) { journal->add("install_on_exit"); };
  // A coroutine lambda reads its captures from the lambda object, not from its own frame, so the
  // stored service has to live until this body has run.
  s.check_from_menu = [journal](AppHandle) -> boost::asio::awaitable<void> {
    journal->add("check_from_menu");
    co_return;
  };
  // The default is copied out before the field is overwritten, so that the new function calls the
  // old one and not itself. The window really is focused, and tests can check both the journal and
  // the window.
  auto focus = s.focus_main_window;
  s.focus_main_window = [journal, focus](const AppHandle& app) {
    journal->add("focus_main_window");
    focus(app);
  };
  return s;
}

// The messages of one target, in order.
std::vector<std::string> messages(const CaptureSink& sink, std::string_view target = "app_lib") {
  return sink.messages(target);
}

// Matches the whole message within one target and ignores the level. Where the level matters, the
// tests use sink.contains instead.
bool logged(const CaptureSink& sink, std::string_view message, std::string_view target = "app_lib") {
  auto all = sink.messages(target);
  return std::ranges::find(all, message) != all.end();
}

// Shared by the wait for start-up and by the failure test, which checks that this line is absent.
constexpr std::string_view kNotificationsSet = "Notification system initialized with default permissions";

// Members are destroyed in reverse order, so `app` goes first and `sink` last: whatever the
// application logs while it is torn down still finds the sink in place.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both flags are global to the process and outlive the application object, so a value left by
    // an earlier test would change how a quit is handled here.
    QUIT_CONFIRMED.store(false);
    ASKING.store(false);
  }
  void TearDown() override {
    // Some tests end with a flag set, such as the one that confirms the quit itself, so they are
    // cleared on the way out as well.
    QUIT_CONFIRMED.store(false);
    ASKING.store(false);
  }

  // Everything the start-up tasks log once they have all run.
  bool startup_done(const CaptureSink& sink) {
    // Accepts either ending of the model manager's task but just the success of the notification
    // task. A test that makes notifications fail needs a wait of its own.
    return logged(sink, kNotificationsSet) &&
           (logged(sink, "ModelManager initialized successfully at startup") ||
            logged(sink, "ModelManager will be lazy-initialized on first use"));
  }

  CaptureSink sink{Level::info};
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  app_test::HeadlessApp app;
};

// Follows a normal start from the log through the tray, window and menu to the registered states.
TEST_F(LifecycleTest, SetupInstallsTheMenuShowsTheWindowAndStartsEveryTask) {
  // A desktop that shows tray icons: the set-up logs no tray failure.
  app.backend().set_tray_host(true);
  app.build(watched_services(journal));
  app.start();
  // The tasks run beside the test, so their records and results are looked at after they have
  // reported their ends.
  ASSERT_TRUE(app_test::eventually([&] { return startup_done(sink); }));

  // The setup step's own records, in its order (the tasks' records follow
  // in any order).
  auto log = messages(sink);
  // Guards the two index accesses below.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Application setup complete");
  EXPECT_EQ(log[1], "Initializing notification system...");
  EXPECT_TRUE(logged(sink, "ModelManager initialized at startup", "app_lib::summary::summary_engine::commands"));
  // Both speech engines are given this one folder, which start-up must also have created; the
  // notes models go into its `summary` subfolder.
  const auto models = (app.data_dir() / "models").string();
  EXPECT_TRUE(logged(sink, "Models directory set to: " + models, "app_lib::whisper_engine::commands"));
  EXPECT_TRUE(logged(sink, "Parakeet models directory set to: " + models, "app_lib::parakeet_engine::commands"));
  EXPECT_TRUE(std::filesystem::is_directory(models));

  EXPECT_TRUE(app.backend().window().visible);
  ASSERT_TRUE(app.backend().tray().has_value());
  EXPECT_EQ(app.backend().tray()->id, "main-tray");
  auto menus = app.backend().menus();
  // Exactly one menu was installed. This and the next size check also guard the indexing that
  // follows.
  ASSERT_EQ(menus.size(), 1u);
  const auto& bar = menus[0].items;
  ASSERT_EQ(bar.size(), 3u);
  EXPECT_EQ(bar[0].label, "Fennelstow");
  EXPECT_EQ(bar[1].label, "Edit");
  EXPECT_EQ(bar[2].label, "Window");
  // The ids matter beyond the labels: the quit and update tests select these entries by
  // "app-check-updates" and "app-quit".
  EXPECT_EQ(bar[0].children[1], shell::MenuItem::item("app-check-updates", "Check for Updates…"));
  EXPECT_EQ(bar[0].children.back(), shell::MenuItem::item("app-quit", "Quit Fennelstow", true, "CmdOrCtrl+Q"));

  // The four start-up states, and what the tasks put in them.
  auto notifications = app.handle().try_state<NotificationManagerSlot>();
  // Two steps are checked: the slot is registered as a state, and the task has then put a manager
  // into it. A slot can exist while its manager is still null, as the failure test shows.
  ASSERT_TRUE(notifications);
  ASSERT_TRUE(notifications->manager);
  // Consent and permission are recorded anew at every start, in the file.
  const std::string settings = app_test::read_file(app.dir() / "config" / "fennelstow" / "notifications.json");
  // A search in the text, so it depends on the file being written with a space after the colon.
  EXPECT_NE(settings.find("\"consent_given\": true"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"system_permission_granted\": true"), std::string::npos) << settings;
  auto models_state = app.handle().try_state<ModelManagerState>();
  ASSERT_TRUE(models_state);
  ASSERT_TRUE(models_state->manager);
  EXPECT_EQ(models_state->manager->models_dir(), app.data_dir() / "models" / "summary");
  EXPECT_TRUE(app.handle().try_state<ParallelProcessorState>());
  EXPECT_TRUE(app.handle().try_state<SystemAudioDetectorSlot>());
  // The notebook's state is not part of start-up; without a notebook it stays unregistered.
  EXPECT_FALSE(app.handle().try_state<database::AppState>());
}

// The tray, notifications, both speech engines and the model manager all fail in one run, so a
// failure that stopped the others would leave one of the expected lines out.
TEST_F(LifecycleTest, StartUpFailuresAreLoggedAndTheOtherTasksStillRun) {
  Services s = watched_services(journal);
  s.create_tray = [](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no host"); };
  s.initialize_notification_manager =
      [](AppHandle) -> boost::asio::awaitable<std::expected<std::shared_ptr<NotificationManager>, std::string>> {
    co_return std::unexpected(std::string("no daemon"));
  };
  s.whisper_init = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("Failed to initialize whisper engine: w"));
  };
  s.parakeet_init = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("Failed to initialize Parakeet engine: p"));
  };
  s.new_model_manager = [](std::optional<std::filesystem::path>)
      -> std::expected<std::shared_ptr<ModelManager>, std::string> { return std::unexpected(std::string("disk full")); };
  // The replacements have to be in place by now, since build() takes the services over.
  app.build(std::move(s));
  app.start();

  // startup_done() would not become true here, because it waits for the notification task to
  // succeed.
  ASSERT_TRUE(app_test::eventually([&] {
    return logged(sink, "ModelManager will be lazy-initialized on first use") &&
           logged(sink, "Failed to initialize notification manager: no daemon") &&
           logged(sink, "Failed to initialize Whisper engine on startup: Failed to initialize whisper engine: w") &&
           logged(sink, "Failed to initialize Parakeet engine on startup: Failed to initialize Parakeet engine: p");
  }));
  EXPECT_TRUE(sink.contains(Level::error, "app_lib", "Failed to create system tray: no host"));
  auto log = messages(sink);
  // Each layer puts its own words before the cause, so "disk full" arrives behind two prefixes.
  auto failure = std::ranges::find(log, "Failed to initialize ModelManager at startup: Failed to create ModelManager: disk full");
  // Must hold before the next check, which steps past this element; stepping past the end is
  // undefined.
  ASSERT_NE(failure, log.end());
  // Other start-up tasks log concurrently, so only the order matters here.
  EXPECT_NE(std::find(std::next(failure), log.end(), "ModelManager will be lazy-initialized on first use"), log.end());
  EXPECT_TRUE(sink.contains(Level::warn, "app_lib", "ModelManager will be lazy-initialized on first use"));
  EXPECT_FALSE(logged(sink, kNotificationsSet));

  // The window still opened; the slots stayed empty.
  EXPECT_TRUE(app.backend().window().visible);
  // try_state still finds the state, and it is the manager inside that is null.
  EXPECT_FALSE(app.handle().try_state<ModelManagerState>()->manager);
  EXPECT_FALSE(app.handle().try_state<NotificationManagerSlot>()->manager);
}

// All three folders are given as errors. The set-up has to end the application with exit code 1
// before an engine logs anything.
TEST_F(LifecycleTest, WithoutADataFolderStartUpStopsBeforeTheEnginesStart) {
  app.build(watched_services(journal), shell::Paths{std::unexpected(std::string("no home")),
                                                    std::unexpected(std::string("no home")),
                                                    std::unexpected(std::string("no home"))});
  app.start();
  auto outcome = app.finish();
  EXPECT_TRUE(outcome.setup_failed);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(sink.contains(Level::error, "app_lib::shell", "Application setup failed: Failed to get app data dir"));
  // No engine was set up over a folder of its own choosing.
  for (std::string_view target : {"app_lib::whisper_engine::commands", "app_lib::parakeet_engine::commands",
                                  "app_lib::parakeet_engine::parakeet_engine"}) {
    EXPECT_TRUE(sink.messages(target).empty()) << target;
  }
  // A failed set-up does not go through the normal exit clean-up, so its closing line must not
  // appear.
  EXPECT_FALSE(logged(sink, "Application cleanup complete"));
}

TEST_F(LifecycleTest, AMenuThatCannotBeInstalledStopsTheApplication) {
  // Set before start(), because the menu is installed during the set-up.
  app.backend().fail_set_menu("menus are broken");
  app.build(watched_services(journal));
  app.start();
  auto outcome = app.finish();
  EXPECT_TRUE(outcome.setup_failed);
  EXPECT_FALSE(logged(sink, "Application setup complete"));
}

// No tray host is set on the back end, unlike in the set-up test, so no icon is shown and the
// close has to minimise the window.
TEST_F(LifecycleTest, ClosingTheMainWindowWithoutATrayIconMinimisesIt) {
  app.build(watched_services(journal));
  app.start();
  app.sync();
  ASSERT_TRUE(app.backend().window().visible);

  // Hidden, it could not be brought back: there is no tray icon.
  std::promise<bool> prevented;
  // The handler's verdict arrives through the callback: true means the close was held back. The
  // callback refers to a local promise, so the test waits for it before going on.
  app.backend().simulate_close_request("main", [&](bool p) { prevented.set_value(p); });
  EXPECT_TRUE(prevented.get_future().get());
  auto window = app.backend().window();
  EXPECT_TRUE(window.exists);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.minimized);
  EXPECT_TRUE(sink.contains(Level::info, "app_lib", "Main window minimized on close request (no tray icon is shown)"));
  EXPECT_FALSE(logged(sink, "Main window hidden to tray on close request"));

  // A failed minimise is logged; the close is still held back.
  app.backend().fail_window_operations("compositor gone");
  // A promise can be set once, so the second close needs a new one.
  std::promise<bool> again;
  app.backend().simulate_close_request("main", [&](bool p) { again.set_value(p); });
  EXPECT_TRUE(again.get_future().get());
  EXPECT_TRUE(sink.contains(Level::error, "app_lib", "Failed to minimize main window on close request: compositor gone"));
  // The failure lasts until it is cleared, and bringing the window back below needs working window
  // operations.
  app.backend().fail_window_operations(std::nullopt);

  // A second start brings it back.
  std::promise<void> done;
  // The handler is run on the main thread, and the test waits for `done` before it looks at the
  // window again.
  app.handle().run_on_main_thread([&] {
    on_second_instance(watched_services(journal), app.handle(), {"fennelstow"}, "/");
    done.set_value();
  });
  done.get_future().get();
  // window() is asked again, as the copy taken earlier does not follow later changes.
  window = app.backend().window();
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_FALSE(app.loop_ended());
}

TEST_F(LifecycleTest, ClosingTheMainWindowHidesItOnceATrayIconIsShown) {
  Services s = watched_services(journal);
  // This answer decides between hiding and minimising. It is forced to true, so the test does not
  // depend on a real icon.
  s.tray_icon_shown = [](const AppHandle&) { return true; };
  app.build(std::move(s));
  app.start();
  app.sync();
  ASSERT_TRUE(app.backend().window().visible);

  std::promise<bool> prevented;
  app.backend().simulate_close_request("main", [&](bool p) { prevented.set_value(p); });
  EXPECT_TRUE(prevented.get_future().get());
  EXPECT_FALSE(app.backend().window().visible);
  EXPECT_TRUE(app.backend().window().exists);
  EXPECT_TRUE(sink.contains(Level::info, "app_lib", "Main window hidden to tray on close request"));

  // A failed hide is logged; the close is still held back.
  app.backend().fail_window_operations("compositor gone");
  std::promise<bool> again;
  app.backend().simulate_close_request("main", [&](bool p) { again.set_value(p); });
  EXPECT_TRUE(again.get_future().get());
  EXPECT_TRUE(sink.contains(Level::error, "app_lib", "Failed to hide main window on close request: compositor gone"));
  app.backend().fail_window_operations(std::nullopt);

  // Another window's close is left to the shell.
  std::promise<bool> other;
  // For a label other than "main" the handler does not step in, so the verdict is false.
  app.backend().simulate_close_request("settings", [&](bool p) { other.set_value(p); });
  EXPECT_FALSE(other.get_future().get());

  // Reopening brings the main window back.
  app.backend().simulate_reopen();
  // Lets the reopen be handled before the journal and the window are read.
  app.sync();
  EXPECT_TRUE(journal->has("focus_main_window"));
  EXPECT_TRUE(app.backend().window().visible);
  EXPECT_TRUE(app.backend().window().focused);
  EXPECT_FALSE(app.loop_ended());
}

// Six attempts to quit, five from the menu and one exit request, must lead to one question. The
// first sets ASKING, and the replaced confirm_quit never clears it, so the other five find a
// question already open.
TEST_F(LifecycleTest, QuitWhileNotesArePendingAsksOnceAndRestartsStillPass) {
  Services s = watched_services(journal);
  s.pending_meeting_ids = [] { return std::vector<std::string>{"m1"}; };
  app.build(std::move(s));
  app.start();
  app.sync();

  for (int i = 0; i < 5; ++i) app.backend().simulate_menu("app-quit");
  app.backend().simulate_exit_request(std::nullopt);
  app.sync();
  ASSERT_TRUE(app_test::eventually([&] { return journal->confirm_quit.load() >= 1; }));
  // Synchronised once more after the question was seen, so that a second one on its way would be
  // counted before the exact check.
  app.sync();
  EXPECT_EQ(journal->confirm_quit.load(), 1);
  EXPECT_TRUE(ASKING.load());
  EXPECT_FALSE(app.loop_ended());
  // The exit clean-up must not begin while the quit is held.
  EXPECT_FALSE(journal->has("discard_all"));

  // The application's own restart is never held.
  app.backend().simulate_exit_request(shell::kRestartExitCode);
  auto outcome = app.finish();
  EXPECT_TRUE(outcome.restart);
  EXPECT_EQ(outcome.exit_code, shell::kRestartExitCode);
  EXPECT_EQ(journal->confirm_quit.load(), 1);
}

TEST_F(LifecycleTest, AConfirmedQuitPassesWhateverIsPending) {
  Services s = watched_services(journal);
  s.pending_meeting_ids = [] { return std::vector<std::string>{"m1", "m2"}; };
  app.build(std::move(s));
  app.start();
  app.sync();
  // Set by hand, as consent to the question would do; two pending ids must then no longer hold the
  // quit.
  QUIT_CONFIRMED.store(true);
  app.backend().simulate_menu("app-quit");
  auto outcome = app.finish();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(journal->confirm_quit.load(), 0);
}

// Uses the default services, so the real question runs against the scripted dialogs.
TEST_F(LifecycleTest, TheQuitQuestionQuitsOnConsent) {
  Services s = default_services();
  s.pending_meeting_ids = [] { return std::vector<std::string>{"m1"}; };
  // Used up in order: false declines the first question, true agrees to the second.
  app.backend().script_dialog_answers({false, true});
  app.build(std::move(s));
  app.start();
  app.sync();

  // "Keep writing": the application runs on and the next quit asks again.
  app.backend().simulate_menu("app-quit");
  // Waits for ASKING to clear as well as for the dialog. A quit sent while the first question
  // still counted as open would be dropped without a second dialog.
  ASSERT_TRUE(app_test::eventually([&] { return !app.backend().dialogs().empty() && !ASKING.load(); }));
  EXPECT_FALSE(app.loop_ended());
  app.backend().simulate_menu("app-quit");
  auto outcome = app.finish();
  EXPECT_EQ(outcome.exit_code, 0);
  // Consent leaves the flag set, and this is what lets the repeated quit pass; TearDown clears it.
  EXPECT_TRUE(QUIT_CONFIRMED.load());
  auto dialogs = app.backend().dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].dialog.ok_label, "Quit anyway");
  EXPECT_EQ(dialogs[0].dialog.cancel_label, "Keep writing");
  EXPECT_EQ(dialogs[0].dialog.parent, "main");
}

TEST_F(LifecycleTest, QuittingWithoutANotebookCleansUpInOrder) {
  app.build(watched_services(journal));
  app.start();
  ASSERT_TRUE(app_test::eventually([&] { return startup_done(sink); }));
  // Start-up has finished logging by now, so after this the sink holds what the rest of the test
  // causes and can be compared in full.
  sink.clear();

  app.backend().simulate_menu("app-check-updates");
  app.sync();
  // The menu command runs as a task of its own. Waiting for it here fixes its place at the head of
  // the journal.
  ASSERT_TRUE(app_test::eventually([&] { return journal->has("check_from_menu"); }));

  app.backend().simulate_menu("app-quit");
  auto outcome = app.finish();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(outcome.restart);
  EXPECT_EQ(messages(sink), (std::vector<std::string>{
                                "Application exiting, cleaning up resources...",
                                "AppState not available for database cleanup (likely first launch)",
                                "Application cleanup complete",
                            }));
  // The list above shows the order of the messages but not their levels, so the warning is checked
  // separately.
  EXPECT_TRUE(sink.contains(Level::warn, "app_lib", "AppState not available for database cleanup (likely first launch)"));
  // During the exit, pending work is discarded before the update step runs. The full comparison
  // also shows that nothing else in the journal was called.
  EXPECT_EQ(journal->list(), (std::vector<std::string>{"check_from_menu", "discard_all", "install_on_exit"}));
}

// Opens an encrypted notebook in `dir`, creating the folder first. It returns a value and so
// cannot use ASSERT; a failure is thrown instead, which GoogleTest reports as a failed test.
std::shared_ptr<database::AppState> open_notebook(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string passphrase = "correct horse battery staple";
  auto manager = database::DatabaseManager::open_encrypted(dir / database::kNotebookFileName,
                                                           std::as_bytes(std::span(passphrase)));
  if (!manager) throw std::runtime_error("notebook: " + manager.error().text);
  return std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
}

// The state is registered before start(), so the application runs with an open notebook from the
// beginning and has one to close on exit.
TEST_F(LifecycleTest, QuittingWithANotebookCheckpointsAndClosesIt) {
  app.build(watched_services(journal));
  auto state = open_notebook(app.data_dir());
  // Taken before the state is moved away below; afterwards `state` is empty.
  auto pool = state->db_manager.pool();
  // Writes a table and a row, so that there is something for the checkpoint at the exit to carry
  // over.
  ASSERT_TRUE(pool->with_connection([](database::Connection& c) -> std::expected<void, std::string> {
    if (auto done = c.execute("CREATE TABLE IF NOT EXISTS probe (x INTEGER)"); !done) return done;
    return c.execute("INSERT INTO probe VALUES (1)");
  }));
  ASSERT_TRUE(app.handle().manage(std::move(state)));
  app.start();
  ASSERT_TRUE(app_test::eventually([&] { return startup_done(sink); }));
  sink.clear();

  app.backend().simulate_exit_request(std::nullopt);
  EXPECT_EQ(app.finish().exit_code, 0);

  // Reads the records of all targets in one sequence. messages() returns a single target and could
  // not show how the two below interleave.
  auto log = sink.records();
  std::vector<std::string> ordered;
  for (const auto& r : log) {
    if (r.target == "app_lib" || r.target == "app_lib::database::manager") ordered.push_back(r.message);
  }
  // "Starting database cleanup..." stands here twice because both targets log it; the harness
  // test, reading `app_lib` alone, sees it once. The checkpoint has to come before the pool
  // closes, and the last line after both.
  const std::vector<std::string> expected = {
      "Application exiting, cleaning up resources...",
      "Starting database cleanup...",
      "Starting database cleanup...",
      "WAL checkpoint completed successfully",
      "Database connection pool closed",
      "Database cleanup completed successfully",
      "Application cleanup complete",
  };
  EXPECT_EQ(ordered, expected);
  const auto wal = app.data_dir() / (std::string(database::kNotebookFileName) + "-wal");
  std::error_code ec;
  // Gone or empty, the write-ahead log holds nothing that the main file lacks.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal, ec) == 0);
  EXPECT_EQ(journal->list(), (std::vector<std::string>{"discard_all", "install_on_exit"}));
}

// The loan below keeps the pool from closing, so the exit can end only by giving up on the
// clean-up.
TEST_F(LifecycleTest, ANotebookThatWillNotCloseDoesNotHoldTheExitForever) {
  Services s = watched_services(journal);
  // Short, so that the test is quick; the same number appears in the logged message.
  s.database_cleanup_limit = std::chrono::milliseconds(50);
  app.build(std::move(s));
  auto state = open_notebook(app.data_dir());
  auto pool = state->db_manager.pool();
  auto held = pool->acquire();  // closing the pool waits for this loan
  ASSERT_TRUE(held);
  ASSERT_TRUE(app.handle().manage(std::move(state)));
  app.start();
  app.sync();

  app.backend().simulate_exit_request(std::nullopt);
  // Returns while the loan is still held, and with the normal exit code.
  EXPECT_EQ(app.finish().exit_code, 0);
  EXPECT_TRUE(sink.contains(Level::error, "app_lib", "Database cleanup did not finish within 50 ms; exiting without it"));
  EXPECT_FALSE(logged(sink, "Database cleanup completed successfully"));
  EXPECT_TRUE(logged(sink, "Application cleanup complete"));
  // Giving up on the database does not skip the other exit steps or change their order.
  EXPECT_EQ(journal->list(), (std::vector<std::string>{"discard_all", "install_on_exit"}));
  { auto release = std::move(*held); }  // the clean-up finishes in the background
  // The loan was given back at the end of the block above. The abandoned clean-up then goes on and
  // closes the pool, which shows that the time limit stopped the waiting and not the work.
  ASSERT_TRUE(app_test::eventually([&] { return logged(sink, "Database connection pool closed", "app_lib::database::manager"); }));
}

TEST_F(LifecycleTest, ASecondStartIsLoggedInDebugNotationAndFocusesTheWindow) {
  Services s = watched_services(journal);
  app.backend().set_window({.visible = false, .minimized = true});
  // Passed as a copy, because the same services are used again for the second start.
  app.build(s);
  app.start();
  app.sync();
  // Drops what start-up recorded, so the script list at the end holds just what the second start
  // ran.
  app.backend().clear_recordings();

  std::promise<void> done;
  app.handle().run_on_main_thread([&] {
    on_second_instance(s, app.handle(), {"/usr/bin/fennelstow", "--flag", "say \"hi\"\n"}, "/home/u/my dir");
    done.set_value();
  });
  done.get_future().get();
  // In the raw string the backslashes are literal: the quote and the line break inside the
  // argument are logged as \" and \n, which keeps the record on one line.
  EXPECT_TRUE(sink.contains(Level::info, "app_lib",
                            R"(Second app instance requested with args: ["/usr/bin/fennelstow", "--flag", "say \"hi\"\n"], cwd: "/home/u/my dir")"));
  EXPECT_TRUE(journal->has("focus_main_window"));
  auto window = app.backend().window();
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.minimized);
  EXPECT_TRUE(window.focused);
  // Besides the native focus, one script is run so that the page takes the focus too.
  EXPECT_EQ(app.backend().scripts(), std::vector<std::string>{"window.focus()"});
}

TEST(DebugNotationTest, EscapesLikeTheStandardDebugForm) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({""}), R"([""])");
  // The literal is read up to its NUL, so the expected text ends after `e` and the `f` never gets
  // there.
  EXPECT_EQ(debug_text("a\\b\"c\td\re\0f"), R"("a\\b\"c\td\re")");
  // Here the length is given, so the NUL is part of the text and comes out as \0.
  EXPECT_EQ(debug_text(std::string("x\0y", 3)), R"("x\0y")");
  EXPECT_EQ(debug_text("\x1b[0m\x7f"), R"("\u{1b}[0m\u{7f}")");
  // Printable characters beyond ASCII are kept as they are, not escaped.
  EXPECT_EQ(debug_text("Größe ✓"), "\"Größe ✓\"");
}

}  // namespace
}  // namespace app_lib
