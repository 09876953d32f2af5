#pragma once
// Keeps the process's memory from ever being written to disk as a core file.
// The protection cannot be undone by the process; calling again is harmless.
#include <sys/resource.h>

#include <expected>
#include <string>
#include <string_view>

namespace confidential_security {

inline constexpr std::string_view kDumpError = "Cannot disable process core dumps";

using SetResourceLimit = int (*)(int resource, const struct rlimit* limit);

// Core-file limit 0 (soft and hard) and the process marked non-dumpable; the
// second also stops a piped core handler and same-user ptrace attachment.
// `set_limit` is replaceable so tests can make it fail.
std::expected<void, std::string> disable_process_dumps(SetResourceLimit set_limit = &::setrlimit);

}  // namespace confidential_security
