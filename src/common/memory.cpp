#include "common/memory.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

namespace app_lib::common::memory {

namespace {
// Two arenas keep threads from queueing on one lock while holding freed
// memory in few enough places for a trim to find it.
constexpr int kArenas = 2;
}  // namespace

void bound_allocator_arenas() noexcept { ::mallopt(M_ARENA_MAX, kArenas); }

void release_free_memory() noexcept { ::malloc_trim(0); }

std::size_t resident_bytes() noexcept {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      unsigned long long value = 0;
      if (std::sscanf(line + 6, "%llu", &value) == 1) kib = static_cast<std::size_t>(value);
      break;
    }
  }
  std::fclose(status);
  return kib * 1024;
}

}  // namespace app_lib::common::memory
