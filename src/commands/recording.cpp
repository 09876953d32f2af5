// The commands served by the recording session, in registration order.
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

constexpr Entry kEntries[] = {
    {"start_recording", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text), opt("meetingName", Type::text)}},
    {"stop_recording", Mode::task, {arg("args", Type::recording_args)}},
    {"is_recording", Mode::task, {}},
    {"get_transcription_status", Mode::inline_call, {}, transcription_status},
    {"start_recording_with_devices", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text)}},
    {"start_recording_with_devices_and_meeting", Mode::task, {opt("micDeviceName", Type::text), opt("systemDeviceName", Type::text), opt("meetingName", Type::text), opt("useMicrophone", Type::boolean), opt("captureSystemAudio", Type::boolean)}},
    {"get_audio_backend_info", Mode::task, {}},
    {"set_audio_backend", Mode::task, {arg("backend", Type::text)}},
    {"get_current_audio_backend", Mode::task, {}},
    {"get_available_audio_backends", Mode::task, {}},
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
