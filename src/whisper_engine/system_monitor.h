#pragma once
// Whether the machine has room for more Whisper work: memory and CPU
// readings against fixed limits, and how many batch workers fit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace app_lib::whisper_engine {

inline constexpr std::string_view kMonitorTarget = "app_lib::whisper_engine::system_monitor";

// The platform's system information: readings change only at a refresh.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual void refresh_all() = 0;
  virtual void refresh_cpu_usage() = 0;
  virtual std::uint64_t total_memory() const = 0;  // bytes
  virtual std::uint64_t used_memory() const = 0;   // bytes
  virtual std::vector<float> cpu_usages() const = 0;  // per CPU, per cent
};

// /proc/meminfo (used = MemTotal - MemAvailable) and /proc/stat (usage over
// the interval between two refreshes; 0 before the first interval).
std::unique_ptr<SystemInfo> proc_system_info();

struct SystemResources {
  float memory_used_percent = 0.0f;
  float cpu_usage_percent = 0.0f;
  std::optional<float> cpu_temperature_celsius;  // never measured
  std::uint64_t available_memory_mb = 0;
  std::uint64_t total_memory_mb = 0;
  std::uint64_t cpu_cores = 0;
  nlohmann::ordered_json to_json() const;
};

struct ResourceStatus {
  bool can_proceed = true;
  bool memory_ok = true;
  bool cpu_ok = true;
  bool temperature_ok = true;
  std::vector<std::string> warnings;
  nlohmann::ordered_json to_json() const;
  // Memory, then temperature, then CPU.
  std::optional<std::string> get_primary_constraint() const;
};

// Checks read a snapshot of the last refresh and never wait for a refresh
// in progress: a refresh measures into the facility on its own and swaps
// the finished readings in at the end, so the async threads that run the
// checks are never held for the refresh's pause.
class SystemMonitor {
 public:
  // Refreshes everything once. `refresh_wait`: the pause between the two
  // CPU readings of refresh_system_info.
  explicit SystemMonitor(std::unique_ptr<SystemInfo> system = proc_system_info(),
                         std::chrono::milliseconds refresh_wait = std::chrono::milliseconds(200));

  // Blocks for refresh_wait (run it on the blocking pool); refreshes are
  // taken one at a time, and checks meanwhile see the previous readings.
  void refresh_system_info();
  // The readings of the last refresh. Fails when the facility reports no
  // memory or no CPU (percentages would be meaningless).
  std::expected<SystemResources, std::string> get_current_resources() const;
  std::expected<ResourceStatus, std::string> check_resource_constraints() const;
  std::expected<std::size_t, std::string> calculate_safe_worker_count() const;

  static constexpr std::uint64_t memory_per_worker_mb = 512;
  static constexpr float max_memory_percent = 70.0f;
  static constexpr float max_cpu_percent = 80.0f;
  static constexpr float max_temperature_celsius = 85.0f;

 private:
  struct Readings {
    std::uint64_t total = 0;  // bytes
    std::uint64_t used = 0;   // bytes
    std::vector<float> cpus;  // per CPU, per cent
  };
  // Reads the facility as it stands; refresh_mutex_ held (or construction).
  std::shared_ptr<const Readings> take_readings() const;
  std::shared_ptr<const Readings> readings() const;

  std::mutex refresh_mutex_;  // one refresh at a time; held across its pause
  std::unique_ptr<SystemInfo> system_;  // guarded by refresh_mutex_
  std::chrono::milliseconds refresh_wait_;
  mutable std::mutex readings_mutex_;  // held only to copy or swap the pointer
  std::shared_ptr<const Readings> readings_;  // guarded by readings_mutex_
};

}  // namespace app_lib::whisper_engine
