/*
 * Runs bubblewrap on /bin/true as a trial and turns the outcome into success or one line of text.
 * The child's stderr comes back through a pipe, which is read to its end before the child is
 * reaped; the exit status then decides, and the text only explains a failure.
 */
#include "shell/gtk/page_sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <format>

#include "common/process.h"

namespace app_lib::shell::gtk {

namespace {

// Enough for bubblewrap's complaint; the rest is drained and dropped.
constexpr std::size_t kKeptOutput = 1024;

std::string first_line(std::string text) {
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::expected<void, std::string> probe_page_sandbox(const char* bwrap) {
  if (::access(bwrap, X_OK) != 0) {
    return std::unexpected(std::format("bubblewrap is not installed ({}: {})", bwrap, std::strerror(errno)));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(common::process::os_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The copy on descriptor 2 has no close-on-exec flag, so stderr survives the exec. This has to
  // come before the closefrom, which shuts the pipe's own descriptors.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const char* argv[] = {bwrap,           "--ro-bind",     "/",           "/", "--unshare-pid", "--unshare-ipc",
                        "--unshare-uts", "--die-with-parent", "/bin/true", nullptr};
  char* empty_environment[] = {nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, bwrap, &actions, nullptr, const_cast<char* const*>(argv), empty_environment);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(std::format("bubblewrap could not be started: {}", std::strerror(rc)));
  }
  // Reading to end of file comes before waitpid: a child with more to say than the pipe holds
  // would otherwise block while we wait for it.
  std::string said;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The size is tested before the append, so 1023 kept bytes plus a read of 512 give 1535; the
    // substr below cuts that to 1024.
    if (said.size() < kKeptOutput) said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(common::process::os_error(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string line = first_line(said.substr(0, kKeptOutput));
  if (!line.empty()) return std::unexpected(std::move(line));
  if (WIFSIGNALED(status)) return std::unexpected(std::format("bubblewrap ended on signal {}", WTERMSIG(status)));
  return std::unexpected(std::format("bubblewrap failed with status {}", WEXITSTATUS(status)));
}

}  // namespace app_lib::shell::gtk
