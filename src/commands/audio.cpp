// The commands served by audio capture, processing and metering, in registration order.
#include "audio/devices/commands.h"
#include "audio/live_levels.h"
#include "commands/dispatch.h"
#include "commands/table.h"

namespace app_lib::commands {

namespace {

shell::CommandResult live_audio_levels(const Context&, shell::Call&, Args&) {
  return audio::live_levels::to_json(audio::live_levels::get_live_audio_levels());
}

// Device and permission questions: bodies in audio/devices/commands.h.
template <boost::asio::awaitable<audio::devices::CommandAnswer> (*body)()>
boost::asio::awaitable<shell::CommandResult> device_command(const Context&, shell::Call&, Args&) {
  co_return co_await body();
}

constexpr Entry kEntries[] = {
    {"get_audio_devices", Mode::task, {}, nullptr, device_command<audio::devices::get_audio_devices_command>},
    {"start_audio_level_monitoring", Mode::task, {arg("deviceNames", Type::text_list), opt("includeSystem", Type::boolean)}},
    {"stop_audio_level_monitoring", Mode::task, {}},
    {"is_audio_level_monitoring", Mode::task, {}},
    {"trigger_system_audio_permission_command", Mode::task, {}},
    {"request_screen_recording_permission_command", Mode::task, {}},
    {"has_microphone_device", Mode::task, {}, nullptr, device_command<audio::devices::has_microphone_device_command>},
    {"request_microphone_permission", Mode::task, {}, nullptr,
     device_command<audio::devices::request_microphone_permission_command>},
    {"check_microphone_permission_command", Mode::task, {}, nullptr,
     device_command<audio::devices::check_microphone_permission_command>},
    {"check_screen_recording_permission_command", Mode::task, {}, nullptr,
     device_command<audio::devices::check_screen_recording_permission_command>},
    {"get_system_audio_monitoring_status", Mode::task, {managed("detectorState", State::system_audio_detector)}},
    {"stop_system_audio_monitoring", Mode::task, {managed("detectorState", State::system_audio_detector)}},
    {"start_system_audio_monitoring", Mode::task, {managed("detectorState", State::system_audio_detector)}},
    {"check_system_audio_permissions_command", Mode::task, {}},
    {"list_system_audio_devices_command", Mode::task, {}},
    {"start_system_audio_capture_command", Mode::task, {}},
    {"get_active_audio_output", Mode::task, {}, nullptr,
     device_command<audio::devices::get_active_audio_output_command>},
    {"get_live_audio_levels", Mode::inline_call, {}, live_audio_levels},
};

constexpr Group kGroup{"audio", kEntries};

}  // namespace

const Group& audio_group() { return kGroup; }

}  // namespace app_lib::commands
