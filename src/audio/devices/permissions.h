#pragma once
// Recording permissions as the front end asks about them. Linux asks the
// user nothing before an application records, so the host answers
// "granted" while its audio server can be reached (unless a test host says
// otherwise), and the system-audio permission check is only its guidance log.
// Log target: "app_lib::audio::permissions".
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "audio/host/host.h"

namespace app_lib::console_utils {
class Launcher;
}

namespace app_lib::audio::permissions {

// Whether a default input device exists; no stream is opened.
bool has_microphone_device(host::Host& host);
inline constexpr std::string_view kMicrophoneRequestFailed = "Could not ask the sound server for microphone access";

// "authorized", "denied" (denied or restricted), "not_determined", or
// "unavailable" (with a warning) when the host cannot tell. Blocking.
std::string check_microphone_permission(host::Host& host);
// "authorized" or "denied"; kMicrophoneRequestFailed (with an error
// record) when the host cannot be asked. Blocking.
std::expected<std::string, std::string> request_microphone_permission(host::Host& host);
// Logs that nothing is asked here (the sound server grants access) and answers true.
bool check_screen_recording_permission();

// Opens the system-audio tap once (the default output's monitor) and
// releases it: true when it could be opened. Holds the calling thread for
// at least 500 ms on success (`sleep`; none: the thread sleeps).
bool trigger_system_audio_permission(host::Host& host,
                                     const std::function<void(std::chrono::milliseconds)>& sleep = {});
// Opens the desktop's sound settings without waiting for them. Error:
// "Failed to open the sound settings: {error}".
std::expected<void, std::string> request_screen_recording_permission(console_utils::Launcher& launcher);

}  // namespace app_lib::audio::permissions
