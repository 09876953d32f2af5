/*
 * Replaces the microphone of a running recording, either because the device vanished or because
 * the user picked another. Device events arrive in a loop that spawns a fallback for a lost
 * microphone; the fallback picks the system's default input and tries the swap up to twice. A
 * user's switch runs the same swap once and, if that fails, tries to reopen the previous
 * microphone. Both routes hold one process-wide flag while they work, so they can't interleave. A
 * session can end during any wait, so its state pointer is passed along and checked again before
 * the next step.
 */
#include "audio/recording/mic_recovery.h"

#include <utility>

#include "audio/capture/stream.h"
#include "audio/devices/microphone.h"
#include "audio/host/host.h"
#include "audio/recording/hooks.h"
#include "audio/recording/route_wake.h"
#include "audio/recording/session.h"
#include "audio/recording/sleep.h"
#include "audio/recording/statics.h"
#include "common/debug_text.h"
#include "common/log.h"

namespace app_lib::audio::recording {

namespace log = common::log;
using device_monitor::DeviceEvent;
using SwapResult = std::expected<void, std::string>;

namespace {

// A failed send is dropped, since recovery must go on regardless. The name's role depends on the
// event: the new microphone for "mic-device-switched", the one that was lost or couldn't be
// restored for "mic-recovery-exhausted".
void send_named(const shell::AppHandle& app, std::string_view event, const std::string& device) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["device_name"] = device;
  (void)emit_event(app, event, payload);
}

// The device is the lost microphone when the fallback finds no usable default, but the target when
// the swap itself failed twice.
void send_swap_failed(const shell::AppHandle& app, const std::string& error, const std::string& device) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["error"] = error;
  payload["device_name"] = device;
  (void)emit_event(app, "mic-swap-failed", payload);
}

// Held swap flag, released on every way out.
class SwapClaim {
 public:
  // Doesn't wait: a caller who finds the flag taken gets nullopt and must give up or report it.
  // Test and set are one atomic step; with a separate load and store, two callers could both see
  // false and both go on.
  static std::optional<SwapClaim> claim() {
    bool expected = false;
    if (!MIC_SWAP_IN_PROGRESS.compare_exchange_strong(expected, true)) return std::nullopt;
    return SwapClaim();
  }
  // Returning the claim inside an optional moves it. The source must give up held_, or its
  // destructor would clear the flag while the new claim still relies on it.
  SwapClaim(SwapClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SwapClaim& operator=(SwapClaim&&) = delete;
  ~SwapClaim() {
    if (held_) MIC_SWAP_IN_PROGRESS.store(false);
  }

 private:
  SwapClaim() = default;
  bool held_ = true;
};

// Used for logging ignored events. The decay strips const and the reference from the visited type,
// without which no is_same test would match. The last branch serves both the disconnect and the
// reconnect, which share the same two fields.
std::string describe(const DeviceEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, device_monitor::DeviceListChanged>) {
          return "DeviceListChanged";
        } else {
          return std::format("{} {{ device_name: {}, device_type: {} }}",
                             std::is_same_v<E, device_monitor::DeviceDisconnected> ? "DeviceDisconnected"
                                                                                     : "DeviceReconnected",
                             common::debug_text(e.device_name), e.device_type);
        }
      },
      event);
}

// Asks the host afresh on each call and caches nothing, which is what lets the fallback's second
// query see a changed default.
std::expected<std::string, std::string> default_input_name() {
  auto device = devices::default_input_device(*host::default_host());
  if (!device) return std::unexpected(std::move(device.error()));
  return std::move(device->name);
}

// Counts a failed fallback; the third in a session is announced.
void count_failure(const shell::AppHandle& app, const std::string& device) {
  // fetch_add returns the count before the addition, so successive failures see 0, 1 and 2, and
  // the third sends the event. Testing for equality keeps a fourth, which sees 3, silent. A
  // successful fallback sets the counter back to 0, so the failures that add up are those since
  // the last success.
  if (MIC_FALLBACK_FAILED_ATTEMPTS.fetch_add(1) == 2) send_named(app, "mic-recovery-exhausted", device);
}

}  // namespace

// The task is detached: its result is dropped, and it ends when the sending side of the channel
// closes. It owns copies of the handle and the session state, so the caller needn't outlive it.
void spawn_device_event_processor(shell::AppHandle app, runtime::Receiver<DeviceEvent> events, SessionState state) {
  const runtime::RuntimeHandle& rt = app.runtime();
  (void)rt.spawn(run_device_event_processor(app, std::move(events), std::move(state)));
}

boost::asio::awaitable<void> run_device_event_processor(shell::AppHandle app, runtime::Receiver<DeviceEvent> events,
                                                        SessionState state) {
  log::info(kCommandsTarget, "[DEVICE_EVENTS] Background event processor started");
  for (;;) {
    std::optional<DeviceEvent> event = co_await events.recv();
    if (!event) {
      log::info(kCommandsTarget, "[DEVICE_EVENTS] Background event processor stopped (channel closed)");
      co_return;
    }
    // Events that arrive outside a running recording are drained, not left queued, and the loop
    // goes on; a closed channel is its one exit.
    if (!IS_RECORDING.load() || IS_RECORDING_STOPPING.load()) {
      log::info(kCommandsTarget, "[DEVICE_EVENTS] Recording stopped — ignoring event: {}", describe(*event));
      continue;
    }
    if (auto* gone = std::get_if<device_monitor::DeviceDisconnected>(&*event)) {
      log::info(kCommandsTarget, "[DEVICE_EVENTS] Device disconnected: '{}' ({})", gone->device_name, gone->device_type);
      // Spawned, not awaited, so the loop keeps receiving during the fallback's waits. A second
      // loss reported meanwhile starts its own task, which finds the swap flag taken and leaves. A
      // lost system device is only logged.
      if (gone->device_type == device_monitor::DeviceMonitorType::Microphone) {
        (void)app.runtime().spawn(trigger_mic_fallback_to_default(app, gone->device_name, state));
      }
    } else if (auto* back = std::get_if<device_monitor::DeviceReconnected>(&*event)) {
      log::info(kCommandsTarget,
                "[DEVICE_EVENTS] Device reconnected: '{}' ({}) — staying on current mic (fallback is sticky)",
                back->device_name, back->device_type);
    } else {
      log::debug(kCommandsTarget, "[DEVICE_EVENTS] Device list changed");
    }
  }
}

// Checks the session, the failure count and the swap flag before touching anything, then looks for
// a default input other than the lost one and swaps to it. Early exits because the session ended
// or a swap is running don't count as failures; a default that can't be found or a swap that fails
// in a live session does.
boost::asio::awaitable<void> trigger_mic_fallback_to_default(shell::AppHandle app, std::string lost,
                                                             SessionState state) {
  RecordingHooks& hooks = recording_hooks();
  if (!session_live(state)) {
    log::info(kCommandsTarget, "[MIC_FALLBACK] Not recording — skipping fallback for '{}'", lost);
    co_return;
  }
  // The third failure raises the count to 3, so the next disconnect stops here, without another
  // event.
  if (const std::uint32_t failed = MIC_FALLBACK_FAILED_ATTEMPTS.load(); failed >= 3) {
    log::warn(kCommandsTarget, "[MIC_FALLBACK] {} failed attempts reached — giving up on '{}' (terminal event already announced)",
              failed, lost);
    co_return;
  }
  // Lives until the coroutine ends, so the flag covers the waits, the wake and both swap attempts,
  // and each co_return below releases it.
  std::optional<SwapClaim> claim = SwapClaim::claim();
  if (!claim) {
    log::info(kCommandsTarget, "[MIC_FALLBACK] Swap already in progress — skipping fallback for '{}'", lost);
    co_return;
  }
  log::info(kCommandsTarget, "[MIC_FALLBACK] Starting fallback from disconnected device '{}'", lost);
  // Gives the system time to move its default input away from the device that just vanished.
  co_await sleep_for(hooks.fallback_settle);
  if (!session_live(state)) {
    log::info(kCommandsTarget, "[MIC_FALLBACK] Session no longer live after wait — aborting fallback for '{}'", lost);
    co_return;
  }
  auto target = default_input_name();
  if (!target) {
    log::error(kCommandsTarget, "[MIC_FALLBACK] Failed to query default input device: {}", target.error());
    send_swap_failed(app, "Failed to query default input: " + target.error(), lost);
    count_failure(app, lost);
    co_return;
  }
  // Devices are compared by name. Swapping to the lost name would reopen the device that is gone,
  // so the default gets one more chance to change; if it still matches after the second wait, the
  // attempt counts as failed.
  if (*target == lost) {
    log::warn(kCommandsTarget, "[MIC_FALLBACK] Default input still reports disconnected device '{}' — retrying after 300ms",
              lost);
    co_await sleep_for(hooks.fallback_requery);
    if (!session_live(state)) {
      log::info(kCommandsTarget, "[MIC_FALLBACK] Session no longer live after retry wait — aborting fallback for '{}'",
                lost);
      co_return;
    }
    target = default_input_name();
    if (!target) {
      log::error(kCommandsTarget, "[MIC_FALLBACK] Failed to re-query default input device: {}", target.error());
      send_swap_failed(app, "Failed to re-query default input: " + target.error(), lost);
      count_failure(app, lost);
      co_return;
    }
    if (*target == lost) {
      log::error(kCommandsTarget, "[MIC_FALLBACK] Default input still '{}' after retry — aborting fallback", lost);
      send_swap_failed(app, "System default input still reports disconnected device after retry", lost);
      count_failure(app, lost);
      co_return;
    }
  }
  log::info(kCommandsTarget, "[MIC_FALLBACK] Falling back '{}' → '{}'", lost, *target);
  if (AudioDevicePtr system = state->get_system_device()) {
    // Best effort: a failed wake is logged and the swap goes ahead. It takes time, though, which
    // is why the session is checked again afterwards.
    if (auto woken = co_await wake_audio_connection_for_swap(system->name); woken) {
      log::info(kCommandsTarget, "[MIC_FALLBACK] Pre-swap audio wake completed");
    } else {
      log::warn(kCommandsTarget, "[MIC_FALLBACK] Pre-swap audio wake failed: {} — proceeding anyway", woken.error());
    }
  } else {
    log::debug(kCommandsTarget, "[MIC_FALLBACK] No system device recorded — skipping pre-swap wake");
  }
  if (!session_live(state)) {
    log::info(kCommandsTarget, "[MIC_FALLBACK] Recording stopping — aborting fallback for '{}'", lost);
    co_return;
  }
  if (auto swapped = co_await perform_mic_hot_swap_task(app, *target, state); swapped) {
    log::info(kCommandsTarget, "[MIC_FALLBACK] Fallback complete: now recording via '{}'", *target);
    // A working microphone wipes earlier failures, so a later loss has its full three attempts
    // again.
    MIC_FALLBACK_FAILED_ATTEMPTS.store(0);
  } else {
    log::error(kCommandsTarget, "[MIC_FALLBACK] Fallback swap failed: {}", swapped.error());
    // The swap task has already sent its own failure event, so this just counts. An error caused
    // by the session ending says nothing about the device and is left out.
    if (session_live(state)) count_failure(app, lost);
  }
}

// Tries the swap twice and reports one outcome: a first failure is logged but not announced, as
// the retry may still succeed. With the default waits, two failed attempts spend at least 50 + 500
// + 50 = 600 ms sleeping. The caller must hold the swap flag.
boost::asio::awaitable<SwapResult> perform_mic_hot_swap_task(shell::AppHandle app, std::string target,
                                                             SessionState state) {
  log::info(kCommandsTarget, "[HOT_SWAP] Starting mic hot-swap to '{}'", target);
  auto first = co_await do_mic_swap(target, state);
  if (first) {
    log::info(kCommandsTarget, "[HOT_SWAP] Mic switched to '{}'", target);
    send_named(app, "mic-device-switched", target);
    co_return SwapResult();
  }
  // Without a live session a retry is pointless, so the first error goes back with no event sent.
  if (!session_live(state)) co_return first;
  log::warn(kCommandsTarget, "[HOT_SWAP] First attempt failed: {} — retrying in 500ms", first.error());
  co_await sleep_for(recording_hooks().swap_retry);
  auto second = co_await do_mic_swap(target, state);
  if (second) {
    log::info(kCommandsTarget, "[HOT_SWAP] Mic switched to '{}' on retry", target);
    send_named(app, "mic-device-switched", target);
    co_return SwapResult();
  }
  log::error(kCommandsTarget, "[HOT_SWAP] Mic swap failed after retry: {}", second.error());
  if (session_live(state)) send_swap_failed(app, second.error(), target);
  co_return second;
}

// Works in three phases: take the old stream out under the lock, close it and open the new one
// without the lock, then install the new one under the lock. The old stream is gone before the new
// one exists, so a failure to create it leaves the session without a microphone stream until
// another swap succeeds.
boost::asio::awaitable<SwapResult> do_mic_swap(std::string name, SessionState state) {
  std::optional<stream::AudioStream> old;
  {
    // The guard's scope holds no co_await. A coroutine may resume on another thread, and a
    // std::mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    RecordingManager* manager = RECORDING_MANAGER.manager.get();
    if (!manager) co_return SwapResult(std::unexpect, "Recording manager not available");
    if (!manager->state()->is_recording()) co_return SwapResult(std::unexpect, "Recording stopped — aborting mic hot-swap");
    // The pointer comparison identifies the session: each manager creates its own state, so a
    // different pointer means that another recording has started since this swap was requested.
    if (manager->state() != state) co_return SwapResult(std::unexpect, "Session changed before hot-swap — aborting");
    old = manager->take_mic_stream();
  }
  // Stopping never fails here; the stream is released outside the lock.
  if (old) std::move(*old).stop();
  // Moving from the stream leaves the optional engaged. The reset destroys what remains now,
  // before the pause, and not at the end of the function.
  old.reset();
  co_await sleep_for(recording_hooks().swap_gap);

  auto device = std::make_shared<const devices::AudioDevice>(devices::AudioDevice{name, devices::DeviceType::Input});
  log::info(kCommandsTarget, "[HOT_SWAP] Creating new mic stream for '{}' (lock released)", name);
  // Opening a device can be slow, so the manager's lock stays free meanwhile. The stream is tied
  // to the session state passed in, not to whichever session is current by now.
  auto created = stream::AudioStream::create(device, state, recording_state::DeviceType::Microphone);
  if (!created) co_return SwapResult(std::unexpect, "Failed to create mic stream: " + created.error());

  // Stays empty when there is no default output or its name can't be read; the swap goes on and
  // the monitor is told of no output name.
  std::optional<std::string> output_name;
  if (host::DevicePtr output = host::default_host()->default_output_device()) {
    if (auto read = output->name()) output_name = std::move(*read);
  }
  // Declared outside the locked block so that a rejected stream can be carried out and stopped
  // after the lock is released.
  std::optional<stream::AudioStream> stale;
  SwapResult result;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    // Looked up again because the stop may have taken the manager, or a new session replaced it,
    // while the lock was free. The earlier pointer must not be reused.
    RecordingManager* manager = RECORDING_MANAGER.manager.get();
    if (!manager) {
      result = SwapResult(std::unexpect, "Recording manager gone during hot-swap");
    } else if (manager->state() != state) {
      result = SwapResult(std::unexpect, "Session changed during hot-swap — discarding stale mic stream");
    } else {
      manager->set_mic_stream_after_swap(std::move(*created), device, std::move(output_name));
      log::info(kCommandsTarget, "[HOT_SWAP] Mic hot-swap to '{}' completed", name);
    }
    // The result starts as success, so this applies to the two rejected cases, where the new
    // stream was not handed over and is still owned here.
    if (!result) stale.emplace(std::move(*created));
  }
  if (stale) std::move(*stale).stop();
  co_return result;
}

// Returns success when the session already records from the wanted microphone or the switch
// worked, otherwise a text for the user. A missing request means the system default.
boost::asio::awaitable<SwapResult> switch_recording_microphone(shell::AppHandle app,
                                                               std::optional<std::string> requested) {
  if (!IS_RECORDING.load() || IS_RECORDING_STOPPING.load()) co_return SwapResult(std::unexpect, "No session in progress");
  SessionState state;
  bool has_stream = false;
  {
    // Copies what is needed and lets go of the lock, since the swap below takes the same mutex and
    // would deadlock if it were still held.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    if (!RECORDING_MANAGER.manager) co_return SwapResult(std::unexpect, "No session in progress");
    state = RECORDING_MANAGER.manager->state();
    has_stream = RECORDING_MANAGER.manager->has_mic_stream();
  }
  AudioDevicePtr current = state->get_microphone_device();
  if (!current) co_return SwapResult(std::unexpect, "This session was started without a microphone");
  std::string target;
  if (requested) {
    target = std::move(*requested);
  } else {
    auto fallback = default_input_name();
    if (!fallback) co_return SwapResult(std::unexpect, "Failed to find the default microphone: " + fallback.error());
    target = std::move(*fallback);
  }
  // Already there only when that microphone's stream is actually running: a
  // swap that failed midway leaves the old name recorded with no stream.
  if (current->name == target && has_stream) co_return SwapResult();
  // Taken after the early return, so asking for the running microphone needs no claim. Unlike the
  // fallback, which leaves quietly, a busy flag is reported to the user.
  std::optional<SwapClaim> claim = SwapClaim::claim();
  if (!claim) co_return SwapResult(std::unexpect, "A microphone switch is already in progress");
  log::info(kCommandsTarget, "[MIC_SWITCH] User switching mic to '{}'", target);
  const std::string previous = current->name;
  auto swapped = co_await do_mic_swap(target, state);
  if (swapped) {
    log::info(kCommandsTarget, "[MIC_SWITCH] Mic switched to '{}'", target);
    send_named(app, "mic-device-switched", target);
    co_return SwapResult();
  }
  log::warn(kCommandsTarget, "[MIC_SWITCH] Switch to '{}' failed: {}", target, swapped.error());
  if (!session_live(state)) co_return swapped;
  // A failed creation has already cost the session its old stream, so going back means opening the
  // previous microphone anew through the same swap, still under the same claim.
  auto restored = co_await do_mic_swap(previous, state);
  if (restored) {
    log::info(kCommandsTarget, "[MIC_SWITCH] Restored previous mic '{}'", previous);
    // Restoring is still an error to the caller, because the requested microphone isn't in use.
    // The text joins both facts: the swap's error, then "(still using ...)" with the previous
    // name.
    co_return SwapResult(std::unexpect, std::format("{} (still using {})", swapped.error(), previous));
  }
  log::error(kCommandsTarget, "[MIC_SWITCH] Couldn't restore '{}': {}", previous, restored.error());
  // Neither microphone could be opened, so the loss is announced at once, without waiting for
  // three failures or changing the fallback's counter. The caller gets the first error, the one
  // about the microphone they asked for.
  if (session_live(state)) send_named(app, "mic-recovery-exhausted", previous);
  co_return swapped;
}

}  // namespace app_lib::audio::recording
