// Routes every form of global operator new and delete through the wiping
// allocator. Linked into executables only (not into sanitizer builds, whose
// runtimes own these operators). Nothing here may allocate.
#include <malloc.h>

#include <cstddef>
#include <new>

#include "confidential_security/wiping_allocator.h"

namespace {

using confidential_security::wipe_alloc;
using confidential_security::wipe_dealloc;

// Used by the forms that carry no alignment. Where it is 16, wipe_alloc serves a 40-byte request
// with malloc, but an 8-byte one with posix_memalign, because the alignment exceeds the size.
constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// A zero-byte request still needs an address of its own.
void* allocate_or_null(std::size_t size, std::size_t align) noexcept {
  return wipe_alloc(size == 0 ? 1 : size, align, false);
}

// Keeps the standard new-handler contract: after each failure the current handler runs and the
// allocation is tried again. The handler is fetched anew every round because it may install
// another one or remove itself; the loop ends with a block, with bad_alloc once no handler is set,
// or with whatever the handler throws.
void* allocate_or_throw(std::size_t size, std::size_t align) {
  for (;;) {
    if (void* block = allocate_or_null(size, align)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Goes through the throwing version so that the new-handler still gets its chance to free memory.
// Anything thrown on the way, by the handler too, becomes null, since an exception leaving a
// noexcept function would end the process.
void* allocate_nothrow(std::size_t size, std::size_t align) noexcept {
  try {
    return allocate_or_throw(size, align);
  } catch (...) {
    return nullptr;
  }
}

// Unsized deletes do not know the requested size: wipe all the block can
// hold, which covers it.
void release_unsized(void* block) noexcept {
  if (block == nullptr) return;
  // wipe_dealloc ignores the alignment, so the default one serves over-aligned blocks as well.
  wipe_dealloc(block, malloc_usable_size(block), kDefaultAlignment);
}

// Wipes just the size given, so it must be the size passed to the matching new. Null is let
// through because wipe_dealloc returns on it.
void release_sized(void* block, std::size_t size, std::size_t align) noexcept {
  wipe_dealloc(block, size, align);
}

std::size_t alignment(std::align_val_t align) { return static_cast<std::size_t>(align); }

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, kDefaultAlignment); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, kDefaultAlignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefaultAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefaultAlignment);
}
// An alignment above 16 takes the posix_memalign path. One above kMaxAlignment makes wipe_alloc
// return null every time, which is handled like exhausted memory.
void* operator new(std::size_t size, std::align_val_t align) { return allocate_or_throw(size, alignment(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_or_throw(size, alignment(align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, alignment(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, alignment(align));
}

void operator delete(void* block) noexcept { release_unsized(block); }
void operator delete[](void* block) noexcept { release_unsized(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release_unsized(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release_unsized(block); }
void operator delete(void* block, std::size_t size) noexcept { release_sized(block, size, kDefaultAlignment); }
void operator delete[](void* block, std::size_t size) noexcept { release_sized(block, size, kDefaultAlignment); }
// The alignment can be dropped: malloc and posix_memalign blocks are both given back with free.
void operator delete(void* block, std::align_val_t) noexcept { release_unsized(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release_unsized(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release_unsized(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release_unsized(block); }
void operator delete(void* block, std::size_t size, std::align_val_t align) noexcept {
  release_sized(block, size, alignment(align));
}
void operator delete[](void* block, std::size_t size, std::align_val_t align) noexcept {
  release_sized(block, size, alignment(align));
}
