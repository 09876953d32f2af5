/*
 * Polls the system's device list from a spawned coroutine, compares it with the tracked device
 * names and sends the differences as events. start_monitoring builds the tracked list and hands it
 * to monitoring_task, which from then on is its sole owner. The public object reaches the running
 * task through Shared: flags plus a doorbell for stop and device changes, and a mutex-guarded slot
 * for a device swap. The task lists devices on the blocking pool, lets check_devices update the
 * miss counters and send events, and takes its next poll interval from the result. A start must
 * follow a finished stop to begin a new run.
 */
#include "audio/monitors/device_monitor.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <utility>

#include "audio/devices/discovery.h"
#include "common/log.h"
#include "database/repositories/unicode_text.h"
#include "runtime/blocking.h"

namespace app_lib::audio::device_monitor {

namespace log = common::log;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kTarget = "app_lib::audio::device_monitor";
constexpr auto kShortInterval = 2s;
constexpr auto kLongInterval = 5s;

// Names waiting to replace the tracked ones. There is room for one swap, so a second one given
// before the next check replaces the first. An empty system_audio leaves the tracked system-audio
// device as it is.
struct PendingSwap {
  std::string microphone;
  std::optional<std::string> system_audio;
};

}  // namespace

// What the monitor, the task and the change listener share. Each signal is
// a flag that remembers one wake-up plus the task's doorbell, so a wake-up
// given while the task is busy is kept until its next wait.
struct AudioDeviceMonitor::Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> device_change{false};
  runtime::Notify doorbell;
  std::mutex swap_mutex;
  std::optional<PendingSwap> pending_swap;  // guarded by swap_mutex

  // The flag is set before the doorbell rings, so a task woken by the ring finds the flag already
  // up when it looks again.
  void signal_stop() {
    stop.store(true);
    doorbell.notify_one();
  }
  void signal_device_change() {
    device_change.store(true);
    doorbell.notify_one();
  }
};

std::string_view device_monitor_type_name(DeviceMonitorType type) noexcept {
  return type == DeviceMonitorType::Microphone ? "Microphone" : "SystemAudio";
}

MonitoredDevice MonitoredDevice::create(std::string name, DeviceMonitorType type) {
  // The lower-cased copy is made while name still holds its text, because name is moved into the
  // result below. For example, "AirPods Pro" becomes "airpods pro" and counts as wireless, which
  // gives it the longer threshold in check_devices.
  const std::string lowered = database::repositories::text::to_lower(name);
  const bool wireless = lowered.contains("airpods") || lowered.contains("bluetooth") || lowered.contains("wireless");
  return MonitoredDevice{std::move(name), 0, type, wireless};
}

namespace {

using Shared = AudioDeviceMonitor::Shared;

std::expected<host::Subscription, std::string> listen_on_default_host(std::function<void()> wake) {
  return host::default_host()->subscribe([wake = std::move(wake)](host::HostEvent event) {
    // Other host events are ignored, since an early check is useful just when the device list may
    // differ.
    if (event == host::HostEvent::devices_changed) wake();
  });
}

std::expected<std::vector<devices::AudioDevice>, std::string> list_on_default_host() {
  return devices::list_audio_devices_blocking(*host::default_host());
}

// The change listener's registration; dropping it removes the listener
// (also when the task is destroyed without having seen the stop signal).
class ListenerGuard {
 public:
  explicit ListenerGuard(std::optional<host::Subscription> subscription) : subscription_(std::move(subscription)) {}
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() {
    // The subscription is empty when registration failed, and then there is nothing to remove or
    // log.
    if (!subscription_) return;
    subscription_->reset();
    log::info(kTarget, "Sound server device-change subscription removed");
  }

 private:
  std::optional<host::Subscription> subscription_;
};

std::optional<host::Subscription> register_device_change_listeners(const ChangeListener& listen,
                                                                  const std::shared_ptr<Shared>& shared) {
  // The callback holds a weak pointer, so the subscription does not keep Shared alive and a notice
  // that arrives after Shared is gone does nothing.
  std::weak_ptr<Shared> weak = shared;
  auto registered = listen([weak] {
    if (auto alive = weak.lock()) {
      alive->signal_device_change();
      log::debug(kTarget, "Sound server device list changed — waking monitor loop");
    }
  });
  if (!registered) {
    // A failed subscription is not fatal: the task goes on without early wake-ups and finds
    // changes by polling.
    log::error(kTarget, "Failed to subscribe to sound server device changes: {}", registered.error());
    return std::nullopt;
  }
  log::info(kTarget, "Registered the sound server device-change subscription");
  return std::move(*registered);
}

template <class Event>
void send(const runtime::Sender<DeviceEvent>& sender, Event event) {
  // A receiver that is gone only means nobody listens any more.
  (void)sender.send(DeviceEvent(std::move(event)));
}

// Everything the task needs, held by value or shared ownership in the coroutine, so the task can
// outlive the AudioDeviceMonitor that started it.
struct TaskSetup {
  std::vector<MonitoredDevice> tracked;
  runtime::Sender<DeviceEvent> sender;
  std::shared_ptr<Shared> shared;
  DeviceLister list_devices;
  ChangeListener listen_for_changes;
  std::shared_ptr<monitors::MonitorClock> clock;
  std::uint64_t seed = 0;
};

// One check of the listed devices against the tracked ones; answers the
// next poll interval.
std::chrono::seconds check_devices(TaskSetup& task, const std::vector<devices::AudioDevice>& listed,
                                   std::size_t& previous_count) {
  // The swap is taken out under the lock and applied after releasing it, which keeps
  // notify_mic_swapped from waiting on the work below. It is applied before the comparison so that
  // this check already looks for the new names.
  std::optional<PendingSwap> swap;
  {
    std::lock_guard lock(task.shared->swap_mutex);
    swap = std::exchange(task.shared->pending_swap, std::nullopt);
  }
  if (swap) {
    for (MonitoredDevice& device : task.tracked) {
      if (device.device_type == DeviceMonitorType::Microphone) {
        log::info(kTarget, "[DEVICE_MONITOR] Updated tracked mic: '{}' → '{}' (hot-swap)", device.name,
                  swap->microphone);
        // A fresh MonitoredDevice starts with zero missed checks and its own wireless flag, so
        // misses of the old device are not carried over to the new one.
        device = MonitoredDevice::create(swap->microphone, DeviceMonitorType::Microphone);
      } else if (swap->system_audio) {
        log::info(kTarget, "[DEVICE_MONITOR] Updated tracked system audio: '{}' → '{}' (hot-swap)", device.name,
                  *swap->system_audio);
        device = MonitoredDevice::create(*swap->system_audio, DeviceMonitorType::SystemAudio);
      }
    }
  }

  // Just the number of devices is compared. The count starts at 0, so the first non-empty listing
  // of a run also sends DeviceListChanged.
  if (listed.size() != previous_count) {
    log::debug(kTarget, "Device list changed: {} -> {} devices", previous_count, listed.size());
    send(task.sender, DeviceListChanged{});
  }
  previous_count = listed.size();

  for (MonitoredDevice& device : task.tracked) {
    const bool present = std::ranges::any_of(listed, [&](const devices::AudioDevice& d) { return d.name == device.name; });
    if (present) {
      // One missed check is enough for a reconnect event, so a receiver can get DeviceReconnected
      // without a DeviceDisconnected before it.
      if (device.missing_checks > 0) {
        log::info(kTarget, "✅ Device '{}' reconnected after {} missing checks", device.name, device.missing_checks);
        send(task.sender, DeviceReconnected{device.name, device.device_type});
        device.missing_checks = 0;
      }
      continue;
    }
    ++device.missing_checks;
    const std::uint32_t threshold = device.is_bluetooth ? 3 : 2;
    log::debug(kTarget, "⚠️ Device '{}' missing for {} checks (threshold: {})", device.name, device.missing_checks,
               threshold);
    // With threshold 2 the event goes out at misses 2, 4, 6 and so on; with threshold 3 at 3, 6,
    // 9. The counter keeps growing until the device is listed again or swapped.
    if (device.missing_checks % threshold == 0) {
      log::warn(kTarget, "❌ Device '{}' ({}) disconnected!", device.name, device.device_type);
      send(task.sender, DeviceDisconnected{device.name, device.device_type});
    }
  }

  const bool any_missing = std::ranges::any_of(task.tracked, [](const MonitoredDevice& d) { return d.missing_checks > 0; });
  return any_missing ? kShortInterval : kLongInterval;
}

enum class Wake : unsigned char { stop, device_change, interval };

awaitable<void> monitoring_task(TaskSetup task) {
  using namespace boost::asio::experimental::awaitable_operators;
  ListenerGuard listener(register_device_change_listeners(task.listen_for_changes, task.shared));
  std::mt19937_64 random(task.seed);
  std::chrono::seconds interval = kShortInterval;
  std::size_t previous_count = 0;
  // The first timed check comes one short interval after the start, and a change notice can bring
  // it forward.
  auto deadline = task.clock->now() + interval;

  for (;;) {
    // Every source that is ready now is a candidate; one is chosen at
    // random so that none starves the others. The others keep their wake-up.
    std::array<Wake, 3> ready{};
    std::size_t count = 0;
    if (task.shared->stop.load()) ready[count++] = Wake::stop;
    if (task.shared->device_change.load()) ready[count++] = Wake::device_change;
    if (task.clock->now() >= deadline) ready[count++] = Wake::interval;
    if (count == 0) {
      // Either wait may end first. The result is ignored because the loop tests the flags and the
      // deadline again, so a ring without a flag costs just one more round.
      co_await (task.shared->doorbell.notified() || task.clock->sleep_until(deadline));
      continue;
    }
    // A stop can lose this draw to a check that is also ready, so events may still be sent after a
    // stop was requested.
    const Wake chosen = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random)];
    if (chosen == Wake::stop) {
      task.shared->stop.store(false);
      log::info(kTarget, "Device monitor received stop signal");
      break;
    }
    if (chosen == Wake::device_change) {
      // Cleared before the listing starts, so a change that arrives during the listing raises the
      // flag again and leads to another check. Clearing it afterwards would lose that change.
      task.shared->device_change.store(false);
      log::debug(kTarget, "Device monitor woken by a sound server event — checking devices immediately");
    }

    auto listed = co_await runtime::spawn_blocking(task.list_devices);
    // A failed listing leaves the miss counters, the previous count and a pending swap untouched,
    // so an error is not taken for missing devices. The next try comes after the unchanged
    // interval.
    if (!listed) {
      log::error(kTarget, "Failed to list audio devices: {}", listed.error());
    } else {
      const std::chrono::seconds next = check_devices(task, *listed, previous_count);
      if (next != interval) {
        log::debug(kTarget, "Adjusting monitor interval to {}", next);
        interval = next;
      }
    }
    // Counted from the end of the check, so a slow listing does not make the next one due at once.
    // A check caused by a change notice also moves the deadline.
    deadline = task.clock->now() + interval;
  }
}

}  // namespace

AudioDeviceMonitor::AudioDeviceMonitor(MonitorOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()), sender_([this] {
        auto [tx, rx] = runtime::channel<DeviceEvent>();
        receiver_.emplace(std::move(rx));
        return std::move(tx);
      }()) {
  if (!options_.list_devices) options_.list_devices = list_on_default_host;
  if (!options_.listen_for_changes) options_.listen_for_changes = listen_on_default_host;
  if (!options_.clock) options_.clock = monitors::system_monitor_clock();
}

AudioDeviceMonitor::~AudioDeviceMonitor() {
  // A task still running ends at its next wait; it owns what it uses.
  shared_->signal_stop();
}

std::expected<void, std::string> AudioDeviceMonitor::start_monitoring(AudioDevicePtr microphone,
                                                                       AudioDevicePtr system_audio) {
  std::lock_guard lock(mutex_);
  // The mutex is held for the whole start, so two concurrent calls cannot both spawn a task.
  if (task_) {
    log::warn(kTarget, "Device monitor already running");
    return {};
  }
  std::vector<MonitoredDevice> tracked;
  if (microphone) {
    tracked.push_back(MonitoredDevice::create(microphone->name, DeviceMonitorType::Microphone));
    log::info(kTarget, "🔍 Monitoring microphone: '{}' (Bluetooth: {})", tracked.back().name,
              tracked.back().is_bluetooth);
  }
  if (system_audio) {
    tracked.push_back(MonitoredDevice::create(system_audio->name, DeviceMonitorType::SystemAudio));
    log::info(kTarget, "🔍 Monitoring system audio: '{}' (Bluetooth: {})", tracked.back().name,
              tracked.back().is_bluetooth);
  }
  if (tracked.empty()) return std::unexpected(std::string("No devices to monitor"));

  // The runtime given in the options wins over the caller's current one.
  std::optional<runtime::RuntimeHandle> runtime = options_.runtime ? options_.runtime : runtime::RuntimeHandle::current();
  if (!runtime) return std::unexpected(std::string("Device monitor needs an asynchronous runtime"));
  // A stop given to an earlier run is spent; this run starts clean.
  shared_->stop.store(false);
  // Both flags are reset before the spawn, so the new task cannot see a signal left from an
  // earlier run.
  shared_->device_change.store(false);
  const std::uint64_t seed = options_.seed ? *options_.seed : std::random_device{}();
  task_ = runtime->spawn(monitoring_task(TaskSetup{std::move(tracked), sender_, shared_, options_.list_devices,
                                                   options_.listen_for_changes, options_.clock, seed}));
  log::info(kTarget, "✅ Device monitor started");
  return {};
}

void AudioDeviceMonitor::notify_mic_swapped(std::string new_microphone, std::optional<std::string> new_system_audio) {
  // The doorbell is not rung, so a swap waits for the next check, which can be a full poll
  // interval away.
  std::lock_guard lock(shared_->swap_mutex);
  shared_->pending_swap = PendingSwap{std::move(new_microphone), std::move(new_system_audio)};
}

awaitable<void> AudioDeviceMonitor::stop() {
  log::info(kTarget, "Stopping device monitor");
  std::optional<runtime::TaskHandle> task;
  {
    std::lock_guard lock(mutex_);
    // The handle is taken under the lock and awaited after releasing it, so the mutex is not held
    // across a suspension. A second stop finds no handle and returns without waiting.
    task = std::exchange(task_, std::nullopt);
  }
  if (task) {
    shared_->signal_stop();
    co_await task->finished();
  }
  log::info(kTarget, "Device monitor stopped");
}

std::optional<runtime::Receiver<DeviceEvent>> AudioDeviceMonitor::take_receiver() {
  std::lock_guard lock(mutex_);
  // Exchanging with nullopt empties the member; a plain move would leave the optional engaged with
  // a moved-from receiver.
  return std::exchange(receiver_, std::nullopt);
}

}  // namespace app_lib::audio::device_monitor
