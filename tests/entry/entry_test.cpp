// The real executable, started in both of its modes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "confidential_security/worker.h"
#include "utils.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using confidential_security::Worker;

// In sanitizer builds the children run instrumented too, and the address
// sanitizer's own core-dump setting would meet the refused setrlimit.
// Harmless in normal builds. The workers started here directly end through
// _Exit on every refusal, before any leak check could meet their sandbox.
const bool kSanitizerOptions = setenv("ASAN_OPTIONS", "disable_coredump=0", 1) == 0;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
  return data;
}

// Runs a program to its end with empty input, collecting both outputs.
Outcome run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    // No display: the application mode must not open a window here.
    const std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    env_storage.emplace_back(entry);
  }
  for (const auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  Outcome o;
  o.out = slurp(out[0]);
  o.err = slurp(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

template <typename T>
T block_on(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(ProcessMode, WorkerModeNeedsTheExactFlagAsFirstArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool worker_mode;
    bool flag_present;
  };
  const std::vector<Case> cases = {
      {{"fennelstow", "--confidential-transcription-worker"}, true, true},
      {{"fennelstow", "--confidential-transcription-worker", "a", "b", "c"}, true, true},
      {{"fennelstow", "--confidential-transcription-worker "}, false, false},
      {{"fennelstow", "--confidential-transcription-worker=1"}, false, false},
      {{"fennelstow", "--CONFIDENTIAL-transcription-worker"}, false, false},
      {{"fennelstow", "x", "--confidential-transcription-worker"}, false, true},
      {{"--confidential-transcription-worker"}, false, true},
      {{"fennelstow"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_lib::selects_worker_mode(c.argv), c.worker_mode) << c.argv.back();
    EXPECT_EQ(app_lib::is_protected_speech_worker(c.argv), c.flag_present) << c.argv.back();
  }
}

TEST(ProcessMode, OwnCommandLineIsRead) {
  const auto args = app_lib::own_command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("entry_test"), std::string::npos);
  EXPECT_FALSE(app_lib::is_protected_speech_worker());
}

// Without a display the application logs its start and then stops for want of
// a window, which is enough to tell its mode from the worker's.
TEST(ApplicationMode, StartsAndLogsWhenTheFlagIsNotExactlyFirst) {
  const std::vector<std::vector<std::string>> lines = {
      {FENNELSTOW_EXE},
      {FENNELSTOW_EXE, "--confidential-transcription-worker "},
      {FENNELSTOW_EXE, "--confidential-transcription-worker=1"},
      {FENNELSTOW_EXE, "other", "--confidential-transcription-worker"},
  };
  // A state folder of this run's own, not a fixed name in the /tmp that
  // concurrent runs share.
  std::string state = (std::filesystem::temp_directory_path() / "fennelstow-entry-test-state-XXXXXX").string();
  ASSERT_NE(::mkdtemp(state.data()), nullptr);
  const std::filesystem::path log = std::filesystem::path(state) / "com.fennelstow.app" / "fennelstow.log";
  for (const auto& argv : lines) {
    std::filesystem::remove(log);
    const Outcome o = run_program(argv, {"FENNELSTOW_LOG=off", "XDG_STATE_HOME=" + state});
    EXPECT_EQ(o.status, 1) << argv.back();
    // The level variable is forced to info, whatever the user set: the start
    // is in the log file, which the terminal names first.
    std::ifstream in(log);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find(" INFO  fennelstow] Starting application...\n"), std::string::npos) << file;
    EXPECT_TRUE(o.err.starts_with("Fennelstow writes its log to \"" + log.string() +
                                  "\"; this terminal shows only its warnings and errors.\n"))
        << o.err;
    // After that line the terminal has warnings and errors only (the stop
    // for want of a display is one), each of them in the file too.
    std::istringstream terminal(o.err.substr(o.err.find('\n') + 1));
    for (std::string line; std::getline(terminal, line);) {
      if (!line.starts_with("[")) continue;  // the toolkit's own messages
      EXPECT_TRUE(line.find(" WARN  ") != std::string::npos || line.find(" ERROR ") != std::string::npos) << line;
      EXPECT_NE(file.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(o.out, "");
  }
  std::filesystem::remove_all(state);
}

// WebKit automation lets whoever reaches its port drive the window: only the
// real-window tests' build of the executable reads the switch for it.
TEST(ApplicationMode, OnlyTheTestBuildReadsTheAutomationSwitch) {
  auto contents = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string shipped = contents(FENNELSTOW_EXE);
  const std::string automation = contents(FENNELSTOW_AUTOMATION_EXE);
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(shipped.find("FENNELSTOW_WEBDRIVER_AUTOMATION"), std::string::npos);
  EXPECT_NE(automation.find("FENNELSTOW_WEBDRIVER_AUTOMATION"), std::string::npos);
}

TEST(ApplicationMode, RefusesToStartWithoutDumpProtection) {
  const Outcome o = run_program({SECCOMP_LAUNCHER, "prlimit64", "setrlimit", "--", FENNELSTOW_EXE});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Cannot establish required memory-dump protection\n");
  EXPECT_EQ(o.out, "");
}

TEST(WorkerMode, StartupRefusalsArriveAsTheHandshakeError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--confidential-transcription-worker"}, "Invalid speech worker arguments"},
      {{"--confidential-transcription-worker", "parakeet", "tiny"}, "Invalid speech worker arguments"},
      {{"--confidential-transcription-worker", "whisper", "tiny", "/tmp"}, "Unsupported speech worker"},
      // Real engines: a folder without the model fails the start, after the sandbox is in place.
      {{"--confidential-transcription-worker", "localWhisper", "m", "/tmp"},
       "Cannot load speech model 'm' in protected worker"},
      {{"--confidential-transcription-worker", "parakeet", "tiny", "/tmp"}, "Cannot initialize Parakeet"},
  };
  for (const auto& c : cases) {
    auto spawned = block_on([&]() -> boost::asio::awaitable<std::string> {
      auto worker = co_await Worker::spawn(FENNELSTOW_EXE, c.args);
      co_return worker ? std::string("started") : worker.error();
    }());
    EXPECT_EQ(spawned, c.error);
    // The same start run directly: only the error line, status 1, no log.
    std::vector<std::string> argv{FENNELSTOW_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome o = run_program(argv);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "confidential-worker-error-v1:" + c.error + "\n");
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
