#include "confidential_security/stack_scrub.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

namespace confidential_security {

namespace {

// Kept free for the clearing call's own frames and for a signal handler
// that may run on this stack meanwhile.
constexpr std::uintptr_t kMargin = 32 * 1024;

// The lowest usable address of this thread's stack, found once per thread
// (the main thread's answer reads /proc, so it is not asked again); 0 when
// it cannot be known.
std::uintptr_t stack_floor() noexcept {
  thread_local std::uintptr_t floor = 0;
  thread_local bool known = false;
  if (known) return floor;
  known = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return floor;
  void* base = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) {
    (void)pthread_attr_getguardsize(&attr, &guard);
    floor = reinterpret_cast<std::uintptr_t>(base) + guard;
  }
  pthread_attr_destroy(&attr);
  return floor;
}

// The area lies in this frame, below the caller's: taking it moves the
// stack pointer first, so a signal arriving meanwhile lands below it.
[[gnu::noinline]] void clear_below(std::size_t bytes) noexcept {
  void* area = __builtin_alloca(bytes);
  explicit_bzero(area, bytes);
  // Keeps the area (and the call) from being optimised away.
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

void scrub_stack(std::size_t bytes) noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t floor = stack_floor();
  if (floor == 0 || here <= floor + kMargin) return;
  const std::size_t room = static_cast<std::size_t>(here - floor - kMargin);
  const std::size_t clear = std::min(bytes, room);
  if (clear != 0) clear_below(clear);
}

}  // namespace confidential_security
