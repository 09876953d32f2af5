// The commands served by the recording session, in registration order.
#include "audio/backend_config.h"
#include "commands/dispatch.h"
#include "commands/table.h"

namespace app_lib::commands {

namespace {

// The transcription pipeline reports its state through events; this
// command keeps answering the idle record for the front end that asks.
shell::CommandResult transcription_status(const Context&, shell::Call&, Args&) {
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

boost::asio::awaitable<shell::CommandResult> set_audio_backend(const Context&, shell::Call&, Args& args) {
  co_return backend::set_audio_backend(backend::BACKEND_CONFIG(), args.get<std::string>("backend"));
}

boost::asio::awaitable<shell::CommandResult> current_audio_backend(const Context&, shell::Call&, Args&) {
  co_return backend::get_current_audio_backend(backend::BACKEND_CONFIG());
}

boost::asio::awaitable<shell::CommandResult> available_audio_backends(const Context&, shell::Call&, Args&) {
  co_return backend::get_available_audio_backends();
}

constexpr Entry kEntries[] = {
    {"start_recording", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text), opt("meetingName", Type::text)}},
    {"stop_recording", Mode::task, {arg("args", Type::recording_args)}},
    {"is_recording", Mode::task, {}},
    {"get_transcription_status", Mode::inline_call, {}, transcription_status},
    {"start_recording_with_devices", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text)}},
    {"start_recording_with_devices_and_meeting", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text), opt("meetingName", Type::text), opt("useMicrophone", Type::boolean), opt("captureSystemAudio", Type::boolean)}},
    {"get_audio_backend_info", Mode::task, {}, nullptr, audio_backend_info},
    {"set_audio_backend", Mode::task, {arg("backend", Type::text)}, nullptr, set_audio_backend},
    {"get_current_audio_backend", Mode::task, {}, nullptr, current_audio_backend},
    {"get_available_audio_backends", Mode::task, {}, nullptr, available_audio_backends},
    {"set_recording_preferences", Mode::task, {arg("preferences", Type::recording_preferences)}},
    {"get_recording_preferences", Mode::task, {}},
    {"set_recording_meeting_name", Mode::task, {arg("name", Type::text)}},
    {"get_recording_meeting_name", Mode::task, {}},
    {"switch_recording_microphone", Mode::task, {opt("deviceName", Type::text)}},
    {"get_recording_state", Mode::task, {}},
    {"is_recording_paused", Mode::task, {}},
    {"resume_recording", Mode::task, {}},
    {"pause_recording", Mode::task, {}},
};

constexpr Group kGroup{"recording", kEntries};

}  // namespace

const Group& recording_group() { return kGroup; }

}  // namespace app_lib::commands
