#pragma once
// Keeping the process's resident memory near its baseline: glibc's malloc
// keeps what was freed in per-thread arenas (up to eight per core) and
// rarely hands it back, so a few large requests would otherwise leave
// hundreds of megabytes resident for the rest of the run.
#include <cstddef>

namespace app_lib::common::memory {

// A request or answer at least this large is followed by release_free_memory().
inline constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;

// Bounds the number of malloc arenas. Call first in main, before any
// thread starts (later threads would already have arenas of their own).
void bound_allocator_arenas() noexcept;

// Returns freed heap memory to the system (malloc_trim); call once a large
// buffer has been released. Costs a walk over the free lists: not for every
// small request.
void release_free_memory() noexcept;

// The process's resident set in bytes (VmRSS), 0 when it cannot be read.
std::size_t resident_bytes() noexcept;

}  // namespace app_lib::common::memory
