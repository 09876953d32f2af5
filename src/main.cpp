// Process entry: the application, or the protected speech worker when the
// worker flag is the first argument.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_setup.h"
#include "confidential/speech_worker.h"
#include "confidential_security/dump_protection.h"
#include "lib.h"
#include "runtime/runtime.h"
#include "utils.h"

namespace {

int run_worker(std::vector<std::string> args) {
  // Single-threaded: the worker's sandbox covers only threads started after
  // it, so nothing may start one before the loop restricts the process.
  std::optional<app_lib::runtime::Runtime> runtime;
  try {
    runtime.emplace(app_lib::runtime::Runtime::current_thread());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker runtime could not be built: %s\n", e.what());
    return 101;
  }
  try {
    if (!runtime->block_on(app_lib::confidential::speech_worker::run(std::move(args)))) std::_Exit(1);
  } catch (...) {
    std::_Exit(1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A worker that dies mid-exchange must not take the application with it.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> command_line(argv, argv + argc);
  if (app_lib::selects_worker_mode(command_line)) {
    return run_worker(std::vector<std::string>(command_line.begin() + 2, command_line.end()));
  }

  if (!confidential_security::disable_process_dumps()) {
    std::fputs("Cannot establish required memory-dump protection\n", stderr);
    return 1;
  }
  setenv(app_lib::common::log::kLogLevelVariable, "info", 1);
  app_lib::common::log::init();
  app_lib::common::log::info("fennelstow", "Starting application...");
  app_lib::run();
  return 0;
}
