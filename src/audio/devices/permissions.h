#pragma once
// Recording permissions as the front end asks about them. Linux asks the
// user nothing before an application records, so the host answers
// "granted" unless a test host says otherwise, and the system-audio
// permission check is only its guidance log.
// Log target: "app_lib::audio::permissions".
#include <expected>
#include <string>

#include "audio/host/host.h"

namespace app_lib::audio::permissions {

// Whether a default input device exists; no stream is opened.
bool has_microphone_device(host::Host& host);
// "authorized", "denied" (denied or restricted) or "not_determined".
std::string check_microphone_permission(host::Host& host);
// "authorized" or "denied".
std::string request_microphone_permission(host::Host& host);
// Logs where the permission is granted and answers true.
bool check_screen_recording_permission();

}  // namespace app_lib::audio::permissions
