/*
 * Runs an external program and collects its output, its error text and whether it succeeded,
 * within a time limit. After the spawn, run drains both pipes until they close and then reaps the
 * child; one deadline covers both phases, and passing it kills the child's process group. Fd
 * closes the pipe ends on every return path, and its -1 tells the read loop that a stream has
 * ended.
 */
#include "ollama/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/process.h"

extern char** environ;

namespace app_lib::ollama::cli {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads once, so poll should have reported the descriptor first. Bytes beyond limit are read and
// dropped, which keeps the program from blocking on a full pipe: with a limit of 10000 and 8192
// held, another full read adds 1808. End of file or a lasting error closes the descriptor.
void drain(Fd& fd, std::string& into, std::size_t limit) {
  char buffer[8192];
  const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
  if (n > 0) {
    const std::size_t room = into.size() < limit ? limit - into.size() : 0;
    into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

}  // namespace

std::expected<Outcome, std::string> run(std::string_view name, const std::vector<std::string>& args,
                                        std::string_view search_path, std::chrono::milliseconds limit,
                                        std::size_t output_limit) {
  std::optional<std::filesystem::path> program =
      search_path.empty() ? common::process::find_on_path(name) : common::process::find_in_path(name, search_path);
  if (!program) return std::unexpected(common::process::os_error(ENOENT));

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of other programs spawned meanwhile; the dup2 copies at 1
  // and 2 do not inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(common::process::os_error(errno));
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(common::process::os_error(errno));
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  // Nothing of the application's (sockets, the notebook) reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  // Ignored signals and the signal mask survive exec, so both are reset for the child.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // A group of its own, so a time-out ends whatever the program started.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  const std::string path = program->string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int started = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::unexpected(common::process::os_error(started));
  // While we hold a write end its pipe cannot reach end of file, and the loop below would run to
  // the deadline.
  out_write.reset();
  err_write.reset();

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    // poll skips negative descriptors, so a stream already closed needs no special case.
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) drain(out_read, outcome.out, output_limit);
    if (fds[1].revents != 0) drain(err_read, outcome.err, output_limit);
  }
  // A negative pid addresses the group, whose id is the child's own pid.
  if (outcome.timed_out) ::kill(-child, SIGKILL);

  int status = 0;
  // Before the deadline the child is polled every 5 ms, as waitpid takes no time limit; after the
  // kill a blocking wait reaps it.
  while (true) {
    if (!outcome.timed_out) {
      // Output closed; the program still gets the rest of its time to exit.
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) break;
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome.timed_out = true;
        ::kill(-child, SIGKILL);
        continue;
      }
      ::usleep(5000);
      continue;
    }
    if (::waitpid(child, &status, 0) >= 0 || errno != EINTR) break;
  }
  outcome.success = !outcome.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

}  // namespace app_lib::ollama::cli
