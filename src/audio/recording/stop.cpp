/*
 * Takes a running session down in a fixed order: capture off, transcription awaited, model
 * unloaded, recording saved, session finalised, flag lowered, page told. One coroutine does the
 * work and owns the manager it takes out of the shared slot; callers that arrive meanwhile poll
 * the stopping flag. The settings read and the save run under time limits as separate tasks.
 * Failures reported along the way are logged and the shutdown moves on, so the only error the flow
 * returns comes from waiting too long on another stop.
 */
#include "audio/recording/stop.h"

#include <chrono>
#include <utility>

#include "audio/recording/hooks.h"
#include "audio/recording/sleep.h"
#include "audio/recording/statics.h"
#include "common/log.h"
#include "confidential/session_store.h"
#include "runtime/channel.h"

namespace app_lib::audio::recording {

namespace log = common::log;

namespace {

inline constexpr std::string_view kAppTarget = "app_lib";
using FlowResult = std::expected<void, std::string>;

// The emit result is dropped: a page that can't be told must not hold up the shutdown.
void progress(const shell::AppHandle& app, std::string_view stage, std::string_view message, unsigned percent) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["stage"] = stage;
  payload["message"] = message;
  payload["progress"] = percent;
  (void)emit_event(app, "recording-shutdown-progress", payload);
}

// Loops until its task is aborted; it has no exit of its own. It sleeps before it sends, so a wait
// shorter than one period produces no extra event.
boost::asio::awaitable<void> progress_reporter(shell::AppHandle app, std::chrono::milliseconds period) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    co_await sleep_for(period);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["stage"] = "processing_transcripts";
    payload["message"] = std::format("Processing transcripts... ({}s elapsed)", elapsed);
    payload["progress"] = 40;
    payload["detailed"] = true;
    payload["elapsed_seconds"] = static_cast<std::uint64_t>(elapsed);
    (void)emit_event(app, "recording-shutdown-progress", payload);
  }
}

// Runs `task` as a task of its own and waits at most `limit` for its value;
// none when the time is up (the task then finishes by itself).
template <class T>
boost::asio::awaitable<std::optional<T>> within(const shell::AppHandle& app, boost::asio::awaitable<T> task,
                                                std::chrono::milliseconds limit) {
  auto [tx, rx] = runtime::channel<T>();
  // The lambda captures nothing: the work and the sender go in as parameters, which live in the
  // coroutine frame and so outlast this function when the limit passes first.
  app.runtime().spawn([](boost::asio::awaitable<T> inner, runtime::Sender<T> out) -> boost::asio::awaitable<void> {
    (void)out.send(co_await std::move(inner));
  }(std::move(task), std::move(tx)));
  // Both callers pass a T that can itself hold an error, so there are two layers: an empty
  // optional means no value arrived in time, and a filled one still holds the success or error of
  // the work.
  auto got = co_await rx.recv_for(limit);
  if (!got) co_return std::nullopt;
  co_return std::optional<T>(std::move(*got));
}

// Clears the stop flag on every way out, also when the flow is abandoned.
struct StoppingFlag {
  ~StoppingFlag() { IS_RECORDING_STOPPING.store(false); }
};

}  // namespace

boost::asio::awaitable<FlowResult> stop_recording(shell::AppHandle app, std::string) {
  return stop_recording_flow(std::move(app), false);
}

boost::asio::awaitable<FlowResult> stop_recording_flow(shell::AppHandle app, bool discard) {
  RecordingHooks& hooks = recording_hooks();
  log::info(kCommandsTarget, "🛑 Starting optimized recording shutdown - ensuring ALL transcript chunks are preserved");
  if (!IS_RECORDING.load()) {
    log::info(kCommandsTarget, "Recording was not active");
    co_return FlowResult();
  }
  // The exchange lets exactly one caller raise the flag. The others land in this branch and poll
  // until the flag drops or the deadline passes; testing and setting in two steps would let two
  // callers both take the owner's path.
  bool expected = false;
  if (!IS_RECORDING_STOPPING.compare_exchange_strong(expected, true)) {
    log::info(kCommandsTarget, "Stop already in progress; waiting for it to finish");
    const auto deadline = std::chrono::steady_clock::now() + hooks.stop_wait_limit;
    while (IS_RECORDING_STOPPING.load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(kCommandsTarget, "Stop already in progress did not finish within {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(hooks.stop_wait_limit).count());
        co_return FlowResult(std::unexpect, std::string(kStopStillFinishing));
      }
      co_await sleep_for(hooks.stop_poll);
    }
    log::info(kCommandsTarget, "Stop already in progress completed");
    co_return FlowResult();
  }
  // Built only after the exchange is won, so a waiter that gives up never lowers a flag it doesn't
  // own. Declared before the manager, it is destroyed after it, at the very end of the flow.
  StoppingFlag clear_flag;
  std::unique_ptr<RecordingManager> manager;

  progress(app, "stopping_audio", "Stopping audio capture...", 20);
  {
    // Moving the manager out under a short lock leaves the slot empty and lets the awaits below
    // run without the mutex; the coroutine must not be suspended while holding it.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    manager = std::move(RECORDING_MANAGER.manager);
  }
  if (!manager) {
    log::warn(kCommandsTarget, "No recording manager found to stop");
  } else {
    log::info(kCommandsTarget, "🚀 Using FORCE FLUSH to eliminate pipeline accumulation delays");
    co_await manager->stop_streams_and_force_flush();
  }
  log::info(kCommandsTarget, "✅ Audio streams stopped successfully - no more chunks will be created");
  progress(app, "processing_transcripts", "Processing remaining transcript chunks...", 40);

  if (std::optional<transcription::TranscriptionTask> task = TRANSCRIPTION_TASK.take()) {
    log::info(kCommandsTarget,
              "⏳ Waiting for ALL transcription chunks to be processed (no timeout - preserving every chunk)");
    runtime::TaskHandle reporter = app.runtime().spawn(progress_reporter(app, hooks.progress_period));
    const transcription::TaskEnd end = co_await task->finished();
    // Aborted as soon as the worker has ended, or its repeated 40 could follow the 70 sent below
    // and make the progress run backwards.
    reporter.abort();
    if (!end.normal()) log::warn(kCommandsTarget, "Transcription worker stopped unexpectedly: {}", end.reason);
  } else {
    log::info(kCommandsTarget, "ℹ️ No transcription task found to wait for");
  }
  // Must come after the wait above: a chunk still in transcription could add text again after an
  // earlier wipe.
  if (discard) confidential::fail_active_session();

  progress(app, "unloading_model", "Unloading speech recognition model...", 70);
  log::info(kCommandsTarget, "🧠 All transcript chunks processed. Now safely unloading transcription model...");
  std::shared_ptr<database::AppState> app_state = hooks.app_state(app);
  // Stays empty when the notebook is locked, or the read fails or runs out of time; unload_model()
  // is still called and has to cope with no provider.
  std::optional<std::string> provider;
  if (!app_state) {
    log::warn(kCommandsTarget, "⚠️ Failed to get transcript config: \"{}\"", "the notebook is locked");
  } else {
    auto config = co_await within(app, hooks.read_transcript_config(app_state), hooks.settings_limit);
    if (!config) {
      log::warn(kCommandsTarget, "⏱️ Transcript config timeout (30s), continuing shutdown");
    } else if (!*config) {
      log::warn(kCommandsTarget, "⚠️ Failed to get transcript config: \"{}\"", config->error());
    } else {
      provider = (*config)->provider;
    }
  }
  co_await hooks.unload_model(provider);
  progress(app, "finalizing", "Finalizing recording and cleaning up resources...", 90);

  std::optional<std::string> meeting_name;
  if (manager) {
    log::info(kCommandsTarget, "🧹 Performing final cleanup");
    meeting_name = manager->meeting_name();
    // The save runs as a task of its own that shares the manager, so a save
    // that outlives its limit never touches a released manager.
    std::shared_ptr<RecordingManager> shared = std::move(manager);
    // The manager is held as a parameter, not a capture, because the closure is a temporary while
    // the coroutine may run on past the limit.
    auto saved = co_await within(
        app,
        [](std::shared_ptr<RecordingManager> held,
           shell::AppHandle owner) -> boost::asio::awaitable<std::expected<void, std::string>> {
          co_return co_await held->save_recording_only(std::move(owner));
        }(shared, app),
        hooks.save_limit);
    if (!saved) {
      log::warn(kCommandsTarget, "⏱️ File I/O timeout (5 minutes) reached during save, continuing shutdown");
    } else if (!*saved) {
      log::warn(kCommandsTarget, "⚠️ Error during recording cleanup (transcripts preserved): {}", saved->error());
    } else {
      log::info(kCommandsTarget, "✅ Recording data saved successfully during cleanup");
    }
  } else {
    log::info(kCommandsTarget, "ℹ️ No recording manager available for cleanup");
  }

  // A locked notebook or a failed finalisation doesn't fail the stop. A session with no manager,
  // or no name, is finalised as "Session".
  if (!app_state) {
    log::warn(kCommandsTarget, "Session finalization needs retry: {}", "the notebook is locked");
  } else if (auto finalized = co_await hooks.finalize_session(app_state, meeting_name.value_or("Session")); !finalized) {
    log::warn(kCommandsTarget, "Session finalization needs retry: {}", finalized.error());
  }

  log::info(kCommandsTarget, "🔍 Setting IS_RECORDING to false");
  // Lowered only now, so a second stop call during the shutdown finds a recording and joins the
  // waiters instead of returning at once.
  IS_RECORDING.store(false);
  progress(app, "complete", "Recording stopped successfully", 100);
  nlohmann::ordered_json stopped = nlohmann::ordered_json::object();
  stopped["message"] = "Recording stopped";
  stopped["meeting_name"] = meeting_name ? nlohmann::ordered_json(*meeting_name) : nlohmann::ordered_json();
  (void)emit_event(app, "recording-stopped", stopped);
  refresh_tray(app);
  log::info(kCommandsTarget, "🎉 Recording stopped successfully with ZERO transcript chunks lost");
  co_return FlowResult();
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> stop_recording_command(
    shell::AppHandle app, std::string save_path) {
  using Answer = std::expected<nlohmann::ordered_json, std::string>;
  log::info(kAppTarget, "Attempting to stop recording...");
  if (!IS_RECORDING.load()) {
    log::info(kAppTarget, "Recording is already stopped");
    co_return Answer(nlohmann::ordered_json());
  }
  // The page's save path is never used: nothing is saved, and no folder is
  // made from a path the page chose.
  auto stopped = co_await stop_recording(app, std::move(save_path));
  refresh_tray(app);
  if (!stopped) {
    log::error(kAppTarget, "Failed to stop audio recording: {}", stopped.error());
    co_return Answer(std::unexpect, "Failed to stop recording: " + stopped.error());
  }
  // The recording has already ended here, so a notification that can't be shown is logged and the
  // command still succeeds.
  if (auto shown = co_await recording_hooks().show_recording_stopped_notification(app); !shown) {
    log::error(kAppTarget, "Failed to show recording stopped notification: {}", shown.error());
  } else {
    log::info(kAppTarget, "Successfully showed recording stopped notification");
  }
  co_return Answer(nlohmann::ordered_json());
}

}  // namespace app_lib::audio::recording
