/*
 * Builds a machine profile from replaceable sources: detect_with takes a core count, a memory
 * variable and a GPU type, fits them into small fields and picks a tier, from which
 * get_whisper_config derives decoding settings. The real core count comes from the affinity mask,
 * or the online count if the mask cannot be read, lowered to the tightest cgroup quota. Missing or
 * malformed values fall back to defaults instead of failing. HardwareProfile::detect keeps its
 * first result, so later changes to affinity, quota or environment are not noticed.
 */
#include "audio/hardware_profile.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace app_lib::audio::hardware_detector {

namespace log = app_lib::common::log;

namespace {

constexpr std::uint8_t kDefaultMemoryGb = 8;
constexpr std::size_t kFallbackCores = 4;

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero. An empty file gives an empty string, not none.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::size_t> affinity_count() {
  // The mask may need more room than cpu_set_t on machines with many CPUs.
  for (std::size_t cpus = 1024; cpus <= (1u << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // errno is saved before CPU_FREE, which could change it.
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(count)) : std::nullopt;
    // EINVAL means the kernel's mask is larger than the buffer, so the loop doubles it: 1024, 2048
    // and so on up to 4194304. Another error would not go away with more room.
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// Where the unified cgroup hierarchy is mounted, from /proc/self/mountinfo.
std::optional<std::filesystem::path> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of optional fields before the separator varies, so the file system type is found
    // from the separator and not by counting.
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string fs_type;
    tail >> fs_type;
    if (fs_type != "cgroup2") continue;
    std::istringstream head(line.substr(0, separator));
    std::string field;
    // The empty body leaves the fifth word in `field`, which is the mount point: "29 23 0:26 /
    // /sys/fs/cgroup rw" gives "/sys/fs/cgroup".
    for (int i = 0; i < 5 && head >> field; ++i) {
    }
    if (!field.empty()) return std::filesystem::path(field);
  }
  return std::nullopt;
}

// The tightest cpu.max on the way from this process's cgroup up to the root.
std::optional<std::size_t> cgroup_limit() {
  const auto membership = read_small_file("/proc/self/cgroup");
  const auto mount = cgroup2_mount();
  if (!membership || !mount) return std::nullopt;
  std::string relative;
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    // The unified hierarchy's entry starts with "0::"; lines for older hierarchies are skipped.
    // "0::/user.slice" leaves "/user.slice".
    if (line.starts_with("0::")) relative = line.substr(3);
  }
  if (relative.empty()) return std::nullopt;
  // relative_path drops the leading slash; joining an absolute path would replace the mount point
  // instead of extending it.
  std::filesystem::path dir = *mount / std::filesystem::path(relative).relative_path();
  if (!std::filesystem::exists(dir)) dir = *mount;  // a cgroup namespace hides the outer path
  std::optional<std::size_t> limit;
  for (;;) {
    // A quota on a parent also binds its children, so each level counts: for "/a/b" the files in
    // b, a and the mount point are read and the smallest limit wins. A level without the file or
    // without a quota adds nothing.
    if (auto text = read_small_file(dir / "cpu.max")) {
      if (auto here = cpu_quota_limit(*text)) limit = limit ? std::min(*limit, *here) : *here;
    }
    // The last two conditions end the walk at the file system root should it never meet the mount
    // point.
    if (dir == *mount || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return limit;
}

}  // namespace

std::string_view gpu_type_name(GpuType type) noexcept {
  switch (type) {
    case GpuType::None: return "None";
    case GpuType::Metal: return "Metal";
    case GpuType::Cuda: return "Cuda";
    case GpuType::Vulkan: return "Vulkan";
    case GpuType::OpenCL: return "OpenCL";
  }
  return "None";
}

std::string_view performance_tier_name(PerformanceTier tier) noexcept {
  switch (tier) {
    case PerformanceTier::Low: return "Low";
    case PerformanceTier::Medium: return "Medium";
    case PerformanceTier::High: return "High";
    case PerformanceTier::Ultra: return "Ultra";
  }
  return "High";
}

std::optional<std::uint8_t> parse_memory_gb(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value small, so a long run of digits cannot overflow.
    // "+16" gives 16, while "256" and "++8" give none.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<std::size_t> cpu_quota_limit(std::string_view cpu_max) noexcept {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const auto blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, blank);
  const std::string_view period_text = cpu_max.substr(blank + 1);
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  auto [q_end, q_error] = std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota);
  auto [p_end, p_error] = std::from_chars(period_text.data(), period_text.data() + period_text.size(), period);
  // Both numbers must fill their whole field, so "150000x" is rejected, and a zero period is
  // refused before the division.
  if (q_error != std::errc() || q_end != quota_text.data() + quota_text.size() || p_error != std::errc() ||
      p_end != period_text.data() + period_text.size() || period == 0) {
    return std::nullopt;  // "max": no quota
  }
  // Division rounds down: "400000 100000" allows 4 and "150000 100000" allows 1. "50000 100000"
  // would give 0 and is raised to 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, quota / period));
}

std::optional<std::size_t> available_parallelism() {
  std::optional<std::size_t> count = affinity_count();
  if (!count) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<std::size_t>(online);
  }
  if (!count) return std::nullopt;
  // The quota can only lower the count: a mask of 16 with a quota of 4 gives 4, with a quota of 32
  // it stays 16.
  if (auto quota = cgroup_limit()) count = std::min(*count, *quota);
  return count;
}

DetectionSources system_sources() {
  DetectionSources sources;
  sources.available_parallelism = [] { return available_parallelism(); };
  sources.environment = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  sources.gpu = GpuType::None;
  return sources;
}

HardwareProfile detect_with(const DetectionSources& sources) {
  HardwareProfile profile;
  const std::optional<std::size_t> cores =
      sources.available_parallelism ? sources.available_parallelism() : std::nullopt;
  // Capped before narrowing, since 256 would wrap to 0 in eight bits.
  profile.cpu_cores = static_cast<std::uint8_t>(std::min<std::size_t>(cores.value_or(kFallbackCores), 255));

  profile.memory_gb = kDefaultMemoryGb;
  if (sources.environment) {
    if (auto text = sources.environment("MEMORY_GB")) {
      profile.memory_gb = parse_memory_gb(*text).value_or(kDefaultMemoryGb);
    }
  }

  profile.gpu_type = sources.gpu;
  profile.has_gpu_acceleration = sources.gpu != GpuType::None;
  // Ultra needs both conditions. As memory defaults to 8, it is reached only when MEMORY_GB says
  // 16 or more; Low and Medium are not chosen here.
  profile.performance_tier =
      profile.memory_gb >= 16 && profile.cpu_cores >= 8 ? PerformanceTier::Ultra : PerformanceTier::High;

  log::info(kLogTarget, "Detected hardware profile: {}", describe(profile));
  return profile;
}

const HardwareProfile& HardwareProfile::detect() {
  // HARDWARE_PROFILE: a magic static, so concurrent first callers wait for one detection.
  static const HardwareProfile HARDWARE_PROFILE = detect_with(system_sources());
  return HARDWARE_PROFILE;
}

WhisperTierSettings HardwareProfile::get_whisper_config() const {
  // Widened so both arguments of std::min have the same type.
  const unsigned cores = cpu_cores;
  switch (performance_tier) {
    // The other tiers cap threads by the core count, so High on 4 cores uses 4 and Ultra on 12
    // uses 8. Low asks for 2 whatever the count.
    case PerformanceTier::Low: return {2u, 1, 0.4f};
    case PerformanceTier::Medium: return {std::min(cores, 4u), 2, 0.3f};
    case PerformanceTier::High: return {std::min(cores, 6u), 3, 0.2f};
    case PerformanceTier::Ultra: return {std::min(cores, 8u), 5, 0.1f};
  }
  return {std::min(cores, 6u), 3, 0.2f};
}

std::string describe(const HardwareProfile& profile) {
  // Doubled braces print as single ones, and std::format writes the eight-bit fields as numbers,
  // not characters.
  return std::format(
      "HardwareProfile {{ cpu_cores: {}, has_gpu_acceleration: {}, gpu_type: {}, memory_gb: {}, performance_tier: {} }}",
      profile.cpu_cores, profile.has_gpu_acceleration, gpu_type_name(profile.gpu_type), profile.memory_gb,
      performance_tier_name(profile.performance_tier));
}

}  // namespace app_lib::audio::hardware_detector
