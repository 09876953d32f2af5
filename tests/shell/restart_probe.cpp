// Starts the application on the headless back end with single instance,
// prints its generation, restarts once ("first" -> "second") the way the real
// start does, then exits.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "shell/process.h"

// Runs the application with a setup callback that asks for either a restart or an exit, then turns
// the outcome of run() into output and an exit code. The generation argument picks the branch, and
// the restarted process gets a different one, which ends the chain after one restart.
int main(int argc, char** argv) {
  namespace shell = app_lib::shell;
  shell::remember_executable();
  if (argc < 3) return 2;
  const std::filesystem::path dir = argv[1];
  const std::string generation = argv[2];
  const std::vector<std::string> args(argv, argv + argc);

  auto runtime = app_lib::runtime::Runtime::multi_thread();
  auto config = shell::default_config();
  shell::Application app(config, shell::fixed_paths(dir, dir / "config"),
                         std::make_shared<shell::HeadlessBackend>(config.main_window), runtime.handle());
  app.enable_single_instance({}, args);
  app.on_setup([&](shell::AppHandle& handle) -> std::expected<void, std::string> {
    std::printf("%s\n", generation.c_str());
    std::fflush(stdout);
    if (generation == "first") {
      handle.restart();
    } else {
      handle.exit(7);
    }
    return {};
  });
  const auto outcome = app.run();
  runtime.shutdown();
  // Checked first: a run that was handed over reports success, whatever the other outcome fields
  // hold.
  if (outcome.handed_over) {
    std::printf("handed-over\n");
    return 0;
  }
  if (outcome.restart) {
    // Arguments {probe, dir, "first"} become {probe, dir, "second"}, and that run exits with 7.
    // Returning from this call at all means the restart failed.
    auto failed = shell::restart_process({args[0], args[1], "second"});
    std::printf("error: %s\n", failed.error().c_str());
    return 1;
  }
  return outcome.exit_code;
}
