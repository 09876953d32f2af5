// The resource monitor over scripted readings: limits, the primary
// constraint, the safe worker count and when readings change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "common/json.h"
#include "fakes.h"
#include "runtime/runtime.h"
#include "whisper_engine/parallel_commands.h"

namespace app_lib::whisper_engine {
namespace {

using whisper_test::Readings;

// Readings hold bytes while the monitor reports whole megabytes of this size, so expected values
// further down stay round numbers.
constexpr std::uint64_t kMiB = 1024 * 1024;

// With a total of 1000 MiB one percent is 10 MiB: 70.1 becomes 701 MiB used. Both CPUs get the
// same load, so the overall usage equals the cpu argument.
Readings with_memory(double used_percent, float cpu = 10.0f) {
  Readings r;
  r.total = 1000 * kMiB;
  r.used = static_cast<std::uint64_t>(used_percent * 10.0 * static_cast<double>(kMiB));
  r.cpus = {cpu, cpu};
  return r;
}

// With 8 CPUs the count falls from 4 to 2 to 1 as available memory goes from 8192 to 2048 to 1000
// MB, and 600 MB still gives one worker, not zero. Two CPUs give 2 even with 4096 MB.
TEST(SafeWorkerCount, FollowsAvailableMemoryAndCores) {
  struct Case {
    std::uint64_t available_mb;
    std::size_t cpus;
    std::size_t expected;
  };
  for (const auto& c : std::vector<Case>{{8192, 8, 4}, {1000, 8, 1}, {600, 8, 1}, {4096, 2, 2}, {2048, 8, 2}}) {
    auto readings = std::make_shared<Readings>();
    readings->total = 32768 * kMiB;
    // The source knows total and used memory, so the wanted available amount is subtracted: 8192
    // MB available means 24576 MB used. That is 75%, above the 70% limit, yet a count is still
    // expected: this calculation does not apply the limit.
    readings->used = readings->total - c.available_mb * kMiB;
    readings->cpus.assign(c.cpus, 1.0f);
    // The monitor takes its readings when it is built, so they must be filled in before this.
    auto monitor = whisper_test::monitor_with(readings);
    EXPECT_EQ(*monitor->calculate_safe_worker_count(), c.expected) << c.available_mb << " MB, " << c.cpus << " CPUs";
  }
}

TEST(Constraints, LimitsAreStrict) {
  // Exactly 70% memory and 80% CPU still pass; the comparison is greater-than.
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
  // Usage and limit are both printed with one decimal, which is what makes 70.1 and 70.0 differ in
  // the text.
  EXPECT_EQ(status->warnings, std::vector<std::string>{"Memory usage too high: 70.1% > 70.0%"});
}

TEST(Constraints, MemoryAndCpuTogether) {
  auto monitor = whisper_test::monitor_with(std::make_shared<Readings>(with_memory(75.0, 90.0f)));
  auto status = monitor->check_resource_constraints();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->warnings, (std::vector<std::string>{"Memory usage too high: 75.0% > 70.0%",
                                                        "CPU usage too high: 90.0% > 80.0%"}));
  // Both limits are broken, and memory is named ahead of CPU. The short text carries no
  // percentages, unlike the warnings.
  EXPECT_EQ(status->get_primary_constraint(), "Memory usage too high");
  EXPECT_TRUE(status->temperature_ok);
  EXPECT_EQ(common::dump_compact(status->to_json()),
            R"({"can_proceed":false,"memory_ok":false,"cpu_ok":false,"temperature_ok":true,"warnings":)"
            R"(["Memory usage too high: 75.0% > 70.0%","CPU usage too high: 90.0% > 80.0%"]})");
  ResourceStatus cpu_only;
  // Two flags are cleared here, despite the variable's name, to show that temperature is named
  // ahead of CPU.
  cpu_only.cpu_ok = cpu_only.temperature_ok = false;
  EXPECT_EQ(cpu_only.get_primary_constraint(), "CPU temperature too high");
}

TEST(Readings, ChangeOnlyAtARefresh) {
  auto readings = std::make_shared<Readings>(with_memory(50.0, 10.0f));
  // The monitor and the test share this Readings object, so assigning through the pointer changes
  // what the source would report next.
  auto monitor = whisper_test::monitor_with(readings);
  *readings = with_memory(90.0, 95.0f);
  EXPECT_TRUE(monitor->check_resource_constraints()->can_proceed);  // still the readings at construction
  monitor->refresh_system_info();
  auto now = monitor->get_current_resources();
  ASSERT_TRUE(now);
  EXPECT_FLOAT_EQ(now->memory_used_percent, 90.0f);
  EXPECT_FLOAT_EQ(now->cpu_usage_percent, 95.0f);
  EXPECT_EQ(now->total_memory_mb, 1000u);
  // 90% of 1000 MB is 900 used, which leaves 100.
  EXPECT_EQ(now->available_memory_mb, 100u);
  EXPECT_EQ(now->cpu_cores, 2u);
  // The text comparison also fixes the key order, and an absent temperature is written as null,
  // not left out.
  EXPECT_EQ(common::dump_compact(now->to_json()),
            R"({"memory_used_percent":90.0,"cpu_usage_percent":95.0,"cpu_temperature_celsius":null,)"
            R"("available_memory_mb":100,"total_memory_mb":1000,"cpu_cores":2})");
}

// System information whose next refresh, once armed, stops between its
// two readings until the test lets it go.
class HeldRefresh final : public SystemInfo {
 public:
  explicit HeldRefresh(std::shared_ptr<Readings> source) : inner_(std::move(source)) {}
  void refresh_all() override { inner_.refresh_all(); }
  // Until arm() is called this passes straight through, so building the monitor cannot hang on it.
  // Once armed, it reports its arrival and blocks the refreshing thread after refresh_all() has
  // already run.
  void refresh_cpu_usage() override {
    std::unique_lock lock(mutex_);
    if (armed_) {
      inside_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so release() can take it. The predicate also covers a
      // release() that came before the wait.
      changed_.wait(lock, [this] { return released_; });
      armed_ = false;
    }
    // The inner refresh runs without the mutex, which guards just the three flags.
    lock.unlock();
    inner_.refresh_cpu_usage();
  }
  std::uint64_t total_memory() const override { return inner_.total_memory(); }
  std::uint64_t used_memory() const override { return inner_.used_memory(); }
  std::vector<float> cpu_usages() const override { return inner_.cpu_usages(); }

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // inside_ stays set once reached, so this returns at once if the refresh got there first.
  void wait_until_inside() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  whisper_test::FakeSystemInfo inner_;
  std::mutex mutex_;
  // One condition variable serves both directions, arrival and release, so the waiters check their
  // own flag.
  std::condition_variable changed_;
  bool armed_ = false;
  bool inside_ = false;
  bool released_ = false;
};

// A check that comes while a refresh is under way answers from the last
// readings at once, on the one runtime thread there is, instead of waiting
// for the refresh's pause.
TEST(Readings, ChecksDoNotWaitForARefreshInProgress) {
  auto readings = std::make_shared<Readings>(with_memory(50.0, 10.0f));
  auto info = std::make_unique<HeldRefresh>(readings);
  // The monitor takes ownership of the object on the next line; this reference is valid as long as
  // the monitor lives.
  HeldRefresh& held = *info;
  auto monitor = std::make_shared<SystemMonitor>(std::move(info), std::chrono::milliseconds(0));
  auto state = std::make_shared<ParallelProcessorState>(monitor);
  auto rt = runtime::Runtime::multi_thread({.worker_threads = 1});

  *readings = with_memory(90.0, 95.0f);
  // Arming comes after the monitor is built, so the refresh started below is the one that is held.
  held.arm();
  auto refreshed = std::async(std::launch::async, [&] { return rt.block_on(get_system_resources(state)); });
  // Without this wait the checks could run before the refresh had begun and would prove nothing.
  held.wait_until_inside();

  auto checked = std::async(std::launch::async, [&] { return rt.block_on(check_resource_constraints(state)); });
  auto counted = std::async(std::launch::async, [&] { return rt.block_on(calculate_optimal_workers(state)); });
  // A watchdog only: a check that waited for the refresh would still be
  // waiting here, as the refresh goes on only after release().
  const bool check_answered = checked.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  const bool count_answered = counted.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // A zero wait polls the state. It is read before release(), so it shows that the answers came
  // during the refresh.
  const bool refresh_still_held = refreshed.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  // This must come before the ASSERTs: leaving the test early would destroy the futures from
  // std::async, whose destructors wait for their tasks, and the held refresh would never end.
  held.release();
  ASSERT_TRUE(check_answered);
  ASSERT_TRUE(count_answered);
  EXPECT_TRUE(refresh_still_held);

  auto before = checked.get();
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["can_proceed"], true);  // the readings from before the refresh
  ASSERT_TRUE(counted.get());

  auto resources = refreshed.get();
  ASSERT_TRUE(resources);
  EXPECT_FLOAT_EQ((*resources)["memory_used_percent"].get<float>(), 90.0f);
  // The same state now refuses, at 90% memory and 95% CPU: the finished refresh has replaced the
  // readings.
  auto after = rt.block_on(check_resource_constraints(state));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["can_proceed"], false);
}

TEST(Readings, NoMemoryOrNoCpuIsAnErrorNotAPass) {
  auto readings = std::make_shared<Readings>();
  readings->total = 0;
  readings->used = 0;
  auto no_memory = whisper_test::monitor_with(readings);
  EXPECT_FALSE(no_memory->check_resource_constraints());
  // The worker count fails as well, instead of falling back to one worker.
  EXPECT_FALSE(no_memory->calculate_safe_worker_count());
  auto cpus = std::make_shared<Readings>();
  // Memory keeps its default readings here, so the empty CPU list alone causes the error.
  cpus->cpus.clear();
  EXPECT_FALSE(whisper_test::monitor_with(cpus)->check_resource_constraints());
}

// The numbers depend on the machine, so the test checks ranges. No temperature is expected from
// the real source.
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
