#pragma once
// The front-end commands over the system-audio detector slot, and the
// forwarder that turns the detector's reports into the events
// "system-audio-started" (the application names) and "system-audio-stopped"
// (null). Log target: "app_lib::audio::system_audio_commands".
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/host/host.h"
#include "audio/monitors/system_detector.h"
#include "common/json.h"
#include "state.h"

namespace app_lib::audio::system_audio_commands {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;
// Sends one event to every window; a failure is ignored.
using EventSender = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

system_detector::SystemAudioCallback event_forwarder(EventSender send);

// Errors: "System audio monitoring is already active".
CommandAnswer start_system_audio_monitoring(SystemAudioDetectorSlot& slot, EventSender send,
                                            system_detector::DetectorEnvironment environment = {});
// Errors: "System audio monitoring is not active".
CommandAnswer stop_system_audio_monitoring(SystemAudioDetectorSlot& slot);
CommandAnswer get_system_audio_monitoring_status(SystemAudioDetectorSlot& slot);
// Whether the host can enumerate its devices.
bool check_system_audio_permissions(host::Host& host);

}  // namespace app_lib::audio::system_audio_commands
