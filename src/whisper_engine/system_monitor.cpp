/*
 * Reads memory and per-CPU counters from the Linux /proc files, turns them into percentages and
 * judges them against fixed limits. ProcSystemInfo keeps the latest figures plus the previous CPU
 * counters, because usage is a difference between two readings. SystemMonitor copies its figures
 * into an immutable snapshot, and the constraint check and the worker count both start from that
 * snapshot through get_current_resources. Until refresh_system_info has run once, the /proc
 * snapshot holds 0% for each CPU, since the constructor takes a single reading.
 */
#include "whisper_engine/system_monitor.h"

#include <algorithm>
#include <format>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"

namespace app_lib::whisper_engine {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Cumulative counters of one CPU, so a value means something only as a difference from an earlier
// one.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

class ProcSystemInfo final : public SystemInfo {
 public:
  void refresh_all() override {
    read_memory();
    read_cpus();
  }
  void refresh_cpu_usage() override { read_cpus(); }
  std::uint64_t total_memory() const override { return total_; }
  std::uint64_t used_memory() const override { return used_; }
  std::vector<float> cpu_usages() const override { return usage_; }

 private:
  void read_memory() {
    std::ifstream in("/proc/meminfo");
    std::uint64_t total_kb = 0, available_kb = 0;
    // Key and number are enough here: "MemTotal: 16384 kB" gives 16384, and the multiplication by
    // 1024 below turns kB into bytes. If the file can't be opened both values stay 0, which
    // get_current_resources reports as an error.
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      if (!(fields >> key >> value)) continue;
      if (key == "MemTotal:") total_kb = value;
      if (key == "MemAvailable:") available_kb = value;
    }
    total_ = total_kb * 1024;
    // The min keeps the unsigned subtraction from wrapping if available exceeds total.
    used_ = (total_kb - std::min(total_kb, available_kb)) * 1024;
  }

  // Each call closes one interval and opens the next: usage is the change since previous_, which
  // is then replaced. Calls in quick succession therefore measure a very short interval.
  void read_cpus() {
    std::ifstream in("/proc/stat");
    std::vector<CpuTimes> now;
    for (std::string line; std::getline(in, line);) {
      // "cpuN ..." lines only; the first "cpu " line is the sum.
      if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
      std::istringstream fields(line.substr(line.find(' ')));
      std::vector<std::uint64_t> values;
      for (std::uint64_t v = 0; fields >> v;) values.push_back(v);
      CpuTimes t;
      // The first eight columns run from user to steal. The guest columns after them are already
      // contained in user and nice, so adding them would count that time twice.
      for (std::size_t i = 0; i < values.size() && i < 8; ++i) {
        t.total += values[i];
        if (i != 3 && i != 4) t.busy += values[i];  // idle and iowait are not busy
      }
      now.push_back(t);
    }
    std::vector<float> usage(now.size(), 0.0f);
    // With no earlier reading, or a different number of CPUs, the rows can't be paired, so usage
    // stays 0 until the next call.
    if (previous_.size() == now.size()) {
      for (std::size_t i = 0; i < now.size(); ++i) {
        // The kernel's counters can step back slightly; the min turns that into 0 instead of a
        // huge unsigned value. Example: total 1000 to 1200 and busy 200 to 250 give 50 of 200, or
        // 25%.
        const auto total = now[i].total - std::min(now[i].total, previous_[i].total);
        const auto busy = now[i].busy - std::min(now[i].busy, previous_[i].busy);
        usage[i] = total == 0 ? 0.0f : static_cast<float>(busy) * 100.0f / static_cast<float>(total);
      }
    }
    previous_ = std::move(now);
    usage_ = std::move(usage);
  }

  std::uint64_t total_ = 0;
  std::uint64_t used_ = 0;
  std::vector<CpuTimes> previous_;
  std::vector<float> usage_;
};

}  // namespace

std::unique_ptr<SystemInfo> proc_system_info() { return std::make_unique<ProcSystemInfo>(); }

// An unset temperature is written as null, so the key is present either way.
nlohmann::ordered_json SystemResources::to_json() const {
  return nlohmann::ordered_json{
      {"memory_used_percent", common::f32_json(memory_used_percent)},
      {"cpu_usage_percent", common::f32_json(cpu_usage_percent)},
      {"cpu_temperature_celsius",
       cpu_temperature_celsius ? common::f32_json(*cpu_temperature_celsius) : nlohmann::ordered_json(nullptr)},
      {"available_memory_mb", available_memory_mb},
      {"total_memory_mb", total_memory_mb},
      {"cpu_cores", cpu_cores},
  };
}

nlohmann::ordered_json ResourceStatus::to_json() const {
  return nlohmann::ordered_json{
      {"can_proceed", can_proceed}, {"memory_ok", memory_ok},   {"cpu_ok", cpu_ok},
      {"temperature_ok", temperature_ok}, {"warnings", warnings},
  };
}

// With several limits exceeded only one reason is returned, and its order differs from that of
// warnings, where CPU comes before temperature.
std::optional<std::string> ResourceStatus::get_primary_constraint() const {
  if (!memory_ok) return "Memory usage too high";
  if (!temperature_ok) return "CPU temperature too high";
  if (!cpu_ok) return "CPU usage too high";
  return std::nullopt;
}

SystemMonitor::SystemMonitor(std::unique_ptr<SystemInfo> system, std::chrono::milliseconds refresh_wait)
    : system_(std::move(system)), refresh_wait_(refresh_wait) {
  common::log::info(kMonitorTarget, "Initializing system monitor");
  system_->refresh_all();
  readings_ = take_readings();
}

std::shared_ptr<const SystemMonitor::Readings> SystemMonitor::take_readings() const {
  auto out = std::make_shared<Readings>();
  out->total = system_->total_memory();
  out->used = system_->used_memory();
  out->cpus = system_->cpu_usages();
  return out;
}

// Copies the pointer, not the data. The caller's snapshot stays alive and unchanged even if a
// refresh swaps in a new one meanwhile.
std::shared_ptr<const SystemMonitor::Readings> SystemMonitor::readings() const {
  std::lock_guard lock(readings_mutex_);
  return readings_;
}

void SystemMonitor::refresh_system_info() {
  std::lock_guard refreshing(refresh_mutex_);
  // Sets the CPU baseline; the second reading after the pause then covers just that pause. Without
  // it, usage would be averaged over the whole time since the last refresh.
  system_->refresh_all();
  std::this_thread::sleep_for(refresh_wait_);
  system_->refresh_cpu_usage();
  auto fresh = take_readings();
  std::lock_guard lock(readings_mutex_);
  readings_ = std::move(fresh);
}

std::expected<SystemResources, std::string> SystemMonitor::get_current_resources() const {
  const auto now = readings();
  const std::uint64_t total = now->total;
  // Capping used at total keeps total - used below from wrapping.
  const std::uint64_t used = std::min(now->used, total);
  const auto& cpus = now->cpus;
  // Zero memory or no CPU would make every percentage NaN, and NaN passes
  // every limit check: refuse instead.
  if (total == 0) return std::unexpected(std::string("System memory could not be read"));
  if (cpus.empty()) return std::unexpected(std::string("No CPU could be read"));
  SystemResources r;
  r.memory_used_percent = static_cast<float>(used) / static_cast<float>(total) * 100.0f;
  float sum = 0.0f;
  for (float u : cpus) sum += u;
  // A plain mean over the CPUs: one of four at 100% and the rest idle gives 25%.
  r.cpu_usage_percent = sum / static_cast<float>(cpus.size());
  r.available_memory_mb = (total - used) / kMiB;
  r.total_memory_mb = total / kMiB;
  r.cpu_cores = cpus.size();
  common::log::debug(kMonitorTarget, "Current resources: Memory: {:.1f}%, CPU: {:.1f}%, Temp: {}°C",
                     r.memory_used_percent, r.cpu_usage_percent, "None");
  return r;
}

std::expected<ResourceStatus, std::string> SystemMonitor::check_resource_constraints() const {
  auto r = get_current_resources();
  if (!r) return std::unexpected(std::move(r.error()));
  ResourceStatus status;
  // The comparisons are strict, so exactly 70% still passes. Each limit is tested on its own, so
  // one call can collect several warnings.
  if (r->memory_used_percent > max_memory_percent) {
    status.can_proceed = status.memory_ok = false;
    status.warnings.push_back(
        std::format("Memory usage too high: {:.1f}% > {:.1f}%", r->memory_used_percent, max_memory_percent));
    common::log::warn(kMonitorTarget, "Memory constraint violated: {:.1f}%", r->memory_used_percent);
  }
  if (r->cpu_usage_percent > max_cpu_percent) {
    status.can_proceed = status.cpu_ok = false;
    status.warnings.push_back(std::format("CPU usage too high: {:.1f}% > {:.1f}%", r->cpu_usage_percent, max_cpu_percent));
    common::log::warn(kMonitorTarget, "CPU constraint violated: {:.1f}%", r->cpu_usage_percent);
  }
  // An empty temperature counts as no constraint.
  if (r->cpu_temperature_celsius && *r->cpu_temperature_celsius > max_temperature_celsius) {
    status.can_proceed = status.temperature_ok = false;
    status.warnings.push_back(std::format("CPU temperature too high: {:.1f}°C > {:.1f}°C", *r->cpu_temperature_celsius,
                                          max_temperature_celsius));
    common::log::warn(kMonitorTarget, "Temperature constraint violated: {:.1f}°C", *r->cpu_temperature_celsius);
  }
  return status;
}

std::expected<std::size_t, std::string> SystemMonitor::calculate_safe_worker_count() const {
  auto r = get_current_resources();
  if (!r) return std::unexpected(std::move(r.error()));
  // Workers may use 70% of the memory that is free now. With 8192 MB free that is 5734.4 MB, or 11
  // workers of 512 MB; on 8 CPUs the minimum is 8 and the cap makes it 4.
  const float budget = max_memory_percent / 100.0f * static_cast<float>(r->available_memory_mb);
  const auto by_memory = static_cast<std::uint64_t>(budget / static_cast<float>(memory_per_worker_mb));
  std::uint64_t n = std::min<std::uint64_t>(r->cpu_cores, by_memory);
  // The lower bound returns one worker even when memory has room for none: 512 MB free gives 358.4
  // / 512, truncated to 0, then raised to 1.
  n = std::clamp<std::uint64_t>(n, 1, 4);
  common::log::info(kMonitorTarget, "Calculated safe worker count: {} (memory: {}, cpu: {}, capped at 4)", n, by_memory,
                    r->cpu_cores);
  return static_cast<std::size_t>(n);
}

}  // namespace app_lib::whisper_engine
