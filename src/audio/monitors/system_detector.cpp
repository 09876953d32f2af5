/*
 * Watches the default output and reports when playback through it starts or stops.
 * SystemAudioDetector spawns a supervising task, which starts the Listener's thread; that thread
 * subscribes to the host, takes a first reading and then parks until shutdown. Host events re-read
 * the output and pass through ListenerState, which filters out repeats and rapid changes. Accepted
 * stops are reported directly, accepted starts from a separate lookup thread, and both go through
 * the shared CallbackBox, which shutdown closes before it joins the listener thread.
 */
#include "audio/monitors/system_detector.h"

#include <format>
#include <system_error>
#include <utility>

#include "common/debug_text.h"
#include "common/log.h"

namespace app_lib::audio::system_detector {

namespace log = common::log;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kTarget = "app_lib::audio::system_detector";
}  // namespace

std::string debug_form(const SystemAudioEvent& event) {
  if (const auto* started = std::get_if<SystemAudioStarted>(&event)) {
    return "SystemAudioStarted(" + debug_list(started->apps) + ")";
  }
  return "SystemAudioStopped";
}

bool ListenerState::accept(bool running, monitors::MonotonicClock::time_point now) {
  // A refused reading leaves last_change alone, so the waiting time runs from the last accepted
  // change. With a debounce of 500 ms and a change accepted at 1000 ms, a differing reading at
  // 1400 ms is refused and one at 1500 ms is accepted.
  if (running == audio_active || now - last_change < debounce) return false;
  audio_active = running;
  last_change = now;
  return true;
}

std::vector<std::string> list_system_audio_using_apps(host::Host& host) {
  std::vector<std::string> names;
  auto clients = host.playback_clients();
  // A failed client query gives the same empty list as no client playing.
  if (!clients) return names;
  host::DevicePtr output = host.default_output_device();
  for (const host::PlaybackClient& client : *clients) {
    if (client.corked) continue;
    // Without a default output there is no device to compare with, so clients of any device are
    // listed.
    if (output && client.output_device_id != output->id()) continue;
    if (client.application_name) {
      names.push_back(*client.application_name);
    } else if (client.process_id) {
      names.push_back(std::format("Process {}", *client.process_id));
    }
  }
  return names;
}

// The callback as the listeners share it: calls are serialised, and after
// close() none runs any more.
struct CallbackBox {
  // Held while the callback runs, which is how close() waits for a call in progress. The callback
  // must therefore not stop the detector itself: close() would lock this mutex again on the same
  // thread.
  std::mutex mutex;
  SystemAudioCallback callback;  // guarded by mutex; empty once closed

  void close() {
    // Declared ahead of the lock so that it is destroyed after the unlock; whatever the callback
    // captured is then released outside the mutex.
    SystemAudioCallback dropped;
    std::lock_guard lock(mutex);
    dropped = std::exchange(callback, nullptr);
  }
};

// The listener thread and what its host callbacks use.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<host::Host> host, std::shared_ptr<monitors::MonitorClock> clock,
           SystemAudioCallback callback)
      : host_(std::move(host)), clock_(std::move(clock)), callback_(std::make_shared<CallbackBox>()) {
    callback_->callback = std::move(callback);
  }

  // Starts the thread; it sends on `ready` once its listeners are in place.
  // False when the thread cannot be started (`ready` is dropped then).
  bool start(runtime::OneshotSender<std::monostate> ready) {
    std::lock_guard lock(park_mutex_);
    // shutdown() can come before the supervising task gets here; no thread may start after it,
    // since nobody would join it.
    if (stopping_) return false;
    try {
      // The thread's own shared_ptr keeps the Listener alive until run() returns.
      thread_ = std::thread([self = shared_from_this(), ready = std::move(ready)]() mutable {
        self->run(std::move(ready));
      });
      return true;
    } catch (const std::system_error& error) {
      log::error(kTarget, "Failed to start the system audio listener thread: {}", error.what());
      return false;
    }
  }

  // No callback after this returns; the thread has ended and unsubscribed.
  void shutdown() {
    callback_->close();
    std::thread thread;
    {
      std::lock_guard lock(park_mutex_);
      stopping_ = true;
      // Taken out under the lock but joined outside it, because run() needs park_mutex_ to wake up
      // and see stopping_.
      thread = std::move(thread_);
    }
    park_cv_.notify_all();
    if (thread.joinable()) thread.join();
  }

  ~Listener() {
    std::lock_guard lock(park_mutex_);
    if (thread_.joinable()) thread_.detach();  // only when the thread itself held the last reference
  }

 private:
  void run(runtime::OneshotSender<std::monostate> ready) {
    {
      std::lock_guard lock(state_mutex_);
      // The debounce period counts from the start of the thread, so a change within the first 500
      // ms is refused.
      state_.last_change = clock_->now();
    }
    // The host's handler holds only a weak reference, so the subscription does not keep the
    // Listener alive and an event arriving after its destruction does nothing.
    std::weak_ptr<Listener> weak = weak_from_this();
    auto subscription = host_->subscribe([weak](host::HostEvent event) {
      if (auto self = weak.lock()) self->on_event(event);
    });
    if (!subscription) {
      log::error(kTarget, "adding_system_listener_failed: {}", subscription.error());
    } else {
      log::info(kTarget, "adding_system_listener_success");
    }
    if (host::DevicePtr device = host_->default_output_device(); !device) {
      log::warn(kTarget, "no_default_output_device_found");
    } else {
      auto running = host_->output_running(*device);
      // Device changes reach us through the same subscription.
      if (!subscription) {
        log::error(kTarget, "adding_device_listener_failed");
      } else {
        log::info(kTarget, "adding_device_listener_success");
        // The device and its first state are stored together under both locks. The state is set
        // without accept(), so sound already playing at this point is not announced.
        std::lock_guard watched(watched_mutex_);
        std::lock_guard state(state_mutex_);
        watched_device_ = device->id();
        state_.audio_active = running.value_or(false);
      }
    }
    (void)std::move(ready).send(std::monostate{});

    {
      std::unique_lock lock(park_mutex_);
      // The predicate covers both spurious wake-ups and a shutdown() that notified before this
      // wait began.
      park_cv_.wait(lock, [this] { return stopping_; });
    }
    if (subscription) subscription->reset();
  }

  void on_event(host::HostEvent event) {
    switch (event) {
      case host::HostEvent::default_output_changed: system_listener(); break;
      case host::HostEvent::device_state_changed:
      case host::HostEvent::playback_clients_changed: device_listener(); break;
      default: break;
    }
  }

  // The watched device may have started or stopped playing.
  void device_listener() {
    {
      std::lock_guard watched(watched_mutex_);
      if (!watched_device_) return;  // no device listener installed
    }
    host::DevicePtr device = host_->default_output_device();
    if (!device) return;
    auto running = host_->output_running(*device);
    // A failed reading keeps the last known state instead of counting as silence.
    if (!running) return;
    // Held to the end of the method, so the state cannot change again until the stop has been
    // reported.
    std::lock_guard state(state_mutex_);
    if (!state_.accept(*running, clock_->now())) return;
    if (*running) {
      announce("detect_system_audio_listener");
      return;
    }
    std::lock_guard callback(callback_->mutex);
    if (!callback_->callback) return;
    const SystemAudioEvent stopped = SystemAudioStopped{};
    log::info(kTarget, "detected={}", debug_form(stopped));
    callback_->callback(stopped);
  }

  // The default output changed: watch the new one.
  void system_listener() {
    std::lock_guard watched(watched_mutex_);
    // Cleared first, so that with no new default output device_listener() ignores events until
    // another output appears.
    watched_device_.reset();
    host::DevicePtr device = host_->default_output_device();
    if (!device) return;
    // Unlike in device_listener(), a failed reading counts as silent here, as nothing is known yet
    // about the new device.
    const bool running = host_->output_running(*device).value_or(false);
    watched_device_ = device->id();
    std::lock_guard state(state_mutex_);
    // A switch to a silent device only changes the state; nothing is announced.
    if (state_.accept(running, clock_->now()) && running) announce("detect_system_listener");
  }

  // Names the playing applications on a thread of its own, then reports.
  void announce(std::string_view label) {
    try {
      // The detached thread may outlive the Listener, so it owns the host, the callback box and a
      // copy of the label. If shutdown() closes the box during the lookup, the names are logged
      // but not reported.
      std::thread([host = host_, callback = callback_, label = std::string(label)] {
        std::vector<std::string> names = list_system_audio_using_apps(*host);
        log::info(kTarget, "{}: {}", label, debug_list(names));
        std::lock_guard lock(callback->mutex);
        if (!callback->callback) return;
        SystemAudioEvent started = SystemAudioStarted{std::move(names)};
        log::info(kTarget, "detected={}", debug_form(started));
        callback->callback(std::move(started));
      }).detach();
    } catch (const std::system_error& error) {
      log::error(kTarget, "Failed to start the application lookup thread: {}", error.what());
    }
  }

  std::shared_ptr<host::Host> host_;
  std::shared_ptr<monitors::MonitorClock> clock_;
  std::shared_ptr<CallbackBox> callback_;

  // Lock order: watched_mutex_ before state_mutex_ before the callback's.
  std::mutex watched_mutex_;
  std::optional<std::string> watched_device_;  // guarded by watched_mutex_
  std::mutex state_mutex_;
  ListenerState state_;  // guarded by state_mutex_

  std::mutex park_mutex_;
  std::condition_variable park_cv_;
  bool stopping_ = false;  // guarded by park_mutex_
  std::thread thread_;     // guarded by park_mutex_
};

namespace {

awaitable<void> supervise(std::shared_ptr<Listener> listener, runtime::OneshotReceiver<std::monostate> stop) {
  auto [ready_tx, ready_rx] = runtime::oneshot<std::monostate>();
  // When the thread cannot be started there is no readiness to wait for, and the task just waits
  // for the stop signal.
  if (listener->start(std::move(ready_tx))) (void)co_await ready_rx.recv();
  (void)co_await stop.recv();
}

}  // namespace

SystemAudioDetector::SystemAudioDetector(DetectorEnvironment environment) : environment_(std::move(environment)) {
  // Defaults are filled in once here, so the Listener can use both pointers without checking them.
  if (!environment_.host) environment_.host = host::default_host();
  if (!environment_.clock) environment_.clock = monitors::system_monitor_clock();
}

SystemAudioDetector::~SystemAudioDetector() { stop(); }

void SystemAudioDetector::start(SystemAudioCallback callback) {
  if (task_) return;
  std::optional<runtime::RuntimeHandle> runtime =
      environment_.runtime ? environment_.runtime : runtime::RuntimeHandle::current();
  if (!runtime) {
    // Returning before task_ is set leaves the detector unstarted, so start() can be called again.
    log::error(kTarget, "System audio detector needs an asynchronous runtime");
    return;
  }
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  listener_ = std::make_shared<Listener>(environment_.host, environment_.clock, std::move(callback));
  stop_sender_.emplace(std::move(stop_tx));
  task_ = runtime->spawn(supervise(listener_, std::move(stop_rx)));
}

// Each member is cleared as it is dealt with, so a repeated call, such as the destructor's after
// an explicit stop, finds nothing to do. The task is ended first; shutdown() then blocks until the
// listener thread has finished, whether or not the task ever got to start it.
void SystemAudioDetector::stop() {
  if (stop_sender_) {
    (void)std::move(*stop_sender_).send(std::monostate{});
    stop_sender_.reset();
  }
  if (task_) {
    task_->abort();
    task_.reset();
  }
  if (auto listener = std::exchange(listener_, nullptr)) listener->shutdown();
}

}  // namespace app_lib::audio::system_detector
