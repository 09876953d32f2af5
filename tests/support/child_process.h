#pragma once
// Child processes of a test: a program started with its standard input and
// output on pipes, whether a process is gone, and the list of this
// process's live children.
//
// Reads give up after a minute of silence; that guards against a hung child
// and is not a timing check.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace fennelstow_test {

// Where the child's standard error goes.
struct Stderr {
  enum class Kind { inherit, discard, file };
  Kind kind = Kind::inherit;
  std::filesystem::path file{};

  static Stderr inherit() { return {}; }
  static Stderr discard() { return {Kind::discard, {}}; }
  static Stderr to_file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
};

struct ChildOptions {
  Stderr stderr_to = Stderr::inherit();
  std::optional<std::filesystem::path> cwd{};
  // The child's environment: this process's, without the variables named in
  // `unset_env`, with `env` ("NAME=value") set over it.
  std::vector<std::string> env{};
  std::vector<std::string> unset_env{};
};

// This process's environment changed as `options` says.
inline std::vector<std::string> child_environment(const ChildOptions& options) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  const auto named = [&](std::string_view entry, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (name_of(entry) == name_of(n)) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (named(*e, options.unset_env) || named(*e, options.env)) continue;
    out.emplace_back(*e);
  }
  out.insert(out.end(), options.env.begin(), options.env.end());
  return out;
}

// argv[0] is the program's path; it is run directly, not looked up. A child
// still running when its object goes is killed and reaped.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.stderr_to.kind == Stderr::Kind::discard) {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.stderr_to.kind == Stderr::Kind::file) {
      posix_spawn_file_actions_addopen(&actions, 2, options.stderr_to.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = argv.empty() ? EINVAL
                                : ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      close_stdin();
      ::close(stdout_);
      stdout_ = -1;
      throw std::runtime_error("posix_spawn failed");
    }
  }

  ~ChildProcess() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id, also after it has been reaped.
  pid_t pid() const { return pid_; }

  // False when the child stopped reading.
  bool write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line without its line feed; nullopt at the end of output or
  // when nothing arrives within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill(limit)) return std::nullopt;
    }
  }

  std::vector<std::string> read_all_lines() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(std::move(*line));
    return lines;
  }

  // Everything up to the end of output, a last line without its line feed
  // included.
  std::string read_rest() {
    while (fill(std::chrono::minutes(1))) {
    }
    return std::exchange(buffer_, std::string());
  }

  // True once the child's output has reached its end (a last line without
  // its line feed stays unread).
  bool output_ended() const { return ended_; }

  // The raw wait status once the child has ended; it is reaped.
  int wait() {
    int status = 0;
    if (!reaped_) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = status;
    }
    return status_;
  }

  // The exit status, or minus the signal that ended the child.
  int exit_code() {
    const int status = wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  bool fill(std::chrono::milliseconds limit) {
    if (stdout_ < 0 || ended_) return false;
    pollfd p{stdout_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(stdout_, chunk, sizeof chunk)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ended_ = false;
  int status_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

// Runs a program (looked up on PATH) to its end with its output discarded;
// its exit status, or -1 when it could not start or did not exit.
inline int run_program(const std::vector<std::string>& argv, const Stderr& stderr_to = Stderr::discard()) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_to.kind == Stderr::Kind::discard) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (stderr_to.kind == Stderr::Kind::file) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_to.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process no longer exists (ended and reaped).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Live (not zombie) children of this process; zombies are reaped on the way.
inline std::vector<pid_t> live_children() {
  std::vector<pid_t> live;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (state == 'Z') {
      ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    live.push_back(pid);
  }
  ::closedir(proc);
  return live;
}

}  // namespace fennelstow_test
