#pragma once
// Tells when something starts or stops playing through the default output.
//
// A listener thread subscribes to the host's changes. On a device change it
// reads whether the default output is running; on a change of the default
// output it moves its watch to the new device. A reading that differs from
// the current state is accepted only 500 ms or more after the previous
// accepted one; an accepted start names the applications playing (looked
// up on a short-lived thread of its own) and an accepted stop seen on the
// watched device is reported too. Stopping the detector unsubscribes, ends
// the listener thread and drops the callback: nothing is reported after it.
// Log target: "app_lib::audio::system_detector".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/host/host.h"
#include "audio/monitors/monitor_clock.h"
#include "common/debug_text.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace app_lib::audio::system_detector {

struct SystemAudioStarted {
  std::vector<std::string> apps;
  bool operator==(const SystemAudioStarted&) const = default;
};
struct SystemAudioStopped {
  bool operator==(const SystemAudioStopped&) const = default;
};
using SystemAudioEvent = std::variant<SystemAudioStarted, SystemAudioStopped>;

// "SystemAudioStopped" or "SystemAudioStarted([\"a\", \"b\"])".
std::string debug_form(const SystemAudioEvent& event);
// ["a", "b"]
using common::debug_list;

using SystemAudioCallback = std::function<void(SystemAudioEvent)>;

// The debounce rule shared by both listeners.
struct ListenerState {
  monitors::MonotonicClock::time_point last_change;
  std::chrono::milliseconds debounce{500};
  bool audio_active = false;

  // True (and the state moves) when `running` differs from the current
  // state and at least `debounce` has passed since the last accepted change.
  bool accept(bool running, monitors::MonotonicClock::time_point now);
};

// The applications playing into the default output right now: the
// application's name, or "Process {pid}" without one; clients with
// neither, and paused ones, are left out. Never fails.
std::vector<std::string> list_system_audio_using_apps(host::Host& host);

struct DetectorEnvironment {
  std::shared_ptr<host::Host> host;               // none: the default host
  std::shared_ptr<monitors::MonitorClock> clock;  // none: the steady clock
  std::optional<runtime::RuntimeHandle> runtime;  // none: the caller's runtime
};

class Listener;

class SystemAudioDetector {
 public:
  explicit SystemAudioDetector(DetectorEnvironment environment = {});
  // Stops what is still running.
  ~SystemAudioDetector();
  SystemAudioDetector(const SystemAudioDetector&) = delete;
  SystemAudioDetector& operator=(const SystemAudioDetector&) = delete;

  // Starts the supervising task and the listener thread; does nothing when
  // already started (the callback is dropped then).
  void start(SystemAudioCallback callback);
  // Ends the supervising task, unsubscribes and ends the listener thread;
  // no callback runs once it has returned.
  void stop();
  bool started() const noexcept { return task_.has_value(); }

 private:
  DetectorEnvironment environment_;
  std::optional<runtime::OneshotSender<std::monostate>> stop_sender_;
  std::optional<runtime::TaskHandle> task_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace app_lib::audio::system_detector
