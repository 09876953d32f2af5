#pragma once
// Shared helpers of the transcription tests: the application on the headless
// shell (events recorded), the worker started by hand over raw pipes, and
// the list of this process's live children.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace transcription_test {

namespace fs = std::filesystem;

// Live (not zombie) children of this process; zombies are reaped on the way.
inline std::vector<pid_t> live_children() {
  std::vector<pid_t> live;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (state == 'Z') {
      ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    live.push_back(pid);
  }
  ::closedir(proc);
  return live;
}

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
class RawWorker {
 public:
  explicit RawWorker(const std::vector<std::string>& worker_args) : RawWorker(Program{"/proc/self/exe"}, worker_args) {}
  // Another executable started in worker mode.
  struct Program {
    std::string path;
  };
  RawWorker(const Program& program, const std::vector<std::string>& worker_args) {
    std::vector<std::string> argv{program.path, "--confidential-transcription-worker"};
    argv.insert(argv.end(), worker_args.begin(), worker_args.end());
    start(argv);
  }
  // Any command line for this executable (argv[0] is added).
  static std::unique_ptr<RawWorker> with_command_line(std::vector<std::string> args) {
    auto worker = std::unique_ptr<RawWorker>(new RawWorker());
    args.insert(args.begin(), "/proc/self/exe");
    worker->start(args);
    return worker;
  }
  ~RawWorker() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RawWorker(const RawWorker&) = delete;
  RawWorker& operator=(const RawWorker&) = delete;

  pid_t pid() const { return pid_; }

  // False when the worker stopped reading.
  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line without its line feed; nullopt at the end of output (or a
  // hang of a minute, which fails the test anyway).
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Everything up to the end of output.
  std::string read_rest() {
    while (fill()) {
    }
    return std::exchange(buffer_, std::string());
  }

  // The wait status once the process has ended.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  // Exit status, or -signal.
  int exit_code() {
    const int status = wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  RawWorker() = default;

  void start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed");
    }
  }

  bool fill() {
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

}  // namespace transcription_test
