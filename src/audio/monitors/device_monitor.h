#pragma once
// Watches the devices a recording uses and reports each disappearance and
// reappearance on a channel the recording session reads.
//
// The monitoring task lists the system's devices every 2 s while a tracked
// device is missing and every 5 s otherwise; a host change subscription
// wakes it early when devices come or go. A device counts as disconnected
// after 2 consecutive missed checks (3 for a wireless-looking name), and is
// reported again at every further multiple while it stays away.
// Log target: "app_lib::audio::device_monitor".
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/devices/configuration.h"
#include "audio/host/host.h"
#include "audio/monitors/monitor_clock.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace app_lib::audio::device_monitor {

enum class DeviceMonitorType : unsigned char { Microphone, SystemAudio };
// "Microphone" or "SystemAudio".
std::string_view device_monitor_type_name(DeviceMonitorType type) noexcept;

struct MonitoredDevice {
  std::string name;
  std::uint32_t missing_checks = 0;
  DeviceMonitorType device_type = DeviceMonitorType::Microphone;
  bool is_bluetooth = false;

  // is_bluetooth: the lower-cased name contains "airpods", "bluetooth" or "wireless".
  static MonitoredDevice create(std::string name, DeviceMonitorType type);
};

struct DeviceDisconnected {
  std::string device_name;
  DeviceMonitorType device_type = DeviceMonitorType::Microphone;
  bool operator==(const DeviceDisconnected&) const = default;
};
struct DeviceReconnected {
  std::string device_name;
  DeviceMonitorType device_type = DeviceMonitorType::Microphone;
  bool operator==(const DeviceReconnected&) const = default;
};
struct DeviceListChanged {
  bool operator==(const DeviceListChanged&) const = default;
};
using DeviceEvent = std::variant<DeviceDisconnected, DeviceReconnected, DeviceListChanged>;

using AudioDevicePtr = std::shared_ptr<const devices::AudioDevice>;
using DeviceLister = std::function<std::expected<std::vector<devices::AudioDevice>, std::string>()>;
// Calls `wake` whenever the system's device list changes, until the
// subscription is dropped; an error when it cannot listen.
using ChangeListener = std::function<std::expected<host::Subscription, std::string>(std::function<void()> wake)>;

// Where the monitor gets its device list, its change notices, its time and
// the randomness of its fair wake-up choice. Empty members take the
// defaults: the default host's listing (on the blocking pool) and change
// subscription, the steady clock, a random seed, the runtime of the caller.
struct MonitorOptions {
  DeviceLister list_devices;
  ChangeListener listen_for_changes;
  std::shared_ptr<monitors::MonitorClock> clock;
  std::optional<std::uint64_t> seed;
  std::optional<runtime::RuntimeHandle> runtime;
};

class AudioDeviceMonitor {
 public:
  explicit AudioDeviceMonitor(MonitorOptions options = {});
  ~AudioDeviceMonitor();
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  // Errors: "No devices to monitor". A running monitor only warns.
  std::expected<void, std::string> start_monitoring(AudioDevicePtr microphone, AudioDevicePtr system_audio);
  // The new microphone (and system-audio) names take effect at the next check.
  void notify_mic_swapped(std::string new_microphone, std::optional<std::string> new_system_audio);
  // Ends the task and waits for it, however long that takes.
  boost::asio::awaitable<void> stop();
  // The receiving end of the events, once.
  std::optional<runtime::Receiver<DeviceEvent>> take_receiver();

  struct Shared;

 private:
  MonitorOptions options_;
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::optional<runtime::TaskHandle> task_;                // guarded by mutex_
  std::optional<runtime::Receiver<DeviceEvent>> receiver_;  // guarded by mutex_
  // Made together with receiver_ (declared after it for that reason).
  runtime::Sender<DeviceEvent> sender_;
};

}  // namespace app_lib::audio::device_monitor

template <>
struct std::formatter<app_lib::audio::device_monitor::DeviceMonitorType> : std::formatter<std::string_view> {
  auto format(app_lib::audio::device_monitor::DeviceMonitorType value, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(app_lib::audio::device_monitor::device_monitor_type_name(value),
                                                    ctx);
  }
};
