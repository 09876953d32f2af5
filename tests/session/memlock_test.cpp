// The store against the kernel's own limit on locked memory: a forked child
// lowers RLIMIT_MEMLOCK and gives up CAP_IPC_LOCK (which would lift the
// limit), then runs the store with the real memory calls and reports back
// through a pipe. The kernel's count of locked memory (VmLck) shows what
// the store still holds.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "confidential/session_store.h"

namespace app_lib::confidential {
namespace {

const std::string kLockError(confidential_security::kLockError);
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

bool drop_ipc_lock_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned index = CAP_IPC_LOCK / 32;
  const unsigned bit = 1u << (CAP_IPC_LOCK % 32);
  data[index].effective &= ~bit;
  data[index].permitted &= ~bit;
  data[index].inheritable &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) return false;
  (void)prctl(PR_CAPBSET_DROP, CAP_IPC_LOCK, 0, 0, 0);  // refused without CAP_SETPCAP: harmless
  return true;
}

// Locked memory of this process in bytes, as the kernel counts it.
std::size_t locked_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmLck:")) return std::stoul(line.substr(6)) * 1024;
  }
  return static_cast<std::size_t>(-1);
}

// Runs `body` in a child under the lowered limit; its answer is the
// child's report, empty when every check held.
std::string in_limited_child(rlim_t limit, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    const rlimit lowered{limit, limit};
    if (!drop_ipc_lock_capability()) {
      report = "could not drop CAP_IPC_LOCK";
    } else if (setrlimit(RLIMIT_MEMLOCK, &lowered) != 0) {
      report = "could not lower RLIMIT_MEMLOCK";
    } else {
      report = body();
    }
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child did not exit cleanly)";
  return report;
}

// AddressSanitizer replaces mlock with a no-op that always succeeds, so the
// kernel's limit cannot be shown in that build (the injected failures of
// the store's own tests still run there).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMlockIsReal = false;
#else
constexpr bool kMlockIsReal = true;
#endif

class SessionStoreMemoryLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kMlockIsReal) GTEST_SKIP() << "mlock is intercepted by the address sanitizer";
  }
};

#define CHECK_OR_REPORT(condition, what) \
  if (!(condition)) return std::string(what) + " [line " + std::to_string(__LINE__) + "]"

TEST_F(SessionStoreMemoryLimit, NoLockableMemoryRefusesTheSessionWithTheLimitText) {
  const std::string report = in_limited_child(0, [] {
    SessionStore store;
    auto begun = store.begin_session();
    CHECK_OR_REPORT(!begun.has_value(), "begin succeeded without lockable memory");
    CHECK_OR_REPORT(begun.error() == kLockError, "begin answered: " + begun.error());
    CHECK_OR_REPORT(locked_bytes() == 0, "memory stayed locked");
    CHECK_OR_REPORT(!store.take_session_elapsed().has_value(), "a session began");
    return std::string();
  });
  EXPECT_EQ(report, "");
}

TEST_F(SessionStoreMemoryLimit, RunningOutMidSessionFailsItAndReleasesItsSegments) {
  // Room for the begin probe and a little more; once the probe is given
  // back, every page of the limit can hold a one-page segment.
  const rlim_t limit = kLockProbeBytes + 8 * kPage;
  const std::uint64_t pages = limit / kPage;
  const std::string report = in_limited_child(limit, [pages] {
    SessionStore store;
    CHECK_OR_REPORT(store.begin_session().has_value(), "first begin failed");
    for (std::uint64_t i = 0; i < 3; ++i) {
      CHECK_OR_REPORT(store.record_segment({"held words", i, 0.0, 1.0}).has_value(), "held segment refused");
    }
    store.finalize_active_session("held");
    CHECK_OR_REPORT(locked_bytes() == 3 * kPage, "held transcript not locked page by page");

    CHECK_OR_REPORT(store.begin_session().has_value(), "second begin failed");
    std::string error;
    std::uint64_t stored = 0;
    for (std::uint64_t i = 0; i < 100 && error.empty(); ++i) {
      auto recorded = store.record_segment({"some spoken words", i, 0.0, 1.0});
      if (recorded) {
        ++stored;
      } else {
        error = recorded.error();
      }
    }
    CHECK_OR_REPORT(error == kLockError, "recording ended with: " + error);
    CHECK_OR_REPORT(stored == pages - 3, "stored " + std::to_string(stored) + " segments before the limit");
    CHECK_OR_REPORT(store.active_session_failed(), "the session did not fail");
    CHECK_OR_REPORT(!store.has_active_transcript(), "active segments kept");
    CHECK_OR_REPORT(store.memory_in_use().buffers == 3, "the store still counts active buffers");
    CHECK_OR_REPORT(locked_bytes() == 3 * kPage, "active segments still locked");

    auto late = store.record_segment({"late", 999, 0.0, 1.0});
    CHECK_OR_REPORT(!late && late.error() == kSessionFailed, "a failed session took a segment");
    CHECK_OR_REPORT(store.finalize_active_session("lost") == SessionStats{}, "a failed session finalised text");
    CHECK_OR_REPORT(!store.has_transcript("lost"), "a failed session was filed");

    store.discard_all();
    CHECK_OR_REPORT(locked_bytes() == 0, "discard_all left memory locked");
    CHECK_OR_REPORT(store.memory_in_use() == MemoryInUse{}, "discard_all left buffers");
    CHECK_OR_REPORT(store.begin_session().has_value(), "begin after discard_all failed");
    return std::string();
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace app_lib::confidential
