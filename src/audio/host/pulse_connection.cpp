/*
 * Opens, waits on and closes a PulseAudio context driven by a threaded main loop. Other threads
 * take the loop's lock, start a request and sleep in wait_locked() until a callback on the loop's
 * thread signals them; the sleep gives the lock up, so callbacks can run meanwhile. Context state
 * and the deadline flag are shared under that one lock.
 */
#include "audio/host/pulse_connection.h"

#include <pulse/rtclock.h>

#include <thread>
#include <utility>

namespace app_lib::audio::host::pulse {

namespace {

// Lives on the stack of wait_locked(), which frees the timer before it returns so that
// on_deadline() never writes to a dead frame.
struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* deadline = static_cast<Deadline*>(data);
  deadline->passed = true;
  pa_threaded_mainloop_signal(deadline->loop, 0);
}

// The callbacks are cleared before the disconnect, because that changes the context's state and
// would otherwise call into a Connection that is going away. The lock is released before the stop,
// which joins a thread that needs the lock to finish.
void tear_down(pa_threaded_mainloop* loop, pa_context* context) {
  if (context) {
    pa_threaded_mainloop_lock(loop);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
  }
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

}  // namespace

std::string error_text(int pa_error) {
  const char* text = pa_strerror(pa_error);
  return text ? std::string(text) : std::string("unknown error");
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const PulseOptions& options,
                                                                         const char* thread_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->timeout_ = options.request_timeout;
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return std::unexpected("Failed to connect to the audio server: out of memory");
  pa_threaded_mainloop_set_name(c->loop_, thread_name);

  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.application_name.c_str());
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_),
                                             options.application_name.c_str(), props);
  pa_proplist_free(props);
  if (!c->context_) return std::unexpected("Failed to connect to the audio server: out of memory");
  pa_context_set_state_callback(c->context_, &Connection::on_context_state, c.get());

  // Never start a server of our own: the desktop session owns it.
  if (pa_context_connect(c->context_, options.server ? options.server->c_str() : nullptr,
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected("Failed to connect to the audio server: " + error_text(pa_context_errno(c->context_)));
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return std::unexpected("Failed to connect to the audio server: cannot start its thread");
  }
  // Declared after `c`, so on a failed return the lock is released before the Connection's
  // destructor stops the loop.
  Lock lock(*c);
  const bool settled = c->wait_locked([&] {
    const pa_context_state_t state = pa_context_get_state(c->context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!c->ready_locked()) {
    return std::unexpected("Failed to connect to the audio server: " +
                           (settled ? c->error_text_locked() : std::string("no answer in time")));
  }
  // Set under the same lock as the ready check, so no failure slips in between; earlier failures
  // are reported by the return value alone.
  c->was_ready_ = true;
  return c;
}

Connection::~Connection() {
  if (!loop_) return;
  if (in_loop_thread()) {
    // The loop cannot stop itself from inside a callback: finish elsewhere.
    std::thread(tear_down, loop_, context_).detach();
    return;
  }
  tear_down(loop_, context_);
}

// Reports a loss once, since the flag is cleared first, and wakes waiters at each state change so
// they test their condition again.
void Connection::on_context_state(pa_context* context, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (c->was_ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    c->was_ready_ = false;
    if (c->on_lost_) c->on_lost_();
  }
  pa_threaded_mainloop_signal(c->loop_, 0);
}

bool Connection::wait_locked(const std::function<bool()>& done) const {
  if (done()) return true;
  Deadline deadline{loop_};
  const pa_usec_t wait = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout_).count());
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + wait, on_deadline, &deadline);
  // A signal may be meant for another waiter, hence the loop around the wait.
  while (!done() && !deadline.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    pa_threaded_mainloop_wait(loop_);
  }
  if (event) api->time_free(event);
  return done();
}

bool Connection::wait_operation_locked(pa_operation* op) const {
  if (!op) return false;
  // Answers arrive on the loop's thread; this wakes the waiter when they are complete.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      loop_);
  const bool finished = wait_locked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  const bool done = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // The operation's callback may point at the caller's locals, so it must not run after this
  // returns.
  if (!finished) pa_operation_cancel(op);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return done;
}

std::string Connection::error_text_locked() const { return error_text(pa_context_errno(context_)); }

void Connection::set_on_lost(std::function<void()> on_lost) {
  // Off the loop's thread, this lock means that no old callback is still running once the function
  // returns.
  Lock lock(*this);
  on_lost_ = std::move(on_lost);
}

}  // namespace app_lib::audio::host::pulse
