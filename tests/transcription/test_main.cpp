// Entry of the transcription test executables. Worker mode is recognised
// before the test framework starts, because the tests start this very
// executable as the protected speech worker (with the engines it links, see
// worker_engines.h). The process is a child subreaper, so a worker orphaned
// by a test lands here, and after every test no child process may be left.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "confidential/speech_worker.h"
#include "support.h"
#include "worker_engines.h"

namespace {

// Starts this executable as a worker with the given arguments, writes its
// pid on standard output and exits at once, orphaning it.
int orphan_worker(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  std::string flag = "--confidential-transcription-worker";
  argv.push_back(self.data());
  argv.push_back(flag.data());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 2;
  // Leave only once the worker watches its parent (the watch thread starts
  // after the parent has been recorded), so that the parent it recorded is
  // this helper.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (bool watching = false; !watching && std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "parent-watch") watching = true;
    }
    if (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string line = std::to_string(pid) + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 2;
  std::_Exit(0);
}

class NoChildLeft : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<pid_t> left;
    for (;;) {
      left = transcription_test::live_children();
      if (left.empty() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t pid : left) {
      ADD_FAILURE() << "child process " << pid << " outlived its test";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--confidential-transcription-worker") {
    // _Exit: the worker's status is its answer; nothing may run after it.
    std::_Exit(app_lib::confidential::speech_worker::worker_main(std::vector<std::string>(args.begin() + 2, args.end()),
                                                                 transcription_test::worker_engines()));
  }
  if (args.size() >= 2 && args[1] == "--orphan-worker") {
    return orphan_worker(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new NoChildLeft);
  return RUN_ALL_TESTS();
}
