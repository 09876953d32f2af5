// Restricts itself as the speech worker does, then tries what the sandbox
// must deny and what it must allow, printing one line per attempt:
// "<probe> ok" or "<probe> denied <errno name>".
//
//   sandbox_probe landlock DIR   full sandbox; DIR holds existing.txt and model.bin
//   sandbox_probe seccomp DIR    the same with Landlock switched off
//   sandbox_probe threaded DIR   a second thread, already running when the
//                                sandbox is entered, then tries to create a file
//   sandbox_probe watch          restrict, print "ready <pid>", wait forever
#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "confidential_security/worker_restriction.h"

// The leak check at exit needs a helper process, which the sandbox forbids.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

void report(const char* probe, long result) {
  if (result >= 0)
    dprintf(STDOUT_FILENO, "%s ok\n", probe);
  else
    dprintf(STDOUT_FILENO, "%s denied %s\n", probe, strerrorname_np(errno));
}

void* thread_body(void* arg) { return arg; }

// Exactly one thread, the watcher, carries its name.
bool watcher_running() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int named = 0;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/comm";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char name[32] = {};
    const ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    if (n > 0 && std::strcmp(name, "parent-watch\n") == 0) ++named;
  }
  closedir(tasks);
  return named == 1;
}

int probe_everything(const std::string& dir) {
  const std::string existing = dir + "/existing.txt";
  const std::string model = dir + "/model.bin";

  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  dprintf(STDOUT_FILENO, "dumps %s\n",
          core.rlim_cur == 0 && core.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0 ? "off" : "on");
  dprintf(STDOUT_FILENO, "watcher %s\n", watcher_running() ? "running" : "missing");

  report("socket", socket(AF_INET, SOCK_STREAM, 0));
  int pair[2];
  report("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, pair));

  report("create", open((dir + "/created.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  report("open-for-write", open(existing.c_str(), O_RDWR | O_CLOEXEC));
  report("truncate", truncate(existing.c_str(), 0));
  report("rename", rename(existing.c_str(), (dir + "/renamed.txt").c_str()));
  report("unlink", unlink(existing.c_str()));
  report("mkdir", mkdir((dir + "/made").c_str(), 0700));
  report("symlink", symlink(existing.c_str(), (dir + "/link").c_str()));
  report("chmod", chmod(existing.c_str(), 0777));

  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child > 0) waitpid(child, nullptr, 0);
  report("fork", child);

  io_uring_params params{};
  report("io_uring", syscall(SYS_io_uring_setup, 4, &params));

  pthread_t thread;
  const int created = pthread_create(&thread, nullptr, thread_body, nullptr);
  if (created == 0) pthread_join(thread, nullptr);
  errno = created;
  report("thread", created == 0 ? 0 : -1);

  char content[16] = {};
  const int model_fd = open(model.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read_back = model_fd >= 0 && read(model_fd, content, sizeof content - 1) > 0 &&
                         std::strcmp(content, "weights") == 0;
  report("read", read_back ? 0 : -1);

  // Last: when it is wrongly allowed the probe becomes another program.
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  report("exec", execve(argv[0], argv, envp));
  return 0;
}

struct Sibling {
  int go = -1;
  std::string path;
  int result = 0;
  int error = 0;
};

void* sibling_body(void* arg) {
  auto* sibling = static_cast<Sibling*>(arg);
  char go;
  while (read(sibling->go, &go, 1) < 0 && errno == EINTR) {
  }
  sibling->result = open(sibling->path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  sibling->error = errno;
  return nullptr;
}

int probe_sibling_thread(const std::string& dir) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return 4;
  Sibling sibling{.go = go[0], .path = dir + "/sibling.txt"};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, sibling_body, &sibling) != 0) return 4;
  auto restricted = confidential_security::restrict_worker();
  dprintf(STDOUT_FILENO, "restrict %s\n", restricted ? "ok" : restricted.error().c_str());
  if (write(go[1], "g", 1) != 1) return 4;
  pthread_join(thread, nullptr);
  errno = sibling.error;
  report("sibling-create", sibling.result);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "watch" || ((mode == "landlock" || mode == "seccomp" || mode == "threaded") && argc > 2))) {
    dprintf(STDERR_FILENO, "usage: sandbox_probe landlock|seccomp|threaded DIR | sandbox_probe watch\n");
    return 2;
  }
  if (mode == "threaded") return probe_sibling_thread(argv[2]);
  // A descriptor opened for writing before the restriction keeps working.
  const int inherited = mode == "watch" ? -1 : open((std::string(argv[2]) + "/inherited.txt").c_str(),
                                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  auto restricted = confidential_security::restrict_worker({.disable_landlock = mode == "seccomp"});
  if (!restricted) {
    dprintf(STDOUT_FILENO, "restrict failed: %s\n", restricted.error().c_str());
    return 3;
  }
  dprintf(STDOUT_FILENO, "restrict ok\n");

  if (mode == "watch") {
    dprintf(STDOUT_FILENO, "ready %d\n", static_cast<int>(getpid()));
    for (;;) pause();
  }
  report("inherited-write", write(inherited, "kept", 4));
  return probe_everything(argv[2]);
}
