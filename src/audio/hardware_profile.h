#pragma once
// A small description of the machine, detected once per process: usable
// cores, assumed memory (the MEMORY_GB variable, never the real size), GPU
// acceleration and a performance tier that sizes the speech engines'
// decoding. This platform has no GPU back end, so the profile says none.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::audio::hardware_detector {

inline constexpr std::string_view kLogTarget = "app_lib::audio::hardware_detector";

enum class GpuType : std::uint8_t { None, Metal, Cuda, Vulkan, OpenCL };
// Consumers index per-tier tables by this order.
enum class PerformanceTier : std::uint8_t { Low, Medium, High, Ultra };

std::string_view gpu_type_name(GpuType type) noexcept;
std::string_view performance_tier_name(PerformanceTier tier) noexcept;

struct WhisperTierSettings {
  std::optional<unsigned> threads;  // always present
  unsigned beam_size = 0;
  float temperature = 0.0f;
  bool operator==(const WhisperTierSettings&) const = default;
};

struct HardwareProfile {
  std::uint8_t cpu_cores = 0;
  bool has_gpu_acceleration = false;
  GpuType gpu_type = GpuType::None;
  std::uint8_t memory_gb = 0;
  PerformanceTier performance_tier = PerformanceTier::High;

  // The process-wide profile, detected on the first call from the real
  // sources; every later call returns the same record without locking.
  static const HardwareProfile& detect();

  WhisperTierSettings get_whisper_config() const;

  bool operator==(const HardwareProfile&) const = default;
};

// What detection asks of the system; each is replaceable for tests.
struct DetectionSources {
  // Processors this process may use; none when the system cannot tell.
  std::function<std::optional<std::size_t>()> available_parallelism;
  // An environment variable's value; none when unset.
  std::function<std::optional<std::string>(std::string_view)> environment;
  // The platform's accelerator: none here.
  GpuType gpu = GpuType::None;
};

// The real sources: available_parallelism() and getenv.
DetectionSources system_sources();

// One detection from `sources`, logged as "Detected hardware profile: ...".
HardwareProfile detect_with(const DetectionSources& sources);

// MEMORY_GB as an unsigned 8-bit decimal: an optional "+" then digits only.
std::optional<std::uint8_t> parse_memory_gb(std::string_view text) noexcept;

// The CPU affinity mask's size, capped by a cgroup v2 CPU quota; none when
// neither the mask nor the online processor count can be read.
std::optional<std::size_t> available_parallelism();

// A cgroup v2 "cpu.max" line ("max 100000" or "<quota> <period>") as the
// whole processors it allows (at least 1); none when unlimited or unreadable.
std::optional<std::size_t> cpu_quota_limit(std::string_view cpu_max) noexcept;

// "HardwareProfile { cpu_cores: 8, has_gpu_acceleration: false, gpu_type: None, memory_gb: 8, performance_tier: High }"
std::string describe(const HardwareProfile& profile);

}  // namespace app_lib::audio::hardware_detector
