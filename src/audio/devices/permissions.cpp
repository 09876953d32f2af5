/*
 * Turns permission questions into things the host can answer: the microphone calls map a host
 * status or reply to fixed words, while the system-audio check opens a real stream on the default
 * output and reports whether that worked. The functions share no state and need no order of calls.
 * When a microphone or tap call fails, the caller gets only a fixed word, a fixed message or
 * false, and the log says more.
 */
#include "audio/devices/permissions.h"

#include <cctype>
#include <memory>
#include <thread>

#include "console_utils.h"
#include "common/log.h"

namespace app_lib::audio::permissions {

namespace log = common::log;

namespace {
constexpr std::string_view kTarget = "app_lib::audio::permissions";
}  // namespace

bool has_microphone_device(host::Host& host) { return host.default_input_device() != nullptr; }

std::string check_microphone_permission(host::Host& host) {
  auto status = host.microphone_permission();
  if (!status) {
    log::warn(kTarget, "Could not read microphone authorization status: {}", status.error());
    return "unavailable";
  }
  switch (*status) {
    case host::PermissionStatus::authorized: return "authorized";
    case host::PermissionStatus::not_determined: return "not_determined";
    // Both states give one word, so a caller cannot tell a user's refusal from a restriction.
    case host::PermissionStatus::denied:
    case host::PermissionStatus::restricted: return "denied";
  }
  // Reached only by a value outside the four cases, which then counts as denied rather than
  // granted.
  return "denied";
}

std::expected<std::string, std::string> request_microphone_permission(host::Host& host) {
  auto granted = host.request_microphone_permission();
  if (!granted) {
    log::error(kTarget, "Microphone access request failed: {}", granted.error());
    // The host's own text stays in the log; callers get the constant and can compare against it.
    return std::unexpected(std::string(kMicrophoneRequestFailed));
  }
  return *granted ? "authorized" : "denied";
}

bool check_screen_recording_permission() {
  log::info(kTarget, "ℹ️  System audio is read from the default output's monitor; the sound server asks no permission");
  log::info(kTarget, "📍 The monitor is opened when recording starts");
  log::info(kTarget, "   If nothing is heard: check the default output in the sound settings");
  return true;
}

namespace {

// What creating a tap amounts to here: the default output and a stream on
// its monitor, released when the answer goes out of scope.
std::expected<std::unique_ptr<host::InputStream>, std::string> open_system_tap(host::Host& host) {
  host::DevicePtr output = host.default_output_device();
  if (!output) return std::unexpected(std::string("Failed to get default output device: no default output device"));
  auto config = output->default_output_config();
  // An unreadable configuration does not end the attempt: 48000 is requested instead and opening
  // the stream decides the outcome.
  const std::uint32_t rate = config ? config->sample_rate : 48000;
  host::StreamRequest request{rate, 1, host::SampleFormat::F32, std::nullopt};
  // Both callbacks are empty because only the opening matters; captured samples are ignored.
  auto stream = output->build_input_stream(request, [](const host::InputBuffer&) {}, [](const host::StreamError&) {});
  // The caller searches this whole text for "permission" and "denied", so the prefix must contain
  // neither word.
  if (!stream) return std::unexpected("Failed to create process tap: " + stream.error());
  return std::move(*stream);
}

std::string lowered(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool trigger_system_audio_permission(host::Host& host, const std::function<void(std::chrono::milliseconds)>& sleep) {
  log::info(kTarget, "🔐 Checking that the default output's monitor can be recorded...");
  auto tap = open_system_tap(host);
  if (!tap) {
    // Lower-casing makes "Permission denied" and "permission denied" take the same branch; the
    // original text is kept for the warning.
    const std::string text = lowered(tap.error());
    if (text.contains("permission") || text.contains("denied")) {
      log::info(kTarget, "🔐 The sound server refused the output's monitor");
      log::info(kTarget, "👉 Check that this program may connect to the sound server (PulseAudio or PipeWire)");
    } else {
      log::warn(kTarget, "⚠️ Failed to open the output's monitor: {}", tap.error());
    }
    return false;
  }
  log::info(kTarget, "✅ Opened the default output's monitor");
  constexpr std::chrono::milliseconds kSettle{500};
  // The stream stays open during this wait, since `tap` still owns it.
  if (sleep) {
    sleep(kSettle);
  } else {
    std::this_thread::sleep_for(kSettle);
  }
  log::info(kTarget, "✅ System audio can be recorded");
  tap->reset();
  return true;
}

std::expected<void, std::string> request_screen_recording_permission(console_utils::Launcher& launcher) {
  log::info(kTarget, "🔐 Opening the sound settings for system audio...");
  // No privacy pane guards audio here: the sound settings are the nearest place.
  auto opened = console_utils::open_system_settings(launcher, console_utils::kScreenCapturePane);
  if (!opened) {
    constexpr std::string_view kPrefix = "Failed to open system settings: ";
    std::string error = opened.error();
    // Swaps one prefix for the other instead of stacking them: "Failed to open system settings: X"
    // is returned as "Failed to open the sound settings: X". Text without the prefix is kept
    // whole.
    if (error.starts_with(kPrefix)) error.erase(0, kPrefix.size());
    log::error(kTarget, "❌ Failed to open the sound settings: {}", error);
    return std::unexpected("Failed to open the sound settings: " + error);
  }
  log::info(kTarget, "✅ Opened the sound settings - system audio follows the default output");
  log::info(kTarget, "👉 Choose the output whose sound should be recorded there");
  return {};
}

}  // namespace app_lib::audio::permissions
