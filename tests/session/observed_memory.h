#pragma once
// The real locked-memory calls, observed: how many mappings are live, what
// each held at the moment it was given back, and a switch that makes the
// n-th lock fail the way a full memory-lock limit does.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>

#include "confidential_security/locked_bytes.h"

namespace app_lib::confidential::testing {

struct ObservedMemory {
  std::mutex mutex;
  std::size_t maps = 0;
  std::size_t unmaps = 0;
  std::size_t locks = 0;
  std::size_t unmapped_dirty = 0;  // regions not all zero when given back
  std::size_t live_bytes = 0;
  std::optional<std::size_t> fail_lock_from;  // 1-based: this lock and later ones fail

  std::size_t live() {
    std::lock_guard lock(mutex);
    return maps - unmaps;
  }
};

inline ObservedMemory* g_observed = nullptr;

inline long observed_page_size() { return confidential_security::system_locked_memory_ops().page_size(); }

inline void* observed_map(std::size_t length) {
  void* region = confidential_security::system_locked_memory_ops().map(length);
  if (region != MAP_FAILED) {
    std::lock_guard lock(g_observed->mutex);
    ++g_observed->maps;
    g_observed->live_bytes += length;
  }
  return region;
}

inline int observed_lock(void* addr, std::size_t length) {
  {
    std::lock_guard lock(g_observed->mutex);
    ++g_observed->locks;
    if (g_observed->fail_lock_from && g_observed->locks >= *g_observed->fail_lock_from) return -1;
  }
  return confidential_security::system_locked_memory_ops().lock(addr, length);
}

inline void observed_unlock_and_unmap(void* addr, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(addr);
  const bool clean = std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
  {
    std::lock_guard lock(g_observed->mutex);
    ++g_observed->unmaps;
    g_observed->live_bytes -= length;
    if (!clean) ++g_observed->unmapped_dirty;
  }
  confidential_security::system_locked_memory_ops().unlock_and_unmap(addr, length);
}

inline constexpr confidential_security::LockedMemoryOps kObservedOps{observed_page_size, observed_map, observed_lock,
                                                                     observed_unlock_and_unmap};

}  // namespace app_lib::confidential::testing
