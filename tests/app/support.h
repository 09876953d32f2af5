#pragma once
// Shared helpers of the application tests: temporary folders, waiting for a
// condition (a guard against hangs, not a timing check), the application
// on the headless back end, and child processes with captured output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace app_test {

namespace fs = std::filesystem;

using TempDir = fennelstow_test::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// Polls until `done` holds; false only if it never does within a minute.
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The application built by build_application on the headless back end,
// with its loop on a thread of its own.
class HeadlessApp {
 public:
  HeadlessApp()
      : backend_(std::make_shared<app_lib::shell::HeadlessBackend>()),
        runtime_(app_lib::runtime::Runtime::multi_thread()) {}

  ~HeadlessApp() {
    if (loop_.joinable()) {
      backend_->quit_loop();
      loop_.join();
    }
    runtime_.shutdown();
    app_.reset();
  }

  void build(app_lib::Services services) {
    app_.emplace(app_lib::shell::default_config(), app_lib::shell::fixed_paths(dir_ / "data", dir_ / "config"),
                 backend_, runtime_.handle());
    app_lib::build_application(*app_, std::move(services));
  }

  void start() {
    outcome_future_ = outcome_.get_future();
    loop_ = std::thread([this] { outcome_.set_value(app_->run()); });
  }

  // Runs on the loop after everything posted before it.
  void sync() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    backend_->post([done] { done->set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  // The loop's outcome once it ends by itself.
  app_lib::shell::RunOutcome finish() {
    EXPECT_EQ(outcome_future_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    loop_.join();
    return outcome_future_.get();
  }

  bool loop_ended() { return outcome_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  app_lib::shell::CommandResult call(std::string command, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    auto future = app_->invoke(std::move(command), std::move(args));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  app_lib::shell::Application& app() { return *app_; }
  app_lib::shell::AppHandle& handle() { return app_->handle(); }
  app_lib::shell::HeadlessBackend& backend() { return *backend_; }
  app_lib::runtime::Runtime& runtime() { return runtime_; }
  const fs::path& dir() const { return dir_.path(); }
  fs::path data_dir() const { return dir_ / "data"; }

 private:
  TempDir dir_;
  std::shared_ptr<app_lib::shell::HeadlessBackend> backend_;
  app_lib::runtime::Runtime runtime_;
  std::optional<app_lib::shell::Application> app_;
  std::promise<app_lib::shell::RunOutcome> outcome_;
  std::future<app_lib::shell::RunOutcome> outcome_future_;
  std::thread loop_;
};

// A child process: stdin and stdout on pipes, stderr into a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& stderr_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  ~Child() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(stdin_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("write failed");
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The next line; nullopt at end of output (or after a minute of silence).
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> read_all_lines() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(std::move(*line));
    return lines;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

}  // namespace app_test
