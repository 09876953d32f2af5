#pragma once
// One connection to the PulseAudio server: a threaded main loop (its thread
// runs every callback) and a context. Internal to the PulseAudio back end.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "audio/host/pulse_host.h"

namespace app_lib::audio::host::pulse {

class Connection {
 public:
  // Connects and waits until the context is ready. `thread_name` names the
  // main loop's thread.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const PulseOptions& options,
                                                                      const char* thread_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const noexcept { return loop_; }
  pa_context* context() const noexcept { return context_; }
  std::chrono::milliseconds request_timeout() const noexcept { return timeout_; }

  // Holds the main loop's lock (recursive; callbacks run with it held).
  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held and off the loop's thread: waits until done() holds,
  // the context fails or the request timeout passes; answers done().
  bool wait_locked(const std::function<bool()>& done) const;
  // Waits for an operation (consumed); false on timeout or failure, in
  // which case the operation is cancelled so its callback never runs.
  bool wait_operation_locked(pa_operation* op) const;

  bool in_loop_thread() const noexcept { return pa_threaded_mainloop_in_thread(loop_) != 0; }
  // Lock held.
  bool ready_locked() const noexcept { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // The context's last error as text; lock held.
  std::string error_text_locked() const;

  // Called on the loop's thread, lock held, when the connection fails after
  // it was ready (the server went away).
  void set_on_lost(std::function<void()> on_lost);

 private:
  Connection() = default;
  static void on_context_state(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::chrono::milliseconds timeout_{5000};
  bool was_ready_ = false;
  std::function<void()> on_lost_;
};

// "Failed to connect to the audio server: <reason>" style texts.
std::string error_text(int pa_error);

}  // namespace app_lib::audio::host::pulse
