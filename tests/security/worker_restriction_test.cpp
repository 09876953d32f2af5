/*
 * Runs a separate probe executable that puts itself under restrict_worker's limits, then judges
 * what it could still do. run_probe spawns it with a mode and a scratch directory, reads its
 * report through a pipe until the probe ends, and turns the lines into a map that the tests
 * compare. The SandboxProbe tests also look at the directory itself, so a wrong report alone
 * cannot make them pass. The last two tests need process trees of their own: one checks the
 * refusal in a throwaway child, the other kills a worker's parent and waits for the worker to end.
 */
#include "confidential_security/worker_restriction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace confidential_security {
namespace {

namespace fs = std::filesystem;

// With a null attribute, size 0 and the version flag, the call creates no ruleset and returns the
// Landlock ABI version. Version 3 is the first that can restrict truncation. A kernel without
// Landlock gives -1, which also counts as no.
bool kernel_has_landlock_with_truncate() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 3;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProbeRun {
  // Stays -1 if the pipe or the spawn fails. WIFEXITED is false for that value, so the tests stop
  // at their first assertion.
  int status = -1;
  std::string output;
  std::map<std::string, std::string> results;  // probe -> "ok" | "denied EPERM" ...
};

// Runs the probe as a real child process and collects its report.
ProbeRun run_probe(const std::string& mode, const std::string& dir) {
  ProbeRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the probe keeps its stdout while both original pipe
  // ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* const argv[] = {const_cast<char*>(SANDBOX_PROBE_PATH), const_cast<char*>(mode.c_str()),
                        const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before the read loop, which would otherwise never
  // see end of file.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return run;
  }
  char buffer[4096];
  // Drains the pipe before waitpid: a probe with more output than the pipe holds would block on
  // its write and never exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  waitpid(pid, &run.status, 0);
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first space only, so "create denied EPERM" becomes "create" -> "denied EPERM".
    // A line without a space is skipped, and a repeated name keeps its last answer.
    const auto space = line.find(' ');
    if (space != std::string::npos) run.results[line.substr(0, space)] = line.substr(space + 1);
  }
  return run;
}

class SandboxProbe : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in this buffer, so dir_ can only be set from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "sandbox-probe-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "existing.txt") << "original";
    std::ofstream(dir_ / "model.bin") << "weights";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_P(SandboxProbe, OnlyThreadsReadsAndOpenDescriptorsStayUsable) {
  const std::string mode = GetParam();
  const ProbeRun run = run_probe(mode, dir_.string());
  SCOPED_TRACE("probe output:\n" + run.output);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;

  // Landlock answers EACCES, the system-call filter EPERM; which one
  // denied a file write is only known where the kernel has Landlock.
  const bool landlock_denies = mode == "landlock" && kernel_has_landlock_with_truncate();
  const std::string file_denial = landlock_denies ? "denied EACCES" : "denied EPERM";
  const std::map<std::string, std::string> expected{
      {"restrict", "ok"},
      {"dumps", "off"},
      {"watcher", "running"},
      {"inherited-write", "ok"},
      {"socket", "denied EPERM"},
      {"socketpair", "denied EPERM"},
      {"create", file_denial},
      {"open-for-write", file_denial},
      {"truncate", file_denial},
      {"rename", file_denial},
      {"unlink", file_denial},
      {"mkdir", file_denial},
      {"symlink", file_denial},
      {"chmod", "denied EPERM"},
      {"fork", "denied EPERM"},
      {"io_uring", "denied EPERM"},
      {"thread", "ok"},
      {"read", "ok"},
      {"exec", "denied EPERM"},
  };
  // Comparing whole maps also fails on a probe that is missing from the report or was not
  // expected.
  EXPECT_EQ(run.results, expected);

  EXPECT_EQ(read_file(dir_ / "existing.txt"), "original");
  EXPECT_EQ(read_file(dir_ / "inherited.txt"), "kept");
  // symlink_status does not follow links, so even a dangling "link" would count as present.
  for (const char* absent : {"created.txt", "renamed.txt", "made", "link"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / absent))) << absent;
}

INSTANTIATE_TEST_SUITE_P(LandlockOnAndOff, SandboxProbe, ::testing::Values("landlock", "seccomp"),
                         [](const auto& info) { return std::string(info.param); });

// Landlock binds only the thread that enters it (on most kernels), so a
// thread already running then must be held back by other means.
TEST_F(SandboxProbe, ThreadRunningBeforeTheSandboxCannotWriteEither) {
  // The mode is a literal because a plain TEST_F has no parameter, and GetParam() must not be
  // called here.
  const ProbeRun run = run_probe("threaded", dir_.string());
  SCOPED_TRACE("probe output:\n" + run.output);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  EXPECT_EQ(run.results.at("restrict"), "ok");
  EXPECT_TRUE(run.results.at("sibling-create").starts_with("denied ")) << run.results.at("sibling-create");
  EXPECT_FALSE(fs::exists(dir_ / "sibling.txt"));
}

std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// The restriction cannot be undone, so it is tried in a child process.
TEST(RestrictWorker, RefusesAnOrphanedWorkerAndStartsNoThread) {
  using GetParent = pid_t (*)();
  // getppid gives 1 for a process adopted by init, and 0 when the parent lies outside its PID
  // namespace.
  for (const GetParent orphaned : {GetParent{[] { return pid_t{1}; }}, GetParent{[] { return pid_t{0}; }}}) {
    EXPECT_EXIT(
        {
          const std::size_t before = threads_of_this_process();
          const auto result = restrict_worker({.get_parent = orphaned});
          const std::size_t after = threads_of_this_process();
          const std::string outcome = result ? "success" : result.error();
          if (outcome != "Model worker has no supervising parent" || after != before) {
            std::fprintf(stderr, "%s; threads %zu -> %zu\n", outcome.c_str(), before, after);
            _exit(1);
          }
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Reads one line from `fd`, giving up after `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // Waits in slices of 100 ms so the deadline is checked again. A timeout or an interrupted poll
    // just goes round once more.
    if (poll(&ready, 1, 100) <= 0) continue;
    char c;
    // Reading byte by byte leaves everything after the newline in the pipe for the next call.
    if (read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
  return line;
}

TEST(ParentWatch, WorkerEndsWithStatusZeroOnceItsParentIsGone) {
  // Orphans of our descendants come to us, so the worker can be reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t application = fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    if (fork() == 0) {
      dup2(out[1], STDOUT_FILENO);
      execl(SANDBOX_PROBE_PATH, SANDBOX_PROBE_PATH, "watch", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (;;) pause();
  }
  close(out[1]);

  const std::chrono::seconds generous{20};
  ASSERT_EQ(read_line(out[0], generous), "restrict ok");
  const std::string ready = read_line(out[0], generous);
  close(out[0]);
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  // The worker is a grandchild, so its pid is known here only from its own "ready" line.
  const pid_t worker = std::stoi(ready.substr(6));

  kill(application, SIGKILL);
  waitpid(application, nullptr, 0);

  const auto deadline = std::chrono::steady_clock::now() + generous;
  int status = 0;
  pid_t reaped = 0;
  // 0 means the worker is still running.
  while ((reaped = waitpid(worker, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (reaped != worker) {
    kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
    FAIL() << "the worker outlived its parent";
  }
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace confidential_security
