#include "confidential_security/worker_restriction.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "confidential_security/dump_protection.h"

namespace confidential_security {
namespace {

constexpr std::size_t kWatcherStackSize = 2 * 1024 * 1024;
constexpr timespec kWatchInterval{.tv_sec = 0, .tv_nsec = 200'000'000};

// Threads of this process per /proc, or -1 when it cannot be told.
int thread_count() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[8192];
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = read(fd, text + used, sizeof text - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof text - 1) break;
  }
  close(fd);
  text[used] = '\0';
  const char* line = std::strstr(text, "\nThreads:");
  if (line == nullptr) return -1;
  char* end = nullptr;
  const long count = std::strtol(line + 9, &end, 10);
  return end == line + 9 || count < 1 ? -1 : static_cast<int>(count);
}

// Highest Landlock ABI the kernel offers; 0 when it has none.
long landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? abi : 0;
}

enum class LandlockOutcome { applied_to_all_threads, applied_to_this_thread, failed };

// Handles every right that writes, makes or removes a file system object and
// grants none of them anywhere; reading is not handled and stays allowed.
LandlockOutcome apply_landlock(long abi) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                           LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return LandlockOutcome::failed;
  LandlockOutcome outcome = LandlockOutcome::failed;
#ifdef LANDLOCK_RESTRICT_SELF_TSYNC
  // Newer kernels can cover sibling threads too; older ones refuse the flag.
  if (syscall(SYS_landlock_restrict_self, ruleset, LANDLOCK_RESTRICT_SELF_TSYNC) == 0)
    outcome = LandlockOutcome::applied_to_all_threads;
#endif
  if (outcome == LandlockOutcome::failed && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0)
    outcome = LandlockOutcome::applied_to_this_thread;
  close(static_cast<int>(ruleset));
  return outcome;
}

class SystemCallFilter {
 public:
  SystemCallFilter() : ctx_(seccomp_init(SCMP_ACT_ALLOW)) {}
  ~SystemCallFilter() {
    if (ctx_ != nullptr) seccomp_release(ctx_);
  }
  SystemCallFilter(const SystemCallFilter&) = delete;
  SystemCallFilter& operator=(const SystemCallFilter&) = delete;

  // Answers the call with `error` (when every comparison in `when` holds).
  // Calls this architecture lacks are skipped; `optional` ones may also be
  // unknown to an older libseccomp.
  void deny(const char* name, int error, std::initializer_list<scmp_arg_cmp> when = {}, bool optional = false) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) {
      if (!optional) ok_ = false;
      return;
    }
    if (number < 0) return;
    if (seccomp_rule_add_array(ctx_, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), number,
                               static_cast<unsigned>(when.size()), when.begin()) != 0)
      ok_ = false;
  }

  void deny_all(std::initializer_list<const char*> names, int error, bool optional = false) {
    for (const char* name : names) deny(name, error, {}, optional);
  }

  // A file-opening call whose flags (argument `flags_arg`) ask for writing,
  // creating or truncating.
  void deny_writing_open(const char* name, unsigned flags_arg) {
    for (const int flag : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC}) {
      const auto bit = static_cast<scmp_datum_t>(flag);
      deny(name, EPERM, {scmp_arg_cmp{flags_arg, SCMP_CMP_MASKED_EQ, bit, bit}});
    }
  }

  bool install() {
    if (ctx_ == nullptr || !ok_) return false;
    // Foreign-architecture calls (32-bit entry points) get an error too,
    // rather than killing the process.
    if (seccomp_attr_set(ctx_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS)) != 0) return false;
    // Threads that already exist are covered as well.
    if (seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_TSYNC, 1) != 0) return false;
    return seccomp_load(ctx_) == 0;
  }

 private:
  scmp_filter_ctx ctx_;
  bool ok_ = true;
};

bool install_filter(bool deny_file_writes) {
  SystemCallFilter filter;
  filter.deny_all({"socket", "socketpair", "connect", "bind", "listen", "accept", "accept4"}, EPERM);
  filter.deny_all({"execve", "execveat"}, EPERM);
  filter.deny_all({"fork", "vfork"}, EPERM);
  filter.deny("clone", EPERM, {scmp_arg_cmp{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0}});
  // clone3's flags live in memory the filter cannot read; ENOSYS makes the C
  // library fall back to clone, where threads are told apart from processes.
  filter.deny("clone3", ENOSYS);
  // A ring's operations bypass this filter entirely.
  filter.deny_all({"io_uring_setup", "io_uring_enter", "io_uring_register"}, EPERM);
  // Changes to file metadata and other processes' memory, which Landlock
  // does not cover.
  filter.deny_all({"chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "setxattr", "lsetxattr",
                   "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "utime", "utimes", "utimensat",
                   "futimesat", "ptrace", "process_vm_readv", "process_vm_writev"},
                  EPERM);
  filter.deny_all({"fchmodat2", "setxattrat", "removexattrat", "pidfd_getfd"}, EPERM, true);

  if (deny_file_writes) {
    filter.deny_writing_open("open", 1);
    filter.deny_writing_open("openat", 2);
    filter.deny_writing_open("open_by_handle_at", 2);
    filter.deny("creat", EPERM);
    // openat2 keeps its flags in memory the filter cannot read.
    filter.deny("openat2", ENOSYS);
    filter.deny_all({"rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir", "mkdirat", "link",
                     "linkat", "symlink", "symlinkat", "truncate", "ftruncate", "mknod", "mknodat", "mount",
                     "umount2", "pivot_root"},
                    EPERM);
    filter.deny_all({"move_mount", "open_tree", "fsopen", "fsmount", "fspick", "mount_setattr"}, EPERM, true);
  }
  return filter.install();
}

bool enter_sandbox(bool use_landlock) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  bool file_writes_covered = false;
  const long abi = use_landlock ? landlock_abi() : 0;
  if (abi > 0) {
    const LandlockOutcome outcome = apply_landlock(abi);
    if (outcome == LandlockOutcome::failed) return false;
    // Before ABI 3 truncation is not covered, and a domain set without TSYNC
    // leaves sibling threads free: the filter then denies file writes too.
    file_writes_covered =
        abi >= 3 && (outcome == LandlockOutcome::applied_to_all_threads || thread_count() == 1);
  }
  return install_filter(!file_writes_covered);
}

void* run_parent_watch(void* parent) {
  watch_parent(static_cast<pid_t>(reinterpret_cast<std::intptr_t>(parent)));
}

bool start_parent_watch(pid_t parent) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // A new thread inherits its creator's name. Naming it from outside would
  // mean writing to /proc, which the sandbox no longer allows.
  char own_name[16] = {};
  const bool renamed = prctl(PR_GET_NAME, own_name, 0, 0, 0) == 0 &&
                       prctl(PR_SET_NAME, "parent-watch", 0, 0, 0) == 0;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kWatcherStackSize) == 0 &&
                       pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attr, run_parent_watch,
                                      reinterpret_cast<void*>(static_cast<std::intptr_t>(parent))) == 0;
  if (renamed) prctl(PR_SET_NAME, own_name, 0, 0, 0);
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

std::expected<void, std::string> restrict_worker(const WorkerRestrictionOptions& options) {
  if (auto dumps = disable_process_dumps(); !dumps) return dumps;
  if (!enter_sandbox(!options.disable_landlock)) return std::unexpected(std::string(kSandboxError));
  const pid_t parent = options.get_parent != nullptr ? options.get_parent() : getppid();
  if (parent <= 1) return std::unexpected(std::string(kNoParentError));
  if (!start_parent_watch(parent)) return std::unexpected(std::string(kWatchError));
  return {};
}

void watch_parent(pid_t parent) {
  for (;;) {
    if (getppid() != parent) _exit(0);
    nanosleep(&kWatchInterval, nullptr);
  }
}

}  // namespace confidential_security
