#pragma once
// A PulseAudio daemon of a test's own (root, no D-Bus, a private runtime
// folder) with two null sinks and a pipe source, and the command-line tools
// that talk to it. Child processes are started without a shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace audio_host_test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 30s;  // only a hang runs into it

// Runs a program without a shell; answers its exit status and standard output.
struct Ran {
  int status = -1;
  std::string out;
};

inline Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  for (const std::string& add : extra_env) {
    const std::string key = add.substr(0, add.find('=') + 1);
    std::erase_if(env_storage, [&](const std::string& e) { return e.starts_with(key); });
    env_storage.push_back(add);
  }
  std::vector<char*> env;
  for (std::string& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Ran ran;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) ran.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(pipe_fds[0]);
  return ran;
}

// The program's absolute path along PATH; empty when it is not installed.
inline std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

inline bool have_program(const char* name) { return !find_program(name).empty(); }

// A PulseAudio daemon of our own. The child dies with the test process
// (parent-death signal) even when the test crashes.
class PulseDaemon {
 public:
  explicit PulseDaemon(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "xdg");
    chmod((dir_ / "xdg").c_str(), 0700);
    std::ofstream(dir_ / "default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string() << "\n"
        << "load-module module-null-sink sink_name=appout rate=48000 sink_properties=device.description=AppOut\n"
        << "load-module module-null-sink sink_name=deskspk sink_properties='device.description=\"Desk Speakers\"'\n"
        << "load-module module-pipe-source source_name=fifomic file=" << fifo().string()
        << " format=s16le rate=16000 channels=1 source_properties=device.description=FifoMic\n"
        << "set-default-sink appout\nset-default-source fifomic\n";
    start();
  }
  ~PulseDaemon() { stop(); }

  void start() {
    const std::string program = find_program("pulseaudio");
    if (program.empty()) return;
    std::vector<std::string> args = {program,
                                     "-n",
                                     "-F",
                                     (dir_ / "default.pa").string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--log-target=file:" + (dir_ / "daemon.log").string()};
    const std::string home = "HOME=" + dir_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "xdg").string();
    const char* path = std::getenv("PATH");
    const std::string path_var = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = {const_cast<char*>(home.c_str()), const_cast<char*>(runtime.c_str()),
                               const_cast<char*>(path_var.c_str()), nullptr};
    // Leftovers of an earlier server must not count as this one's.
    std::filesystem::remove(dir_ / "native");
    std::filesystem::remove(fifo());
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      close_range(3, ~0u, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    // The socket listens from the script's first line on, before the server
    // has made the pipe microphone and long before it serves anyone: ready
    // only once the socket accepts and the pipe's FIFO is there. The server
    // runs its whole script before it answers a client, so the default
    // devices are set by then too.
    failure_.clear();
    if (pid_ < 0) {
      failure_ = "PulseAudio could not be started: fork failed\n";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(socket_accepts() && fifo_made())) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failure_ = std::format("PulseAudio exited before it was ready ({})\n",
                               WIFEXITED(status) ? std::format("status {}", WEXITSTATUS(status))
                                                 : std::format("signal {}", WTERMSIG(status)));
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        stop();
        failure_ = std::format("PulseAudio was not ready within {} s\n", kPatience.count());
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // The socket and the FIFO go with the server, so that a start after this
  // waits for the new server's own.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    std::filesystem::remove(dir_ / "native");
    std::filesystem::remove(fifo());
  }

  // False after a start that never became ready; log() then says why.
  bool running() const { return pid_ > 0; }
  std::string server() const { return "unix:" + (dir_ / "native").string(); }
  std::filesystem::path fifo() const { return dir_ / "mic.fifo"; }
  std::string log() const {
    std::ifstream in(dir_ / "daemon.log");
    return failure_ + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Ran tool(std::vector<std::string> argv) const { return run_program(argv, {"PULSE_SERVER=" + server()}); }

 private:
  bool socket_accepts() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "native").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  bool fifo_made() const {
    struct stat info{};
    return ::stat(fifo().c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace audio_host_test
