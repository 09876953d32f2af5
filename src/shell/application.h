#pragma once
// Building and running the application on a back end: the command registry,
// the handlers, single instance, termination signals and the exit path.
//
// Exit: AppHandle::exit(code) (or a signal, or the platform) raises the
// exit-requested run event on the main thread; unless a handler prevents it
// the loop ends, the exit run event follows, and run() returns the status.
// A status of kRestartExitCode asks the caller to start the process again
// (shell/process.h).
//
// The real start, in order:
//   shell::remember_executable();
//   auto runtime = runtime::Runtime::multi_thread();
//   shell::Application app(config, shell::resolve_paths(config.identifier), backend, runtime.handle());
//   app.enable_single_instance(on_second_start, argv);
//   app.handle_termination_signals();
//   build_application(app);
//   auto outcome = app.run();           // the exit run event has run
//   runtime.shutdown();
//   if (outcome.restart) shell::restart_process(argv);
//   std::exit(outcome.exit_code);
// The harness builds the same way on the headless back end, without the
// single-instance and signal steps.
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/events.h"
#include "shell/paths.h"

namespace app_lib::shell {

class Backend;

using SetupHandler = std::function<std::expected<void, std::string>(AppHandle&)>;
using MenuHandler = std::function<void(AppHandle&, const MenuEvent&)>;
using WindowHandler = std::function<void(Window&, WindowEvent&)>;
using RunHandler = std::function<void(AppHandle&, RunEvent&)>;
// A second start handed over its arguments and working directory.
using SecondInstanceHandler =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

struct RunOutcome {
  int exit_code = 0;
  // The status was kRestartExitCode.
  bool restart = false;
  // Another instance was running and got our arguments; nothing else ran.
  bool handed_over = false;
  // The setup handler failed; the loop ended at once with status 1 and no
  // exit event.
  bool setup_failed = false;
};

class Application {
 public:
  Application(AppConfig config, Paths paths, std::shared_ptr<Backend> backend, runtime::RuntimeHandle runtime);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  AppHandle& handle() noexcept;
  // Holds the built-in shell operations (shell/operations.h) from the start.
  CommandRegistry& commands() noexcept;

  void on_setup(SetupHandler handler);
  void on_menu_event(MenuHandler handler);
  void on_window_event(WindowHandler handler);
  void on_run_event(RunHandler handler);

  // Only one process per user: run() first offers `argv` (as main got it,
  // program name included) and the working directory to a running instance and returns handed_over when one took
  // them; otherwise this process listens and calls `handler` on the main
  // thread for each later start. Without this call run() opens no socket.
  void enable_single_instance(SecondInstanceHandler handler, std::vector<std::string> argv);

  // While run() runs, SIGTERM and SIGINT become exit requests without a
  // status (the exit-requested event sees nullopt; the exit status is 0).
  void handle_termination_signals();

  // Runs the loop on the calling thread until the application exits.
  RunOutcome run();

  // Calls a command as the front end would (tests, harness). An unmatched
  // name answers errors::not_found.
  std::future<CommandResult> invoke(std::string command,
                                    Payload payload = nlohmann::ordered_json::object(),
                                    std::string window_label = "main");

 private:
  std::shared_ptr<detail::AppCore> core_;
  AppHandle handle_;
  bool single_instance_enabled_ = false;
  SecondInstanceHandler single_instance_handler_;
  std::vector<std::string> single_instance_argv_;
  bool signals_enabled_ = false;
};

}  // namespace app_lib::shell
