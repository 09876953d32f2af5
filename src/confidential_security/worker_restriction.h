#pragma once
// Confines the protected speech worker before it loads a model: no core
// dumps; no network, file writes, new programs or child processes; and a
// watcher thread that ends the worker once the application that started it
// is gone. Reading files stays allowed so the model can still be loaded.
//
// Call it once, early in the worker, before any other thread starts: on
// kernels whose Landlock cannot restrict sibling threads, extra threads are
// covered by a stricter system-call filter instead. Irreversible.
//
// Files must be opened for writing before the call (including /dev/null for
// silencing a library); writes to descriptors already open stay allowed.
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <string_view>

namespace confidential_security {

inline constexpr std::string_view kSandboxError = "Cannot establish the model worker sandbox";
inline constexpr std::string_view kNoParentError = "Model worker has no supervising parent";
inline constexpr std::string_view kWatchError = "Cannot supervise model worker lifetime";

struct WorkerRestrictionOptions {
  pid_t (*get_parent)() = &::getppid;
  // Forces the system-call filter alone to deny file writes, as on a kernel
  // without Landlock.
  bool disable_landlock = false;
};

std::expected<void, std::string> restrict_worker(const WorkerRestrictionOptions& options = {});

// Body of the "parent-watch" thread: ends the process with status 0, without
// exit handlers, as soon as its parent is no longer `parent`.
[[noreturn]] void watch_parent(pid_t parent);

}  // namespace confidential_security
