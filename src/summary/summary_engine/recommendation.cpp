/*
 * Picks the built-in summary model from the machine's physical memory. The total is read from the
 * kernel on each request, logged and compared with a single threshold; nothing is cached.
 */
#include "summary/summary_engine/recommendation.h"

#include <sys/sysinfo.h>

#include "common/log.h"

namespace app_lib::summary::summary_engine::commands {

namespace {
constexpr std::string_view kTarget = "app_lib::summary::summary_engine::commands";
}

std::string recommended_summary_model_for_memory(std::uint64_t total_memory_bytes) {
  common::log::info(kTarget, "System RAM detected: {} GB, Platform: {}", total_memory_bytes >> 30, "Linux");
  return total_memory_bytes >= kLargeModelMemoryBytes ? "qwen3.5:4b" : "qwen3.5:2b";
}

std::uint64_t total_physical_memory_bytes() {
  struct sysinfo info {};
  // The 0 returned here lies below the threshold, so an unreadable total leads to the smaller
  // model.
  if (::sysinfo(&info) != 0) return 0;
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const std::uint64_t ram = info.totalram;
  // Saturate rather than wrap on absurd figures.
  if (ram != 0 && unit > UINT64_MAX / ram) return UINT64_MAX;
  return ram * unit;
}

std::string get_recommended_summary_model_for_current_system() {
  return recommended_summary_model_for_memory(total_physical_memory_bytes());
}

}  // namespace app_lib::summary::summary_engine::commands
