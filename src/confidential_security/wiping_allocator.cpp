/*
 * Forwards each call to the header's routines with their default system calls, so the routing and
 * wiping rules stay in one place.
 */
#include "confidential_security/wiping_allocator.h"

namespace confidential_security {

void* WipingAllocator::allocate(std::size_t size, std::size_t align) const noexcept {
  return wipe_alloc(size, align, false);
}

void* WipingAllocator::allocate_zeroed(std::size_t size, std::size_t align) const noexcept {
  return wipe_alloc(size, align, true);
}

void WipingAllocator::deallocate(void* block, std::size_t size, std::size_t align) const noexcept {
  wipe_dealloc(block, size, align);
}

// Null means the old block is still the caller's; otherwise it has been wiped and freed.
void* WipingAllocator::reallocate(void* block, std::size_t old_size, std::size_t align,
                                  std::size_t new_size) const noexcept {
  return wipe_realloc(block, old_size, align, new_size);
}

}  // namespace confidential_security
