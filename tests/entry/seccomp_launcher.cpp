// Starts a program with chosen system calls failing with EPERM, so a test can
// watch how the real executable handles a refusal it cannot otherwise cause.
//   seccomp_launcher SYSCALL... -- PROGRAM ARGS...
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return 120;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const int nr = seccomp_syscall_resolve_name(argv[i]);
    // prlimit64 also serves getrlimit: refuse only the form that sets a limit.
    const int rc = nr == __NR_SCMP_ERROR ? -1
                   : std::strcmp(argv[i], "prlimit64") == 0
                       ? seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 1, SCMP_A2(SCMP_CMP_NE, 0))
                       : seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0);
    if (rc != 0) {
      std::fprintf(stderr, "unknown system call %s\n", argv[i]);
      return 121;
    }
  }
  if (i + 1 >= argc) return 122;
  if (seccomp_load(ctx) != 0) return 123;
  seccomp_release(ctx);
  execv(argv[i + 1], argv + i + 1);
  return 124;
}
