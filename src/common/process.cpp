/*
 * Starts helper programs detached from this process and finds them on a search path. find_on_path
 * yields an absolute path, which is what spawn demands as argv[0]. spawn returns the child's pid,
 * and that child must be reaped exactly once; spawn_detached hands this to a background thread and
 * so reports only whether the start succeeded, not how the program ended.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <system_error>
#include <thread>

extern char** environ;

namespace app_lib::common::process {

std::string os_error(int error) { return std::format("{} (os error {})", std::strerror(error), error); }

void reap_in_background(pid_t child) {
  try {
    // The thread holds only a copy of the pid, so it can outlive the caller. waitpid is repeated
    // when a signal interrupts it, as giving up then would leave the child unreaped.
    std::thread([child] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we exit; harmless.
  }
}

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    return std::unexpected(std::string("program path is not absolute"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // The posix_spawn family returns its error number instead of setting errno, so rc is what gets
  // reported.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(os_error(rc));
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error(rc));
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Actions run in the child in the order added: 0, 1 and 2 are opened first, then everything from
  // 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // We ignore SIGPIPE and may block signals on this thread; the child must
  // start from the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // The signal sets above take effect only with their flags set here; SETSID gives the child its
  // own session, away from our controlling terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into argv's own strings, so argv must stay unchanged until posix_spawn
  // returns. The list ends with the null pointer that the call requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t child = -1;
  const int rc = ::posix_spawn(&child, argv.front().c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(rc));
  return child;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view dir = search_path.substr(0, colon);
    // Empty and relative entries are skipped, since they would depend on the current folder:
    // "/usr/bin::bin" searches /usr/bin alone.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // Tested after the lookup, so the last entry, which has no colon behind it, is still searched.
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_in_path(name, path != nullptr ? std::string_view(path) : kDefaultSearchPath);
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto child = spawn(argv);
  if (!child) return std::unexpected(std::move(child.error()));
  reap_in_background(*child);
  return {};
}

}  // namespace app_lib::common::process
