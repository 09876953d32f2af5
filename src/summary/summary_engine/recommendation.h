#pragma once
// The built-in model recommended for this machine, from its total memory.
#include <cstdint>
#include <string>

namespace app_lib::summary::summary_engine::commands {

// 14 GiB: at or above it the larger Qwen model is recommended.
inline constexpr std::uint64_t kLargeModelMemoryBytes = 15'032'385'536ULL;

// "qwen3.5:4b" with at least kLargeModelMemoryBytes of memory, else
// "qwen3.5:2b". Logs the memory in whole GiB.
std::string recommended_summary_model_for_memory(std::uint64_t total_memory_bytes);

// Reads the total physical memory (sysinfo); never fails (0 when unreadable).
std::uint64_t total_physical_memory_bytes();

std::string get_recommended_summary_model_for_current_system();

}  // namespace app_lib::summary::summary_engine::commands
