/*
 * Points descriptor 2 at /dev/null while the first callback runs and puts it back afterwards. The
 * mutex is held throughout that first run, so other callers wait until stderr is restored, and the
 * first fn must not call run_quietly_once itself.
 */
#include "parakeet_engine/ort_quiet.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace app_lib::parakeet_engine {

namespace {

// Restores fd 2 however fn ends.
class QuietStderr {
 public:
  QuietStderr() {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    // Asks for a number of at least 3, so the saved copy cannot land on a standard stream.
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0 && ::dup2(null_fd, 2) < 0) {
      ::close(saved_);
      saved_ = -1;
    }
    ::close(null_fd);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

std::mutex quiet_mutex;
bool quiet_done = false;

}  // namespace

void run_quietly_once(const std::function<void()>& fn) {
  std::unique_lock lock(quiet_mutex);
  if (quiet_done) {
    lock.unlock();
    fn();
    return;
  }
  quiet_done = true;
  QuietStderr quiet;
  fn();
}

}  // namespace app_lib::parakeet_engine
