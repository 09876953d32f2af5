#pragma once
// The process-wide wiping allocator: a block is zeroed before it goes back to
// the system allocator, so freed memory never keeps transcript text,
// passphrases, keys or model answers.
//
// The routing rules live in a small core whose system calls can be replaced
// (tests inject fakes). The core is header-only because the replacement of
// global operator new/delete, linked into every executable, must not depend
// on anything else and must not allocate.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cstddef>

namespace confidential_security {

static_assert(sizeof(std::size_t) == 8, "the allocator's size limits assume 64-bit sizes");

struct AllocatorSystemCalls {
  void* (*malloc_fn)(std::size_t size);
  void* (*calloc_fn)(std::size_t count, std::size_t size);
  int (*posix_memalign_fn)(void** block, std::size_t alignment, std::size_t size);
  void (*free_fn)(void* block);
};

inline constexpr AllocatorSystemCalls kSystemAllocatorCalls{&::malloc, &::calloc, &::posix_memalign, &::free};

// malloc's own guarantee on this platform.
inline constexpr std::size_t kMallocAlignment = 16;
inline constexpr std::size_t kMaxAlignment = std::size_t{1} << 31;
inline constexpr std::size_t kMaxReallocSize = std::size_t{1} << 63;

// A block of `size` bytes aligned to `align`, or null.
inline void* wipe_alloc(std::size_t size, std::size_t align, bool zeroed,
                        const AllocatorSystemCalls& calls = kSystemAllocatorCalls) noexcept {
  if (align <= kMallocAlignment && align <= size) return zeroed ? calls.calloc_fn(size, 1) : calls.malloc_fn(size);
  if (align > kMaxAlignment) return nullptr;
  void* block = nullptr;
  if (calls.posix_memalign_fn(&block, std::max<std::size_t>(align, 8), size) != 0) return nullptr;
  if (zeroed && block != nullptr && size != 0) ::memset(block, 0, size);
  return block;
}

// Zeroes exactly `size` bytes (stores the compiler may not drop), then frees.
inline void wipe_dealloc(void* block, std::size_t size, [[maybe_unused]] std::size_t align,
                         const AllocatorSystemCalls& calls = kSystemAllocatorCalls) noexcept {
  if (block == nullptr) return;
  if (size != 0) ::explicit_bzero(block, size);
  calls.free_fn(block);
}

// Always moves: a block resized in place would leave its old tail unwiped.
// On failure the old block stays allocated and untouched.
inline void* wipe_realloc(void* block, std::size_t old_size, std::size_t align, std::size_t new_size,
                          const AllocatorSystemCalls& calls = kSystemAllocatorCalls) noexcept {
  if (!std::has_single_bit(align) || new_size > kMaxReallocSize - align) return nullptr;
  void* fresh = wipe_alloc(new_size, align, false, calls);
  if (fresh == nullptr) return nullptr;
  const std::size_t kept = std::min(old_size, new_size);
  if (kept != 0) ::memcpy(fresh, block, kept);
  wipe_dealloc(block, old_size, align, calls);
  return fresh;
}

// The four entry points of the process-wide allocator, over the real system
// calls. Stateless: every thread may use it at once.
class WipingAllocator {
 public:
  void* allocate(std::size_t size, std::size_t align) const noexcept;
  void* allocate_zeroed(std::size_t size, std::size_t align) const noexcept;
  void deallocate(void* block, std::size_t size, std::size_t align) const noexcept;
  void* reallocate(void* block, std::size_t old_size, std::size_t align, std::size_t new_size) const noexcept;
};

inline constexpr WipingAllocator ALLOCATOR{};

}  // namespace confidential_security
