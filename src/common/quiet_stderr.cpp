/*
 * Silences standard error around a callback by pointing descriptor 2 at /dev/null and back. The
 * mutex keeps redirections from overlapping, and a flag ends them for good once a callback reports
 * success.
 */
#include "common/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace app_lib::common {
namespace {

// Other threads' writes to standard error in this window are lost too; it
// lasts one creation.
class QuietStderr {
 public:
  QuietStderr() {
    // Text buffered so far must reach the real target before the switch; the destructor flushes
    // again so that text buffered meanwhile goes to /dev/null.
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0 && ::dup2(null_fd, STDERR_FILENO) >= 0) active_ = true;
    if (null_fd >= 0) ::close(null_fd);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (active_) ::dup2(saved_, STDERR_FILENO);
    if (saved_ >= 0) ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
  bool active_ = false;
};

std::mutex g_quiet_mutex;
bool g_done = false;  // guarded by g_quiet_mutex

}  // namespace

void run_quiet_until_done(const std::function<bool()>& fn) {
  std::unique_lock lock(g_quiet_mutex);
  if (g_done) {
    // Released first, so later calls can run side by side.
    lock.unlock();
    fn();
    return;
  }
  bool done = false;
  {
    QuietStderr quiet;
    done = fn();
  }
  if (done) g_done = true;
}

}  // namespace app_lib::common
