// The application on the headless back end: managed state, events, window,
// menu, dialogs and the run events of the exit path.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "common/json.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/headless.h"
#include "shell/operations.h"
#include "shell/paths.h"
#include "shell/store.h"
#include "support.h"

namespace app_lib::shell {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Builds an Application on a HeadlessBackend and compares what the back end and the handlers
// record with exact lists. Tests that need the event loop register handlers and queue simulated
// input first, then call run(), which blocks until an exit request goes through or setup fails,
// and read the results afterwards. Tests of state, events, windows and page commands work without
// the loop ever running. The path test at the end stands apart: it uses no application and changes
// the process environment, which it puts back.
struct Counter {
  int value = 0;
};

// Gives each event a text form so that a whole run can be compared as one list. The exit code is
// optional: a request with code 3 gives "exit_requested(3)", one without a code gives
// "exit_requested()".
std::string describe(const RunEvent& e) {
  switch (e.kind) {
    case RunEventKind::exit_requested:
      return e.exit_code ? "exit_requested(" + std::to_string(*e.exit_code) + ")" : "exit_requested()";
    case RunEventKind::exit: return "exit";
    case RunEventKind::reopen: return "reopen";
  }
  return "?";
}

// The recorder set in the constructor is only a default. A later on_run_event replaces it, so a
// test that registers its own handler has to record the events itself.
class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : runtime_(runtime::Runtime::multi_thread({.worker_threads = 2})),
        backend_(std::make_shared<HeadlessBackend>(default_config().main_window)),
        app_(default_config(), fixed_paths(dir_ / "data", dir_ / "config"), backend_, runtime_.handle()) {
    // Records every run event; records only, prevents nothing.
    app_.on_run_event([this](AppHandle&, RunEvent& e) { run_events_.push_back(describe(e)); });
  }

  CommandResult call(const std::string& name, ordered_json args = ordered_json::object()) {
    return app_.invoke(name, std::move(args)).get();
  }

  // Members are built in this order and destroyed in reverse. app_ takes its paths from dir_, its
  // handle from runtime_ and shares backend_, so it has to come after all three.
  testing::TempDir dir_;
  runtime::Runtime runtime_;
  std::shared_ptr<HeadlessBackend> backend_;
  Application app_;
  std::vector<std::string> run_events_;
};

TEST_F(AppTest, ManagedStateIsRegisteredOncePerType) {
  auto& app = app_.handle();
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(app.try_state<Counter>(), first);
  // Keyed by type: another type is another slot.
  EXPECT_EQ(app.try_state<std::string>(), nullptr);
}

TEST_F(AppTest, EventsReachThePageInEmissionOrderWithMemberOrderKept) {
  auto& app = app_.handle();
  app_.commands().add_task("emit_two", [](Call& c) -> boost::asio::awaitable<CommandResult> {
    // Widened to double, 0.6f would print as 0.6000000238418579; f32_json keeps the short form
    // that the list below expects, and ordered_json keeps zeta ahead of alpha.
    c.app().emit("recording-started", ordered_json{{"zeta", 1}, {"alpha", common::f32_json(0.6f)}});
    c.app().emit("recording-stopped", nullptr);
    co_return nullptr;
  });
  ASSERT_TRUE(app.emit("first", ordered_json{{"b", 1}, {"a", 2}}));
  ASSERT_TRUE(call("emit_two"));
  ASSERT_TRUE(app.emit("update-status-changed", true));
  // A name with a space and an empty name both make emit fail, and a refused event leaves no
  // trace: the list below holds just the four accepted ones.
  EXPECT_FALSE(app.emit("bad name", nullptr));
  EXPECT_FALSE(app.emit("", nullptr));

  const std::vector<RecordedEvent> expected = {
      {"first", R"({"b":1,"a":2})"},
      {"recording-started", R"({"zeta":1,"alpha":0.6})"},
      {"recording-stopped", "null"},
      {"update-status-changed", "true"},
  };
  EXPECT_EQ(backend_->events(), expected);
}

TEST_F(AppTest, SetupRunsOnceOnTheLoopAndAnExitRequestCanBePrevented) {
  int setups = 0;
  bool on_loop = false;
  app_.on_setup([&](AppHandle& app) -> std::expected<void, std::string> {
    ++setups;
    on_loop = app.backend().on_main_thread();
    app.exit(3);
    app.exit(4);
    return {};
  });
  // Takes the place of the fixture's recorder, hence the push_back here; if both ran, each request
  // would be listed twice. Request 3 is held back and no exit event follows it, while request 4
  // passes and supplies the exit code.
  app_.on_run_event([&](AppHandle&, RunEvent& e) {
    run_events_.push_back(describe(e));
    if (e.kind == RunEventKind::exit_requested && e.exit_code == 3) e.prevent_exit();
  });
  auto outcome = app_.run();
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(outcome.exit_code, 4);
  EXPECT_FALSE(outcome.restart);
  EXPECT_EQ(run_events_, (std::vector<std::string>{"exit_requested(3)", "exit_requested(4)", "exit"}));
}

TEST_F(AppTest, RestartIsAnExitRequestWithTheRestartStatus) {
  app_.on_setup([](AppHandle& app) -> std::expected<void, std::string> {
    // The loop thread is inside setup and blocked in join() here, so restart() must return without
    // waiting for the loop, or the two would wait for each other forever.
    std::thread([app] { app.restart(); }).join();  // from any thread
    return {};
  });
  auto outcome = app_.run();
  EXPECT_TRUE(outcome.restart);
  EXPECT_EQ(outcome.exit_code, kRestartExitCode);
  EXPECT_EQ(run_events_, (std::vector<std::string>{"exit_requested(2147483647)", "exit"}));
}

TEST_F(AppTest, FailedSetupEndsTheLoopWithoutTheExitEvent) {
  app_.on_setup([](AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no menu"); });
  auto outcome = app_.run();
  EXPECT_TRUE(outcome.setup_failed);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(run_events_.empty());
}

TEST_F(AppTest, CloseRequestOfMainHidesWhenPreventedAndOtherwiseEndsTheApplication) {
  app_.on_window_event([](Window& w, WindowEvent& e) {
    if (e.kind == WindowEventKind::close_requested && w.label() == "main") {
      e.prevent_close();
      (void)w.hide();
    }
  });
  // The window starts hidden, so without this show() the later check that closing hid it would
  // prove nothing.
  ASSERT_TRUE(app_.handle().get_window("main")->show());
  std::vector<bool> prevented;
  backend_->simulate_close_request("main", [&](bool p) { prevented.push_back(p); });
  backend_->simulate_reopen();
  backend_->simulate_menu("app-check-updates");
  std::vector<std::string> menu_ids;
  // Registered after simulate_menu and still given the id, so the event is delivered later and not
  // inside that call.
  app_.on_menu_event([&](AppHandle&, const MenuEvent& e) { menu_ids.push_back(e.id); });
  // Queued behind the simulated events, so it sees the state after the first close: hidden but
  // still there. The empty handler then replaces the preventing one, and the second close takes
  // the window away.
  backend_->post([&] {
    EXPECT_FALSE(backend_->window().visible);
    EXPECT_TRUE(backend_->window().exists);
    // Now a close nobody prevents: the last window goes and the application exits.
    app_.on_window_event([](Window&, WindowEvent&) {});
    backend_->simulate_close_request("main", [&](bool p) { prevented.push_back(p); });
  });
  auto outcome = app_.run();
  EXPECT_EQ(prevented, (std::vector<bool>{true, false}));
  EXPECT_EQ(menu_ids, (std::vector<std::string>{"app-check-updates"}));
  EXPECT_FALSE(app_.handle().get_window("main").has_value());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(run_events_, (std::vector<std::string>{"reopen", "exit_requested()", "exit"}));
}

TEST_F(AppTest, TerminationSignalsBecomeExitRequests) {
  // Has to come before setup raises SIGINT; otherwise the signal's default action would kill the
  // test process.
  app_.handle_termination_signals();
  // Counts exit requests only, since the && below skips the increment for other kinds. The first
  // is prevented and raises SIGTERM, the second passes.
  int requests = 0;
  app_.on_run_event([&](AppHandle&, RunEvent& e) {
    run_events_.push_back(describe(e));
    // The first (SIGINT) is held back, as a quit guard would; SIGTERM then passes.
    if (e.kind == RunEventKind::exit_requested && requests++ == 0) {
      e.prevent_exit();
      ::kill(::getpid(), SIGTERM);
    }
  });
  app_.on_setup([](AppHandle&) -> std::expected<void, std::string> {
    ::kill(::getpid(), SIGINT);
    return {};
  });
  auto outcome = app_.run();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(run_events_, (std::vector<std::string>{"exit_requested()", "exit_requested()", "exit"}));
  // The previous dispositions are back once the loop has ended.
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST_F(AppTest, MainWindowStartsHiddenAtItsConfiguredSize) {
  auto window = app_.handle().get_window("main");
  ASSERT_TRUE(window);
  EXPECT_FALSE(app_.handle().get_window("other"));
  EXPECT_EQ(window->is_visible(), false);
  EXPECT_EQ(window->outer_size(), (PhysicalSize{960, 640}));
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->set_focus());
  EXPECT_EQ(window->is_focused(), true);
  // The configured minimum holds.
  ASSERT_TRUE(window->set_size({100, 100}));
  // The requested 100x100 is raised to 900x560, and the width matters for the monitor check that
  // follows. At x 700 the window reaches to 1600, so 600 of its 900 pixels lie on B, which begins
  // at 1000.
  EXPECT_EQ(window->inner_size(), (PhysicalSize{900, 560}));
  backend_->set_monitors({Monitor{"A", {0, 0}, {1000, 800}, 1.0}, Monitor{"B", {1000, 0}, {2000, 1600}, 2.0}});
  ASSERT_TRUE(window->set_position({700, 10}));
  auto current = window->current_monitor();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->name, "B");
  ASSERT_TRUE(window->eval("window.focus()"));
  EXPECT_EQ(backend_->scripts(), std::vector<std::string>{"window.focus()"});

  backend_->fail_window_operations("window gone away");
  EXPECT_EQ(window->show().error(), "window gone away");
}

TEST_F(AppTest, DialogsAnswerLaterOnTheLoop) {
  // One entry per dialog, in order: the first is answered false without further help, the second
  // has no answer and is held until answer_held_dialogs.
  backend_->script_dialog_answers({false, std::nullopt});
  std::vector<bool> answers;
  app_.on_setup([&](AppHandle& app) -> std::expected<void, std::string> {
    MessageDialog d;
    d.title = "Quit?";
    d.kind = DialogKind::warning;
    d.ok_label = "Quit anyway";
    d.cancel_label = "Keep writing";
    app.show_message(d, [&](bool ok) { answers.push_back(ok); });
    app.show_message(d, [&](bool ok) {
      answers.push_back(ok);
      app_.handle().exit(0);
    });
    EXPECT_TRUE(answers.empty()) << "answers never arrive inside show_message";
    backend_->post([this] { backend_->answer_held_dialogs(true); });
    return {};
  });
  app_.run();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  ASSERT_EQ(backend_->dialogs().size(), 2u);
  EXPECT_EQ(backend_->dialogs()[0].dialog.cancel_label, "Keep writing");
}

TEST_F(AppTest, MenuIsInstalledAsAModel) {
  Menu menu{{MenuItem::submenu("Fennelstow", {MenuItem::standard(Predefined::about),
                                              MenuItem::item("app-check-updates", "Check for Updates…"),
                                              MenuItem::separator(),
                                              MenuItem::item("app-quit", "Quit Fennelstow", true, "CmdOrCtrl+Q")})}};
  ASSERT_TRUE(app_.handle().set_menu(menu));
  ASSERT_EQ(backend_->menus().size(), 1u);
  EXPECT_EQ(backend_->menus()[0], menu);
  backend_->fail_set_menu("cannot build item");
  EXPECT_EQ(app_.handle().set_menu(menu).error(), "cannot build item");
}

TEST_F(AppTest, PageStoreOperationsReachOnlyTheirOneKey) {
  // A key that was never written is a success holding null, not an error.
  EXPECT_EQ(*call("plugin:store|get", {{"path", "preferences.json"}, {"key", "show_recording_notification"}}),
            nullptr);
  ASSERT_TRUE(call("plugin:store|set",
                   {{"path", "preferences.json"}, {"key", "show_recording_notification"}, {"value", false}}));
  EXPECT_EQ(*call("plugin:store|get", {{"path", "preferences.json"}, {"key", "show_recording_notification"}}), false);
  // Written through to the file the back end shares.
  auto file = read_store_file(dir_ / "data" / "preferences.json");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["show_recording_notification"], false);

  // Refused here are another key in the right file, a path leading out of the data directory, and
  // the right key in another file.
  EXPECT_FALSE(call("plugin:store|get", {{"path", "preferences.json"}, {"key", "update_notified_version"}}));
  EXPECT_FALSE(call("plugin:store|set", {{"path", "../x.json"}, {"key", "show_recording_notification"}, {"value", 1}}));
  EXPECT_FALSE(call("plugin:store|get", {{"path", "onboarding-status.json"}, {"key", "show_recording_notification"}}));

  EXPECT_EQ(*call("plugin:window|is_focused"), false);
  ASSERT_TRUE(call("plugin:window|set_title", {{"title", "Fennelstow — Notes"}}));
  EXPECT_EQ(backend_->window().title, "Fennelstow — Notes");
  EXPECT_EQ(*call("plugin:os|platform"), "linux");
}

TEST(PathsTest, FollowTheXdgVariables) {
  const char* keep_data = std::getenv("XDG_DATA_HOME");
  const char* keep_config = std::getenv("XDG_CONFIG_HOME");
  const char* keep_home = std::getenv("HOME");
  // Copies are taken because setenv and unsetenv may invalidate the pointers getenv returned. The
  // pointers themselves serve later only to tell an unset variable from an empty one.
  const std::string saved_data = keep_data ? keep_data : "";
  const std::string saved_config = keep_config ? keep_config : "";
  const std::string saved_home = keep_home ? keep_home : "";

  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // relative: ignored
  auto paths = resolve_paths("com.fennelstow.app");
  EXPECT_EQ(paths.app_data_dir, std::filesystem::path("/xdg/data/com.fennelstow.app"));
  // The relative value gives way to .config under HOME. config_dir is the bare base directory,
  // while app_data_dir has the identifier appended.
  EXPECT_EQ(paths.config_dir, std::filesystem::path("/home/someone/.config"));

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  paths = resolve_paths("com.fennelstow.app");
  EXPECT_FALSE(paths.app_data_dir);
  EXPECT_FALSE(paths.config_dir);

  // The checks above are all EXPECT, not ASSERT: a failed ASSERT would return early and leave the
  // changed environment to later tests in the same process.
  auto restore = [](const char* name, const char* was, const std::string& value) {
    if (was) ::setenv(name, value.c_str(), 1);
    else ::unsetenv(name);
  };
  restore("XDG_DATA_HOME", keep_data, saved_data);
  restore("XDG_CONFIG_HOME", keep_config, saved_config);
  restore("HOME", keep_home, saved_home);
}

}  // namespace
}  // namespace app_lib::shell
