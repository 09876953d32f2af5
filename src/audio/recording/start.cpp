/*
 * Takes a recording from request to live session. The entry point settles the sources and picks
 * one of two start routines, which run the same stages: take the engine lifecycle lock and ready
 * the transcription engine, resolve the devices, wake the output and check microphone access,
 * launch the manager and coordinator, then announce the session. The lock travels inside Prepared,
 * so an early return releases it, and a launch that succeeds releases it before the announcement.
 * A session that cannot be announced is stopped and discarded again.
 */
#include "audio/recording/start.h"

#include <time.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "audio/devices/microphone.h"
#include "audio/engine_lock.h"
#include "audio/host/host.h"
#include "audio/recording/hooks.h"
#include "audio/recording/mic_recovery.h"
#include "audio/recording/preferences.h"
#include "audio/recording/route_wake.h"
#include "audio/recording/statics.h"
#include "audio/recording/stop.h"
#include "audio/transcription/engine.h"
#include "audio/transcription/worker.h"
#include "common/log.h"
#include "confidential/session_store.h"

namespace app_lib::audio::recording {

namespace log = common::log;

namespace {

inline constexpr std::string_view kAppTarget = "app_lib";

// Keeps an absent value apart from an empty one in the log: None against Some("").
std::string shown(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

// Payload shared by the "transcription-error" events sent during a start: the technical text in
// "error", the sentence for the user in "userMessage".
nlohmann::ordered_json startup_error(std::string error, std::string user_message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["error"] = std::move(error);
  payload["userMessage"] = std::move(user_message);
  payload["actionable"] = false;
  payload["phase"] = "startup";
  return payload;
}

// Steps from the lock to "recording-starting": the lock is held from here
// until the session is live, and released by the guard on every way out.
struct Prepared {
  // Declared first so that it is destroyed last: the engine is let go while the lifecycle lock is
  // still held.
  runtime::MutexGuard guard;
  transcription::TranscriptionEngine engine;
};

boost::asio::awaitable<std::expected<Prepared, std::string>> prepare_start(shell::AppHandle app) {
  using Result = std::expected<Prepared, std::string>;
  // Taken before IS_RECORDING is read. A second start waits here until the first has finished
  // launching, then sees the flag set and is refused, so two sessions cannot launch side by side.
  runtime::MutexGuard guard = co_await engine_lock::acquire_engine_lifecycle_lock();
  RecordingHooks& hooks = recording_hooks();
  if (!hooks.app_state(app)) co_return Result(std::unexpect, "Unlock your notebook before recording.");
  const bool recording = IS_RECORDING.load();
  log::info(kCommandsTarget, "🔍 IS_RECORDING state check: {}", recording);
  if (recording) co_return Result(std::unexpect, "Recording already in progress");

  log::info(kCommandsTarget, "🔍 Validating transcription model availability before starting recording...");
  // The model is checked before any device is touched, so a missing model fails the start with no
  // stream opened. The user is told through the event and the caller through the returned error.
  auto ready = co_await transcription::validate_transcription_model_ready(app, hooks.readiness);
  if (!ready) {
    log::error(kCommandsTarget, "Model validation failed: {}", ready.error());
    (void)emit_event(app, "transcription-error", startup_error(ready.error(), "Recording cannot start: " + ready.error()));
    co_return Result(std::unexpect, ready.error());
  }
  auto engine = co_await transcription::get_or_init_transcription_engine(ready->first, ready->second, hooks.transcriber);
  if (!engine) co_return Result(std::unexpect, std::move(engine.error()));
  log::info(kCommandsTarget, "✅ Protected transcription worker ready");
  nlohmann::ordered_json starting = nlohmann::ordered_json::object();
  starting["message"] = "Recording initialization started";
  // No capture has begun yet, so a plain return is enough to back out. A failure to send
  // "recording-started" later needs the full rollback instead.
  if (!emit_event(app, "recording-starting", starting)) {
    co_return Result(std::unexpect, "the event \"recording-starting\" could not be sent");
  }
  // Moving the guard hands the lock to the caller; on the error returns above it is still a local
  // and unlocks by itself.
  co_return Prepared{std::move(guard), std::move(*engine)};
}

// Manager, title, error callback, memory-only session, capture, and going
// live. The lifecycle lock is released at the end of a successful launch.
boost::asio::awaitable<StartResult> launch(shell::AppHandle app, Prepared prepared, AudioDevicePtr microphone,
                                           AudioDevicePtr system, std::optional<std::string> meeting) {
  RecordingHooks& hooks = recording_hooks();
  auto manager = std::make_unique<RecordingManager>(hooks.manager);
  // Only a missing title is replaced by the default; a title that was passed goes to the manager
  // as given.
  manager->set_meeting_name(meeting ? std::move(*meeting) : default_meeting_name());
  // The callback keeps its own copy of the app handle, since it can run after this coroutine has
  // finished.
  manager->state()->set_error_callback([app](recording_state::AudioError error) {
    (void)emit_event(app, "recording-error", nlohmann::ordered_json(recording_state::error_message(error)));
  });
  // Must succeed before capture starts. On failure the manager has not been put in its slot and is
  // destroyed with this coroutine, and the lock goes with it.
  if (auto begun = hooks.begin_session(); !begun) co_return StartResult(std::unexpect, std::move(begun.error()));
  auto started = co_await manager->start_recording(std::move(microphone), std::move(system));
  if (!started) co_return StartResult(std::unexpect, map_recording_start_error(app, started.error()));

  // Going live: the manager is in its slot before IS_RECORDING is set, and
  // IS_RECORDING is set under the coordinator slot's lock right after its
  // handle is stored, so a stop that sees the session live finds both.
  std::optional<runtime::Receiver<device_monitor::DeviceEvent>> events = manager->take_device_event_receiver();
  // The state, like the event receiver above, is fetched now because the exchange below moves the
  // manager away and leaves this pointer null.
  SessionState state = manager->state();
  std::unique_ptr<RecordingManager> previous;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    previous = std::exchange(RECORDING_MANAGER.manager, std::move(manager));
  }
  previous.reset();  // released outside the lock: its release may wait on streams
  // The processor gets the state as well as the events, so it is tied to this session and not to
  // whichever manager is in the slot later.
  if (events) spawn_device_event_processor(app, std::move(*events), state);
  static std::once_flag stop_registered;
  // The handler is registered once per process; later starts skip this. It looks up nothing from
  // this launch, since the app handle is passed to it when it is called.
  std::call_once(stop_registered, [] {
    transcription::set_protection_failure_stop([](shell::AppHandle owner) -> boost::asio::awaitable<void> {
      (void)co_await stop_recording(std::move(owner), std::string());
    });
  });
  // Takes over the engine and whatever start_recording returned on success, so neither may be used
  // after this line.
  transcription::TranscriptionTask coordinator =
      transcription::start_transcription_task(app, std::move(prepared.engine), std::move(*started), hooks.coordinator);
  TRANSCRIPTION_TASK.store(std::move(coordinator), [] { finalize_recording_start(); });
  // Released before the caller announces the session.
  prepared.guard.unlock();
  co_return StartResult();
}

// "recording-started" could not be announced: nothing may keep recording
// unseen, so the session is stopped and its transcript discarded.
boost::asio::awaitable<StartResult> roll_back_unannounced(shell::AppHandle app) {
  // The stop's own result is ignored: the caller gets the announcement failure either way, as that
  // is what ended the session.
  log::error(kCommandsTarget, "\"recording-started\" could not be sent; stopping and discarding the session");
  (void)co_await stop_recording_flow(app, true);
  co_return StartResult(std::unexpect, "the event \"recording-started\" could not be sent");
}

// The "devices" array is positional, microphone first and system audio second, so its order must
// not change.
nlohmann::ordered_json started_payload(std::string_view message, std::string mic, std::string system) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = message;
  payload["devices"] = nlohmann::ordered_json::array({std::move(mic), std::move(system)});
  payload["workers"] = 3;
  return payload;
}

}  // namespace

// Builds the title from local time using hyphens and an underscore, with no colons or slashes.
// With a four-digit year the time part is 19 characters, well within the 64-byte buffer.
std::string default_meeting_name() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return "Meeting " + std::string(text, length);
}

// Runs as the callback given to TRANSCRIPTION_TASK.store in launch. Besides going live it zeroes
// the fallback counter and clears the two transcription flags, so nothing counted or reported in
// an earlier session carries over into this one.
void finalize_recording_start() {
  log::info(kCommandsTarget, "🔍 Setting IS_RECORDING to true and resetting SPEECH_DETECTED_EMITTED");
  IS_RECORDING.store(true);
  MIC_FALLBACK_FAILED_ATTEMPTS.store(0);
  transcription::SPEECH_DETECTED_EMITTED.store(false);
  log::info(transcription::kWorkerTarget, "🔍 SPEECH_DETECTED_EMITTED reset to: {}",
            transcription::SPEECH_DETECTED_EMITTED.load());
  transcription::PROTECTION_FAILURE_REPORTED.store(false);
}

// Tries the requested name first and the default input second, and returns null when neither can
// be had. Null is not an error: the session goes on with system audio alone, and "mic-unavailable"
// tells the page.
AudioDevicePtr resolve_mic_or_default(const shell::AppHandle& app, const std::optional<std::string>& name) {
  std::shared_ptr<host::Host> host = host::default_host();
  if (name) {
    auto parsed = devices::AudioDevice::from_name(*name);
    if (!parsed) {
      log::warn(kCommandsTarget, "⚠️ Requested mic '{}' not available: {} — falling back to system default", *name,
                parsed.error());
    } else {
      bool listed = false;
      // A name that parses is not enough; an input-capable device of exactly that name must be
      // listed now. A failed listing counts as not listed and leads to the default input.
      if (auto all = host->devices()) {
        for (const auto& device : *all) {
          if (!device || !device->supports_input()) continue;
          auto device_name = device->name();
          if (device_name && *device_name == parsed->name) {
            listed = true;
            break;
          }
        }
      }
      if (listed) {
        log::info(kCommandsTarget, "✅ Using requested microphone: '{}'", parsed->name);
        return std::make_shared<const devices::AudioDevice>(std::move(*parsed));
      }
      log::warn(kCommandsTarget, "⚠️ Requested mic '{}' not enumerated — falling back to system default", *name);
    }
  }
  auto fallback = devices::default_input_device(*host);
  if (!fallback) {
    log::warn(kCommandsTarget, "❌ No microphone available: {} — recording system audio only", fallback.error());
    (void)emit_event(app, "mic-unavailable", nlohmann::ordered_json::object());
    return nullptr;
  }
  log::info(kCommandsTarget, "✅ Using default microphone: '{}'", fallback->name);
  // Sent only when a particular microphone was asked for, because using the default is a switch
  // only then.
  if (name) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["device_name"] = fallback->name;
    (void)emit_event(app, "mic-device-switched", payload);
  }
  return std::make_shared<const devices::AudioDevice>(std::move(*fallback));
}

// Unlike the microphone, a requested output is accepted once its name parses, with no look at the
// device list. Null means there is no usable output and the session continues without system
// audio.
AudioDevicePtr resolve_system_or_default(const std::optional<std::string>& name) {
  if (name) {
    auto parsed = devices::AudioDevice::from_name(*name);
    if (parsed) {
      log::info(kCommandsTarget, "✅ Using requested system audio: '{}'", parsed->name);
      return std::make_shared<const devices::AudioDevice>(std::move(*parsed));
    }
    log::warn(kCommandsTarget, "⚠️ Requested system audio '{}' not available: {} — falling back to system default",
              *name, parsed.error());
  }
  host::DevicePtr output = host::default_host()->default_output_device();
  // Folds two failures, no default output and an output whose name cannot be read, into one error
  // so that the check below handles both.
  std::expected<std::string, std::string> output_name =
      output ? output->name() : std::expected<std::string, std::string>(std::unexpect, "No default output device found");
  if (!output_name) {
    log::warn(kCommandsTarget, "⚠️ No system audio available: {} — recording will continue with microphone only",
              output_name.error());
    return nullptr;
  }
  log::info(kCommandsTarget, "✅ Using default system audio: '{}'", *output_name);
  return std::make_shared<const devices::AudioDevice>(
      devices::AudioDevice{std::move(*output_name), devices::DeviceType::Output});
}

// Wakes the route first and checks the microphone second. Only the second can stop the start: a
// failed wake is logged, a refused microphone is returned as an error.
boost::asio::awaitable<StartResult> prepare_audio_for_recording(AudioDevicePtr system_device, bool use_microphone) {
  std::optional<std::string> route;
  if (system_device) {
    route = system_device->name;
  } else if (host::DevicePtr output = host::default_host()->default_output_device()) {
    if (auto name = output->name()) route = std::move(*name);
  }
  if (route) {
    if (auto woken = co_await wake_audio_connection(*route); !woken) {
      log::warn(kCommandsTarget, "[AUDIO_WAKE] Wake failed: {} — proceeding anyway", woken.error());
    }
  }
  if (use_microphone) {
    if (auto verified = co_await recording_hooks().verify_microphone_access(); !verified) {
      log::error(kCommandsTarget, "Microphone access verification failed: {}", verified.error());
      co_return StartResult(std::unexpect, "Microphone access required: " + verified.error());
    }
  }
  co_return StartResult();
}

// Capture failures keep their reason in the returned text. Other failures are treated as speech
// recognition failing to initialize: the reason goes to the log and the event, and the caller gets
// the fixed kRuntimeInitFailed text. The tray is refreshed in both cases.
std::string map_recording_start_error(const shell::AppHandle& app, const StartFailure& failure) {
  refresh_tray(app);
  if (failure.kind == StartFailure::Kind::Capture) return "Failed to start recording: " + failure.reason;
  log::error(kCommandsTarget, "Failed to initialize speech recognition: {}", failure.reason);
  if (!emit_event(app, "transcription-error",
                  startup_error("Failed to initialize speech recognition: " + failure.reason,
                                "Speech recognition could not initialize. Restart Fennelstow. If the problem "
                                "continues, repair or reinstall the app."))) {
    log::error(kCommandsTarget, "Failed to emit transcription runtime startup error: {}", "the event could not be sent");
  }
  return std::string(kRuntimeInitFailed);
}

boost::asio::awaitable<StartResult> start_recording_with_devices_and_meeting(
    shell::AppHandle app, std::optional<std::string> mic, std::optional<std::string> system,
    std::optional<std::string> meeting, bool use_microphone, bool capture_system_audio) {
  log::info(kCommandsTarget, "Starting recording with selected devices (mic: {}, system audio: {})", use_microphone,
            capture_system_audio);
  // Refused before the lifecycle lock is taken, so a request without a source never waits behind
  // another start.
  if (!use_microphone && !capture_system_audio) co_return StartResult(std::unexpect, std::string(kNoSourceSelected));
  auto prepared = co_await prepare_start(app);
  if (!prepared) co_return StartResult(std::unexpect, std::move(prepared.error()));
  // The system device comes first because the wake needs its name; the microphone is looked up
  // only after the wake and the access check. A source that is switched off stays null, and launch
  // receives it that way.
  AudioDevicePtr system_device = capture_system_audio ? resolve_system_or_default(system) : nullptr;
  if (auto ready = co_await prepare_audio_for_recording(system_device, use_microphone); !ready) co_return ready;
  AudioDevicePtr mic_device = use_microphone ? resolve_mic_or_default(app, mic) : nullptr;
  log::info(kCommandsTarget, "🚀 Starting async recording initialization with custom devices");
  // The lock moves into launch together with the engine. If launch fails, its parameter is
  // destroyed and the lock released, so nothing needs undoing here.
  if (auto live = co_await launch(app, std::move(*prepared), mic_device, system_device, std::move(meeting)); !live) {
    co_return live;
  }
  if (!emit_event(app, "recording-started",
                  started_payload("Recording started with custom devices and parallel processing",
                                  mic.value_or("Default Microphone"), system.value_or("Default System Audio")))) {
    co_return co_await roll_back_unannounced(app);
  }
  refresh_tray(app);
  log::info(kCommandsTarget, "✅ Recording started with custom devices using async-first approach");
  co_return StartResult();
}

boost::asio::awaitable<StartResult> start_recording_with_meeting_name(shell::AppHandle app,
                                                                      std::optional<std::string> meeting) {
  log::info(kCommandsTarget, "Starting recording with default devices");
  auto prepared = co_await prepare_start(app);
  if (!prepared) co_return StartResult(std::unexpect, std::move(prepared.error()));
  // Read while the lifecycle lock is held. Here the devices and source flags come from the stored
  // preferences, so the check for at least one source can only follow the load.
  RecordingPreferences preferences = co_await load_recording_preferences(app);
  log::info(kCommandsTarget, "📋 Loaded recording preferences: preferred_mic={}, preferred_system={}, mic={}, system audio={}",
            shown(preferences.preferred_mic_device), shown(preferences.preferred_system_device),
            preferences.use_microphone, preferences.capture_system_audio);
  if (!preferences.use_microphone && !preferences.capture_system_audio) {
    co_return StartResult(std::unexpect, std::string(kNoSourceSelected));
  }
  AudioDevicePtr system_device =
      preferences.capture_system_audio ? resolve_system_or_default(preferences.preferred_system_device) : nullptr;
  if (auto ready = co_await prepare_audio_for_recording(system_device, preferences.use_microphone); !ready) {
    co_return ready;
  }
  AudioDevicePtr mic_device =
      preferences.use_microphone ? resolve_mic_or_default(app, preferences.preferred_mic_device) : nullptr;
  log::info(kCommandsTarget, "🚀 Starting async recording initialization");
  // As in the other start routine, launch now owns the lock and gives it up on success and on
  // failure alike.
  if (auto live = co_await launch(app, std::move(*prepared), mic_device, system_device, std::move(meeting)); !live) {
    co_return live;
  }
  if (!emit_event(app, "recording-started",
                  started_payload("Recording started successfully with parallel processing", "Default Microphone",
                                  "Default System Audio"))) {
    co_return co_await roll_back_unannounced(app);
  }
  refresh_tray(app);
  log::info(kCommandsTarget, "✅ Recording started successfully with async-first approach");
  co_return StartResult();
}

// Flags that were passed win over stored ones. For example, with no devices named, use_microphone
// false and no system flag, a stored true for system audio gives false and true, so the start
// takes the specified-devices branch with no microphone.
boost::asio::awaitable<StartResult> start_recording_entry(shell::AppHandle app, std::optional<std::string> mic,
                                                          std::optional<std::string> system,
                                                          std::optional<std::string> meeting,
                                                          std::optional<bool> use_microphone,
                                                          std::optional<bool> capture_system_audio) {
  log::info(kAppTarget, "🚀 CALLED start_recording_with_devices_and_meeting - Mic: {}, System: {}, Meeting: {}",
            shown(mic), shown(system), shown(meeting));
  RecordingPreferences preferences = RecordingPreferences::defaults();
  // The store is read only when at least one flag is missing; with both given, the defaults stand
  // in and are not consulted.
  if (!use_microphone || !capture_system_audio) preferences = co_await load_recording_preferences(app);
  const bool use_mic = use_microphone.value_or(preferences.use_microphone);
  const bool capture = capture_system_audio.value_or(preferences.capture_system_audio);
  // Copied now because meeting is moved into whichever start routine runs, and the notification
  // needs it afterwards.
  std::optional<std::string> notification_name = meeting;
  StartResult result;
  if (!mic && !system && use_mic && capture) {
    log::info(kAppTarget, "No devices specified, starting with defaults and meeting: {}", shown(meeting));
    result = co_await start_recording_with_meeting_name(app, std::move(meeting));
  } else {
    log::info(kAppTarget, "Starting with specified devices: mic={}, system={}, meeting={}", shown(mic), shown(system),
              shown(meeting));
    result = co_await start_recording_with_devices_and_meeting(app, std::move(mic), std::move(system),
                                                               std::move(meeting), use_mic, capture);
  }
  if (!result) {
    log::error(kAppTarget, "{}", result.error());
    co_return result;
  }
  log::info(kAppTarget, "Recording started successfully");
  // The session is already live here, so a notification that fails is logged and the start still
  // counts as a success.
  if (auto shown_ok = co_await recording_hooks().show_recording_started_notification(app, notification_name); !shown_ok) {
    log::error(kAppTarget, "Failed to show recording started notification: {}", shown_ok.error());
  }
  co_return StartResult();
}

}  // namespace app_lib::audio::recording
