// Process entry: the application, or the protected speech worker when the
// worker flag is the first argument.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/library_memory.h"
#include "common/log.h"
#include "common/log_setup.h"
#include "common/memory.h"
#include "confidential/speech_worker.h"
#include "confidential_security/dump_protection.h"
#include "lib.h"
#include "runtime/runtime.h"
#include "utils.h"

int main(int argc, char** argv) {
  // Before any thread starts: threads made later share the bounded arenas.
  app_lib::common::memory::bound_allocator_arenas();
  // Before anything can touch libcurl or OpenSSL, so their heaps are wiped too.
  if (auto routed = app_lib::common::library_memory::route(); !routed) {
    std::fprintf(stderr, "Cannot wipe library memory: %s\n", routed.error().c_str());
    return 1;
  }
  // A worker that dies mid-exchange must not take the application with it.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> command_line(argv, argv + argc);
  if (app_lib::selects_worker_mode(command_line)) {
    return app_lib::confidential::speech_worker::worker_main(
        std::vector<std::string>(command_line.begin() + 2, command_line.end()));
  }

  // Outside hosts and trust anchors are fixed in the application: the test
  // harness's option to replace them is refused, not read.
  for (std::size_t i = 1; i < command_line.size(); ++i) {
    if (command_line[i] == "--test-config" || command_line[i].starts_with("--test-config=")) {
      std::fputs("fennelstow: unknown option --test-config\n", stderr);
      return 2;
    }
  }

  if (!confidential_security::disable_process_dumps()) {
    std::fputs("Cannot establish required memory-dump protection\n", stderr);
    return 1;
  }
  setenv(app_lib::common::log::kLogLevelVariable, "info", 1);
  app_lib::start_logging();
  app_lib::common::log::info("fennelstow", "Starting application...");
  app_lib::RunOptions options;
#ifdef FENNELSTOW_WINDOW_AUTOMATION
  // The real-window tests' build only (never shipped): WebKitWebDriver starts
  // it with this variable set, which is dropped at once, so the
  // application's children and a restart run without it.
  const char* automation = std::getenv("FENNELSTOW_WEBDRIVER_AUTOMATION");
  options.window_automation = automation != nullptr && std::strcmp(automation, "1") == 0;
  ::unsetenv("FENNELSTOW_WEBDRIVER_AUTOMATION");
#endif
  app_lib::run(options);
  return 0;
}
