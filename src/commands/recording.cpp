// The commands served by the recording session, in registration order.
#include "audio/backend_config.h"
#include "audio/recording/hooks.h"
#include "audio/recording/mic_recovery.h"
#include "audio/recording/preferences.h"
#include "audio/recording/session.h"
#include "audio/recording/start.h"
#include "audio/recording/statics.h"
#include "audio/recording/stop.h"
#include "commands/arg_types.h"
#include "commands/dispatch.h"
#include "common/log.h"
#include "commands/table.h"

namespace app_lib::commands {

namespace {

// The transcription pipeline reports its state through events; this
// command keeps answering the idle record for the front end that asks.
shell::CommandResult transcription_status(const Context&, shell::Call&, Args&) {
  // An ordered object keeps its keys in insertion order, so the record is written out in the order
  // of the assignments below.
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["chunks_in_queue"] = 0;
  status["is_processing"] = false;
  status["last_activity_ms"] = 0;
  return status;
}

namespace backend = audio::capture::backend_config;

boost::asio::awaitable<shell::CommandResult> audio_backend_info(const Context&, shell::Call&, Args&) {
  co_return backend::get_audio_backend_info();
}

// Changes the object returned by BACKEND_CONFIG(), the same accessor current_audio_backend reads
// through. The text is passed on unchecked here, and the callee's result is the answer.
boost::asio::awaitable<shell::CommandResult> set_audio_backend(const Context&, shell::Call&, Args& args) {
  co_return backend::set_audio_backend(backend::BACKEND_CONFIG(), args.get<std::string>("backend"));
}

boost::asio::awaitable<shell::CommandResult> current_audio_backend(const Context&, shell::Call&, Args&) {
  co_return backend::get_current_audio_backend(backend::BACKEND_CONFIG());
}

boost::asio::awaitable<shell::CommandResult> available_audio_backends(const Context&, shell::Call&, Args&) {
  co_return backend::get_available_audio_backends();
}

namespace rec = audio::recording;

// Turns the result of a recording call into a command answer. An error moves across as the error
// text, a void success becomes JSON null, and any other success moves its value out. For example,
// a std::expected<void, std::string> holding "no device" answers with the error "no device", and
// the same type without an error answers null.
template <class T>
shell::CommandResult answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // The test has to be made at compile time: for a void T there is no value to move out, so the
  // other branch would not compile.
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return std::move(*result);
  }
}

boost::asio::awaitable<shell::CommandResult> start_recording(const Context&, shell::Call& call, Args& args) {
  // Keeps a handle of its own for the whole coroutine, which uses it again after each suspension
  // below.
  shell::AppHandle app = call.app();
  auto mic = args.optional<std::string>("micDeviceName");
  auto system = args.optional<std::string>("systemDeviceName");
  auto meeting = args.optional<std::string>("meetingName");
  // Writes an optional for the log so that a missing value differs from an empty one: no
  // microphone name gives None, while the name Desk gives Some("Desk").
  auto shown = [](const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : std::string("None"); };
  common::log::info("app_lib", "start_recording called - Mic: {}, System: {}, Meeting: {}", shown(mic), shown(system),
                    shown(meeting));
  // Refuses a second start before preferences are loaded or a device is touched, so the running
  // session is left alone.
  if (rec::IS_RECORDING.load()) co_return std::unexpected(std::string("Recording already in progress"));
  // Loaded anew on each start. This command takes no switches for the microphone or the system
  // audio, so both come from the stored preferences; start_with_devices_and_meeting takes them as
  // arguments instead.
  rec::RecordingPreferences preferences = co_await rec::load_recording_preferences(app);
  // The two device names are moved and must not be read after this call. The meeting name is
  // passed without a move because the notification further down still needs it.
  auto started = co_await rec::start_recording_with_devices_and_meeting(
      app, std::move(mic), std::move(system), meeting, preferences.use_microphone, preferences.capture_system_audio);
  // The log gets the bare error, while the caller gets it with a prefix: "no input" is answered as
  // "Failed to start recording: no input". Returning here also skips the tray refresh and the
  // notification.
  if (!started) {
    common::log::error("app_lib", "Failed to start audio recording: {}", started.error());
    co_return std::unexpected("Failed to start recording: " + started.error());
  }
  // Comes after the error check, so the tray is refreshed only once the start has succeeded.
  rec::refresh_tray(app);
  // The recording is already running at this point, so a failed notification is only logged and
  // the command still answers success. Returning the error would tell the front end that the start
  // had failed.
  if (auto notified = co_await rec::recording_hooks().show_recording_started_notification(app, meeting); !notified) {
    common::log::error("app_lib", "Failed to show recording started notification: {}", notified.error());
  }
  co_return nullptr;
}

// Only save_path is used from the decoded args object. The stop call's own result, whether value
// or error, goes through answer.
boost::asio::awaitable<shell::CommandResult> stop_recording(const Context&, shell::Call& call, Args& args) {
  co_return answer(co_await rec::stop_recording_command(call.app(), args.take<RecordingArgs>("args").save_path));
}

// Reads the same flag that start_recording checks, so the two agree on whether a session is
// running.
boost::asio::awaitable<shell::CommandResult> is_recording(const Context&, shell::Call&, Args&) {
  co_return rec::IS_RECORDING.load();
}

// The three std::nullopt values stand in for the meeting name, the microphone switch and the
// system audio switch, in the order start_with_devices_and_meeting passes them. They leave those
// choices to start_recording_entry.
boost::asio::awaitable<shell::CommandResult> start_with_devices(const Context&, shell::Call& call, Args& args) {
  co_return answer(co_await rec::start_recording_entry(call.app(), args.optional<std::string>("micDeviceName"),
                                                       args.optional<std::string>("systemDeviceName"), std::nullopt,
                                                       std::nullopt, std::nullopt));
}

// An absent switch is passed on as an empty optional, not as false, so start_recording_entry can
// tell "not given" from "turned off". Keep the optionals when changing this call.
boost::asio::awaitable<shell::CommandResult> start_with_devices_and_meeting(const Context&, shell::Call& call,
                                                                            Args& args) {
  co_return answer(co_await rec::start_recording_entry(
      call.app(), args.optional<std::string>("micDeviceName"), args.optional<std::string>("systemDeviceName"),
      args.optional<std::string>("meetingName"), args.optional<bool>("useMicrophone"),
      args.optional<bool>("captureSystemAudio")));
}

// The decoded argument is a wrapper type of the command layer; its value member is what the
// recording module accepts.
boost::asio::awaitable<shell::CommandResult> set_preferences(const Context&, shell::Call& call, Args& args) {
  co_return answer(
      co_await rec::set_recording_preferences(call.app(), args.get<RecordingPreferences>("preferences").value));
}

boost::asio::awaitable<shell::CommandResult> get_preferences(const Context&, shell::Call& call, Args&) {
  co_return answer(co_await rec::get_recording_preferences(call.app()));
}

boost::asio::awaitable<shell::CommandResult> set_meeting_name(const Context&, shell::Call&, Args& args) {
  co_return answer(rec::set_recording_meeting_name(args.get<std::string>("name")));
}

// No meeting name is a normal answer here and gives JSON null, not an error. Both arms build an
// ordered_json because the conditional needs one common type.
boost::asio::awaitable<shell::CommandResult> get_meeting_name(const Context&, shell::Call&, Args&) {
  auto name = rec::get_recording_meeting_name();
  co_return name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json();
}

// With deviceName absent or null, the switch is still requested, with an empty optional in place
// of a name.
boost::asio::awaitable<shell::CommandResult> switch_microphone(const Context&, shell::Call& call, Args& args) {
  co_return answer(co_await rec::switch_recording_microphone(call.app(), args.optional<std::string>("deviceName")));
}

boost::asio::awaitable<shell::CommandResult> recording_state(const Context&, shell::Call&, Args&) {
  co_return rec::get_recording_state();
}

boost::asio::awaitable<shell::CommandResult> recording_paused(const Context&, shell::Call&, Args&) {
  co_return rec::is_recording_paused();
}

boost::asio::awaitable<shell::CommandResult> resume(const Context&, shell::Call& call, Args&) {
  co_return answer(co_await rec::resume_recording(call.app()));
}

boost::asio::awaitable<shell::CommandResult> pause(const Context&, shell::Call& call, Args&) {
  co_return answer(co_await rec::pause_recording(call.app()));
}

// The columns are name, mode, parameters, inline body and task body. A task row therefore needs
// nullptr before its coroutine, while get_transcription_status, the only inline row, puts its
// function in the fourth column and leaves the fifth at its default. Parameter keys must match the
// strings the bodies ask for.
constexpr Entry kEntries[] = {
    {"start_recording", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text), opt("meetingName", Type::text)}, nullptr, start_recording},
    {"stop_recording", Mode::task, {arg("args", Type::recording_args)}, nullptr, stop_recording},
    {"is_recording", Mode::task, {}, nullptr, is_recording},
    {"get_transcription_status", Mode::inline_call, {}, transcription_status},
    {"start_recording_with_devices", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text)}, nullptr, start_with_devices},
    {"start_recording_with_devices_and_meeting", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text), opt("meetingName", Type::text), opt("useMicrophone", Type::boolean), opt("captureSystemAudio", Type::boolean)}, nullptr, start_with_devices_and_meeting},
    {"get_audio_backend_info", Mode::task, {}, nullptr, audio_backend_info},
    {"set_audio_backend", Mode::task, {arg("backend", Type::text)}, nullptr, set_audio_backend},
    {"get_current_audio_backend", Mode::task, {}, nullptr, current_audio_backend},
    {"get_available_audio_backends", Mode::task, {}, nullptr, available_audio_backends},
    {"set_recording_preferences", Mode::task, {arg("preferences", Type::recording_preferences)}, nullptr, set_preferences},
    {"get_recording_preferences", Mode::task, {}, nullptr, get_preferences},
    {"set_recording_meeting_name", Mode::task, {arg("name", Type::text)}, nullptr, set_meeting_name},
    {"get_recording_meeting_name", Mode::task, {}, nullptr, get_meeting_name},
    {"switch_recording_microphone", Mode::task, {opt("deviceName", Type::text)}, nullptr, switch_microphone},
    {"get_recording_state", Mode::task, {}, nullptr, recording_state},
    {"is_recording_paused", Mode::task, {}, nullptr, recording_paused},
    {"resume_recording", Mode::task, {}, nullptr, resume},
    {"pause_recording", Mode::task, {}, nullptr, pause},
};

// Views kEntries without copying it; the name "recording" labels the module in the command table.
constexpr Group kGroup{"recording", kEntries};

}  // namespace

const Group& recording_group() { return kGroup; }

}  // namespace app_lib::commands
