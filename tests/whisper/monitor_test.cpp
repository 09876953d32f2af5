// The resource monitor over scripted readings: limits, the primary
// constraint, the safe worker count and when readings change.
#include <gtest/gtest.h>

#include "common/json.h"
#include "fakes.h"

namespace app_lib::whisper_engine {
namespace {

using whisper_test::Readings;

constexpr std::uint64_t kMiB = 1024 * 1024;

Readings with_memory(double used_percent, float cpu = 10.0f) {
  Readings r;
  r.total = 1000 * kMiB;
  r.used = static_cast<std::uint64_t>(used_percent * 10.0 * static_cast<double>(kMiB));
  r.cpus = {cpu, cpu};
  return r;
}

TEST(SafeWorkerCount, FollowsAvailableMemoryAndCores) {
  struct Case {
    std::uint64_t available_mb;
    std::size_t cpus;
    std::size_t expected;
  };
  for (const auto& c : std::vector<Case>{{8192, 8, 4}, {1000, 8, 1}, {600, 8, 1}, {4096, 2, 2}, {2048, 8, 2}}) {
    auto readings = std::make_shared<Readings>();
    readings->total = 32768 * kMiB;
    readings->used = readings->total - c.available_mb * kMiB;
    readings->cpus.assign(c.cpus, 1.0f);
    auto monitor = whisper_test::monitor_with(readings);
    EXPECT_EQ(*monitor->calculate_safe_worker_count(), c.expected) << c.available_mb << " MB, " << c.cpus << " CPUs";
  }
}

TEST(Constraints, LimitsAreStrict) {
  auto at_limit = whisper_test::monitor_with(std::make_shared<Readings>(with_memory(70.0, 80.0f)));
  auto ok = at_limit->check_resource_constraints();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->can_proceed);
  EXPECT_TRUE(ok->warnings.empty());
  EXPECT_FALSE(ok->get_primary_constraint());

  auto over = whisper_test::monitor_with(std::make_shared<Readings>(with_memory(70.1)));
  auto status = over->check_resource_constraints();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->can_proceed);
  EXPECT_FALSE(status->memory_ok);
  EXPECT_EQ(status->warnings, std::vector<std::string>{"Memory usage too high: 70.1% > 70.0%"});
}

TEST(Constraints, MemoryAndCpuTogether) {
  auto monitor = whisper_test::monitor_with(std::make_shared<Readings>(with_memory(75.0, 90.0f)));
  auto status = monitor->check_resource_constraints();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->warnings, (std::vector<std::string>{"Memory usage too high: 75.0% > 70.0%",
                                                        "CPU usage too high: 90.0% > 80.0%"}));
  EXPECT_EQ(status->get_primary_constraint(), "Memory usage too high");
  EXPECT_TRUE(status->temperature_ok);
  EXPECT_EQ(common::dump_compact(status->to_json()),
            R"({"can_proceed":false,"memory_ok":false,"cpu_ok":false,"temperature_ok":true,"warnings":)"
            R"(["Memory usage too high: 75.0% > 70.0%","CPU usage too high: 90.0% > 80.0%"]})");
  ResourceStatus cpu_only;
  cpu_only.cpu_ok = cpu_only.temperature_ok = false;
  EXPECT_EQ(cpu_only.get_primary_constraint(), "CPU temperature too high");
}

TEST(Readings, ChangeOnlyAtARefresh) {
  auto readings = std::make_shared<Readings>(with_memory(50.0, 10.0f));
  auto monitor = whisper_test::monitor_with(readings);
  *readings = with_memory(90.0, 95.0f);
  EXPECT_TRUE(monitor->check_resource_constraints()->can_proceed);  // still the readings at construction
  monitor->refresh_system_info();
  auto now = monitor->get_current_resources();
  ASSERT_TRUE(now);
  EXPECT_FLOAT_EQ(now->memory_used_percent, 90.0f);
  EXPECT_FLOAT_EQ(now->cpu_usage_percent, 95.0f);
  EXPECT_EQ(now->total_memory_mb, 1000u);
  EXPECT_EQ(now->available_memory_mb, 100u);
  EXPECT_EQ(now->cpu_cores, 2u);
  EXPECT_EQ(common::dump_compact(now->to_json()),
            R"({"memory_used_percent":90.0,"cpu_usage_percent":95.0,"cpu_temperature_celsius":null,)"
            R"("available_memory_mb":100,"total_memory_mb":1000,"cpu_cores":2})");
}

TEST(Readings, NoMemoryOrNoCpuIsAnErrorNotAPass) {
  auto readings = std::make_shared<Readings>();
  readings->total = 0;
  readings->used = 0;
  auto no_memory = whisper_test::monitor_with(readings);
  EXPECT_FALSE(no_memory->check_resource_constraints());
  EXPECT_FALSE(no_memory->calculate_safe_worker_count());
  auto cpus = std::make_shared<Readings>();
  cpus->cpus.clear();
  EXPECT_FALSE(whisper_test::monitor_with(cpus)->check_resource_constraints());
}

TEST(Readings, TheRealSourceGivesPlausibleNumbers) {
  SystemMonitor monitor;
  monitor.refresh_system_info();
  auto now = monitor.get_current_resources();
  ASSERT_TRUE(now) << now.error();
  EXPECT_GT(now->total_memory_mb, 0u);
  EXPECT_GE(now->cpu_cores, 1u);
  EXPECT_GE(now->cpu_usage_percent, 0.0f);
  EXPECT_LE(now->cpu_usage_percent, 100.0f);
  EXPECT_FALSE(now->cpu_temperature_celsius);
}

}  // namespace
}  // namespace app_lib::whisper_engine
