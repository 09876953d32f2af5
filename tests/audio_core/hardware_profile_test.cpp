/*
 * Checks how a core count, the MEMORY_GB variable and a GPU kind become a hardware profile, and
 * how its tier and cores select the Whisper settings. sources supplies fixed answers in place of
 * the machine's, so detect_with gives the same profile everywhere. Two tests at the end use the
 * real machine and therefore check bounds and identity instead of an exact core count.
 */
#include "audio/hardware_profile.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/log_capture.h"

namespace app_lib::audio::hardware_detector {
namespace {

// The lambdas capture by value, so the result can outlive the arguments. Any variable other than
// MEMORY_GB reads as unset.
DetectionSources sources(std::optional<std::size_t> cores, std::optional<std::string> memory_gb,
                         GpuType gpu = GpuType::None) {
  DetectionSources s;
  s.available_parallelism = [cores] { return cores; };
  s.environment = [memory_gb](std::string_view name) -> std::optional<std::string> {
    return name == "MEMORY_GB" ? memory_gb : std::nullopt;
  };
  s.gpu = gpu;
  return s;
}

TEST(HardwareProfileTest, MemoryVariableParsesAsAnUnsignedByte) {
  // One leading plus and leading zeros are accepted; a minus is refused even before zero. 256 is
  // out of range and gives nullopt instead of wrapping to 0.
  const std::map<std::string, std::optional<std::uint8_t>> cases = {
      {"+32", 32}, {"0", 0},     {"255", 255},   {"007", 7},       {"256", std::nullopt},  {"-1", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"16GB", std::nullopt}, {"abc", std::nullopt}, {" 16", std::nullopt},
      {"-0", std::nullopt}, {"++1", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_memory_gb(text), expected) << '"' << text << '"';
    // Refused text falls back to 8 GB, while a valid "0" stays 0.
    EXPECT_EQ(detect_with(sources(8, text)).memory_gb, expected.value_or(8)) << '"' << text << '"';
  }
}

TEST(HardwareProfileTest, TierNeedsBothSixteenGigabytesAndEightCores) {
  struct Row {
    std::optional<std::size_t> cores;
    std::optional<std::string> memory;
    std::uint8_t cpu_cores;
    std::uint8_t memory_gb;
    PerformanceTier tier;
    WhisperTierSettings config;
  };
  // Seven cores with 64 GB and eight cores with 15 GB each miss Ultra by one condition. 300 cores
  // are capped at 255 to fit the byte, and an unknown count becomes 4. The thread count is the
  // smaller of the tier's limit and the cores, so 7 cores on High give 6 threads and 2 cores give
  // 2.
  const Row rows[] = {
      {8, std::nullopt, 8, 8, PerformanceTier::High, {6u, 3, 0.2f}},
      {12, "16", 12, 16, PerformanceTier::Ultra, {8u, 5, 0.1f}},
      {7, "64", 7, 64, PerformanceTier::High, {6u, 3, 0.2f}},
      {8, "15", 8, 15, PerformanceTier::High, {6u, 3, 0.2f}},
      {8, "0", 8, 0, PerformanceTier::High, {6u, 3, 0.2f}},
      {300, "32", 255, 32, PerformanceTier::Ultra, {8u, 5, 0.1f}},
      {std::nullopt, std::nullopt, 4, 8, PerformanceTier::High, {4u, 3, 0.2f}},
      {2, "16", 2, 16, PerformanceTier::High, {2u, 3, 0.2f}},
  };
  for (const Row& row : rows) {
    const HardwareProfile profile = detect_with(sources(row.cores, row.memory));
    EXPECT_EQ(profile.cpu_cores, row.cpu_cores);
    EXPECT_EQ(profile.memory_gb, row.memory_gb);
    EXPECT_EQ(profile.performance_tier, row.tier);
    EXPECT_EQ(profile.get_whisper_config(), row.config) << describe(profile);
  }
}

TEST(HardwareProfileTest, WhisperSettingsForEveryTier) {
  // Builds the profile by hand to reach tiers and core counts that the detection rows above do not
  // produce. The thread limits are 2, 4, 6 and 8 from Low to Ultra, and Medium with 3 cores gives
  // 3.
  const auto with = [](PerformanceTier tier, std::uint8_t cores) {
    HardwareProfile p;
    p.cpu_cores = cores;
    p.performance_tier = tier;
    return p.get_whisper_config();
  };
  EXPECT_EQ(with(PerformanceTier::Low, 16), (WhisperTierSettings{2u, 1, 0.4f}));
  EXPECT_EQ(with(PerformanceTier::Medium, 16), (WhisperTierSettings{4u, 2, 0.3f}));
  EXPECT_EQ(with(PerformanceTier::Medium, 3), (WhisperTierSettings{3u, 2, 0.3f}));
  EXPECT_EQ(with(PerformanceTier::High, 16), (WhisperTierSettings{6u, 3, 0.2f}));
  EXPECT_EQ(with(PerformanceTier::Ultra, 16), (WhisperTierSettings{8u, 5, 0.1f}));
  // Not produced by detection, but the table still takes the core count into account.
  EXPECT_EQ(with(PerformanceTier::Ultra, 4), (WhisperTierSettings{4u, 5, 0.1f}));
  // The tier order is what per-tier tables index by.
  EXPECT_EQ(static_cast<int>(PerformanceTier::Low), 0);
  EXPECT_EQ(static_cast<int>(PerformanceTier::Ultra), 3);
}

TEST(HardwareProfileTest, DetectionLogsTheRecord) {
  common::log::CaptureSink sink;
  const HardwareProfile profile = detect_with(sources(10, std::nullopt));
  EXPECT_FALSE(profile.has_gpu_acceleration);
  EXPECT_EQ(profile.gpu_type, GpuType::None);
  EXPECT_TRUE(sink.contains(common::log::Level::info, kLogTarget,
                            "Detected hardware profile: HardwareProfile { cpu_cores: 10, has_gpu_acceleration: false, "
                            "gpu_type: None, memory_gb: 8, performance_tier: High }"));

  const HardwareProfile accelerated = detect_with(sources(10, "16", GpuType::Metal));
  // sources sets only the GPU kind, so the flag is derived from it.
  EXPECT_TRUE(accelerated.has_gpu_acceleration);
  EXPECT_EQ(describe(accelerated),
            "HardwareProfile { cpu_cores: 10, has_gpu_acceleration: true, gpu_type: Metal, memory_gb: 16, "
            "performance_tier: Ultra }");
}

TEST(HardwareProfileTest, CgroupQuotaLimitsWholeProcessors) {
  // The text holds a quota and a period, and the limit is their quotient rounded down but at least
  // 1: 250000 / 100000 gives 2 and 50000 / 100000 gives 1. "max", a zero period and unreadable
  // text all mean no limit.
  EXPECT_EQ(cpu_quota_limit("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpu_quota_limit("200000 100000\n"), 2u);
  EXPECT_EQ(cpu_quota_limit("250000 100000"), 2u);
  EXPECT_EQ(cpu_quota_limit("50000 100000\n"), 1u);
  EXPECT_EQ(cpu_quota_limit("100000 0"), std::nullopt);
  EXPECT_EQ(cpu_quota_limit("garbage"), std::nullopt);
  EXPECT_EQ(cpu_quota_limit(""), std::nullopt);
}

TEST(HardwareProfileTest, RealParallelismIsWithinTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 stands for the calling thread. Without the mask there is no bound to compare
  // with, so a failure ends the test.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const auto cores = available_parallelism();
  ASSERT_TRUE(cores);
  EXPECT_GE(*cores, 1u);
  // An upper bound and not an equality, because a CPU quota can allow fewer processors than the
  // mask.
  EXPECT_LE(*cores, static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(HardwareProfileTest, ProcessProfileIsDetectedOnce) {
  const HardwareProfile& first = HardwareProfile::detect();
  // Created after the first call, which may be the one that detects and logs; the second must
  // return the same object silently.
  common::log::CaptureSink sink;
  const HardwareProfile& second = HardwareProfile::detect();
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(sink.records().empty());
  EXPECT_GE(first.cpu_cores, 1);
  EXPECT_EQ(first.gpu_type, GpuType::None);
}

}  // namespace
}  // namespace app_lib::audio::hardware_detector
