#include "audio/devices/permissions.h"

#include "common/log.h"

namespace app_lib::audio::permissions {

namespace log = common::log;

namespace {
constexpr std::string_view kTarget = "app_lib::audio::permissions";
}  // namespace

bool has_microphone_device(host::Host& host) { return host.default_input_device() != nullptr; }

std::string check_microphone_permission(host::Host& host) {
  switch (host.microphone_permission()) {
    case host::PermissionStatus::authorized: return "authorized";
    case host::PermissionStatus::not_determined: return "not_determined";
    case host::PermissionStatus::denied:
    case host::PermissionStatus::restricted: return "denied";
  }
  return "denied";
}

std::string request_microphone_permission(host::Host& host) {
  return host.request_microphone_permission() ? "authorized" : "denied";
}

bool check_screen_recording_permission() {
  log::info(kTarget, "ℹ️  Core Audio tap requires Audio Capture permission (macOS 14.4+)");
  log::info(kTarget, "📍 Permission dialog will appear automatically when recording starts");
  log::info(kTarget, "   If already granted: System Settings → Privacy & Security → Audio Capture");
  return true;
}

}  // namespace app_lib::audio::permissions
