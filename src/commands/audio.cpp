// The commands served by audio capture, processing and metering, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"get_audio_devices", Mode::task, {}},
    {"start_audio_level_monitoring", Mode::task, {arg("deviceNames", Type::text_list), opt("includeSystem", Type::boolean)}},
    {"stop_audio_level_monitoring", Mode::task, {}},
    {"is_audio_level_monitoring", Mode::task, {}},
    {"trigger_system_audio_permission_command", Mode::task, {}},
    {"request_screen_recording_permission_command", Mode::task, {}},
    {"has_microphone_device", Mode::task, {}},
    {"request_microphone_permission", Mode::task, {}},
    {"check_microphone_permission_command", Mode::task, {}},
    {"check_screen_recording_permission_command", Mode::task, {}},
    {"get_system_audio_monitoring_status", Mode::task, {managed("detectorState", State::system_audio_detector)}},
    {"stop_system_audio_monitoring", Mode::task, {managed("detectorState", State::system_audio_detector)}},
    {"start_system_audio_monitoring", Mode::task, {managed("detectorState", State::system_audio_detector)}},
    {"check_system_audio_permissions_command", Mode::task, {}},
    {"list_system_audio_devices_command", Mode::task, {}},
    {"start_system_audio_capture_command", Mode::task, {}},
    {"get_active_audio_output", Mode::task, {}},
    {"get_live_audio_levels", Mode::inline_call, {}},
};

constexpr Group kGroup{"audio", kEntries};

}  // namespace

const Group& audio_group() { return kGroup; }

}  // namespace app_lib::commands
