/*
 * Checks disable_process_dumps from outside and from inside. One test calls it three times in a
 * child process, then reads the outcome back from /proc and prctl instead of relying on its return
 * value. The other passes in a limit setter that refuses, and checks both the error text and the
 * request that setter received.
 */
#include "confidential_security/dump_protection.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace confidential_security {
namespace {

// The soft and hard core-file limits as /proc reports them.
std::string core_limits_from_proc() {
  std::ifstream limits("/proc/self/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max core file size")) {
      // sizeof counts the terminating NUL, so subtracting 1 cuts exactly the label. Extraction
      // skips the padding and stops after the soft and hard columns.
      std::istringstream fields(line.substr(sizeof "Max core file size" - 1));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "absent";
}

// Protections are for life, so they are tried in a child process.
TEST(DisableProcessDumps, SucceedsEveryTimeAndLeavesNoWayToDump) {
  EXPECT_EXIT(
      {
        for (int call = 1; call <= 3; ++call) {
          if (auto result = disable_process_dumps(); !result) {
            std::fprintf(stderr, "call %d: %s\n", call, result.error().c_str());
            _exit(1);
          }
        }
        const std::string limits = core_limits_from_proc();
        const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        if (limits != "0 0" || dumpable != 0) {
          std::fprintf(stderr, "core limits %s, dumpable %d\n", limits.c_str(), dumpable);
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Starting values no expected result matches, so the checks hold only once refuse_limit has run.
int seen_resource = -1;
rlimit seen_limit{1, 1};

int refuse_limit(int resource, const rlimit* limit) {
  seen_resource = resource;
  seen_limit = *limit;
  errno = EPERM;
  return -1;
}

TEST(DisableProcessDumps, RefusedCoreLimitReportsItsText) {
  auto result = disable_process_dumps(refuse_limit);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Cannot disable process core dumps");
  EXPECT_EQ(seen_resource, RLIMIT_CORE);
  EXPECT_EQ(seen_limit.rlim_cur, 0u);
  EXPECT_EQ(seen_limit.rlim_max, 0u);
}

}  // namespace
}  // namespace confidential_security
