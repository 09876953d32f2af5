#pragma once
// Shared helpers of the transcription tests: the application on the headless
// shell (events recorded), the worker started by hand over raw pipes, and
// the list of this process's live children.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace transcription_test {

namespace fs = std::filesystem;

using fennelstow_test::live_children;
using TempDir = fennelstow_test::TempDir;

// The application shell without a window: emitted events are recorded.
class TestApp {
 public:
  TestApp()
      : backend_(std::make_shared<app_lib::shell::HeadlessBackend>()),
        runtime_(app_lib::runtime::Runtime::multi_thread()),
        app_(std::make_unique<app_lib::shell::Application>(
            app_lib::shell::default_config(), app_lib::shell::fixed_paths(dir_.path() / "data", dir_.path() / "config"),
            backend_, runtime_.handle())) {}
  ~TestApp() {
    runtime_.shutdown();
    app_.reset();
  }

  app_lib::shell::AppHandle handle() { return app_->handle(); }
  app_lib::runtime::Runtime& runtime() { return runtime_; }
  std::vector<app_lib::shell::RecordedEvent> events() const { return backend_->events(); }
  std::vector<app_lib::shell::RecordedEvent> events(std::string_view name) const {
    std::vector<app_lib::shell::RecordedEvent> matching;
    for (auto& event : backend_->events()) {
      if (event.name == name) matching.push_back(event);
    }
    return matching;
  }
  void clear_events() { backend_->clear_recordings(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

 private:
  TempDir dir_;
  std::shared_ptr<app_lib::shell::HeadlessBackend> backend_;
  app_lib::runtime::Runtime runtime_;
  std::unique_ptr<app_lib::shell::Application> app_;
};

// This executable started in worker mode by hand: raw lines, exit status.
// Its standard error is discarded.
class RawWorker : public fennelstow_test::ChildProcess {
 public:
  // Another executable started in worker mode.
  struct Program {
    std::string path;
  };
  explicit RawWorker(const std::vector<std::string>& worker_args) : RawWorker(Program{"/proc/self/exe"}, worker_args) {}
  RawWorker(const Program& program, const std::vector<std::string>& worker_args)
      : RawWorker(CommandLine{worker_command_line(program, worker_args)}) {}
  // Any command line for this executable (argv[0] is added).
  static std::unique_ptr<RawWorker> with_command_line(std::vector<std::string> args) {
    args.insert(args.begin(), "/proc/self/exe");
    return std::unique_ptr<RawWorker>(new RawWorker(CommandLine{std::move(args)}));
  }

 private:
  struct CommandLine {
    std::vector<std::string> argv;
  };
  explicit RawWorker(const CommandLine& command)
      : ChildProcess(command.argv, {.stderr_to = fennelstow_test::Stderr::discard()}) {}

  static std::vector<std::string> worker_command_line(const Program& program,
                                                      const std::vector<std::string>& worker_args) {
    std::vector<std::string> argv{program.path, "--confidential-transcription-worker"};
    argv.insert(argv.end(), worker_args.begin(), worker_args.end());
    return argv;
  }
};

}  // namespace transcription_test
