/*
 * Turns text names of a capture back end into an enum value, holds the chosen value behind a
 * reader/writer lock, and builds the JSON answers the front end gets about it. A change request
 * goes through the lower-casing parser first and reaches the setting only if the name is known.
 * Queries go the other way, from the locked value to its identifier. The two list builders read no
 * state, so they answer the same whatever is selected.
 */
#include "audio/backend_config.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace app_lib::audio::capture::backend_config {

namespace log = app_lib::common::log;

namespace {

// The command side logs under the recording preferences' target.
constexpr std::string_view kPreferencesTarget = "app_lib::audio::recording_preferences";

// Full lower-casing with the root locale (U+212A KELVIN SIGN becomes "k");
// none when ICU refuses the text (ill-formed UTF-8).
std::optional<std::string> lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::nullopt;
  // Lower-casing can lengthen UTF-8 text, so there are 16 spare bytes. U+0130 grows from 2 bytes
  // to 3: seventeen of them are 34 bytes of input, get a 50-byte buffer and need 51, which takes
  // the second attempt.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset on each attempt, because ICU functions do nothing when entered with a failure status.
    status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length needed, so the retry fits exactly. The missing
      // terminator then raises only a warning, which U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string_view backend_name(AudioCaptureBackend backend) noexcept {
  return backend == AudioCaptureBackend::CoreAudio ? "CoreAudio" : "ScreenCaptureKit";
}

std::string_view backend_id(AudioCaptureBackend backend) noexcept {
  return backend == AudioCaptureBackend::CoreAudio ? "coreaudio" : "screencapturekit";
}

// "Core_Audio" lowers to "core_audio" and matches, while "core-audio" or " coreaudio" gives none.
// The underscore form is accepted only here; backend_id answers "coreaudio".
std::optional<AudioCaptureBackend> from_string(std::string_view text) {
  const std::optional<std::string> lowered = lower_case(text);
  if (!lowered) return std::nullopt;
  if (*lowered == "coreaudio" || *lowered == "core_audio") return AudioCaptureBackend::CoreAudio;
  if (*lowered == "screencapturekit") return AudioCaptureBackend::ScreenCaptureKit;
  return std::nullopt;
}

AudioCaptureBackend BackendConfig::get() const {
  std::shared_lock lock(mutex_);
  return backend_;
}

void BackendConfig::set(AudioCaptureBackend backend) {
  // Logged before the lock is taken, so readers wait only for the assignment.
  log::info(kLogTarget, "Switching audio capture backend to: {}", backend);
  std::unique_lock lock(mutex_);
  backend_ = backend;
}

BackendConfig& BACKEND_CONFIG() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static BackendConfig config(AudioCaptureBackend::CoreAudio);
  return config;
}

void set_current_backend(AudioCaptureBackend backend) { BACKEND_CONFIG().set(backend); }

nlohmann::ordered_json get_audio_backend_info() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const auto entry = [](std::string_view id, std::string_view name, std::string_view description) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["id"] = id;
    info["name"] = name;
    info["description"] = description;
    return info;
  };
  // The identifiers stay as stored preferences know them; the names say
  // what each path records here, through the sound server.
  list.push_back(entry("screencapturekit", "Chosen output monitor",
                       "PulseAudio or PipeWire - Records the monitor of the output chosen under Other people's audio"));
  list.push_back(entry("coreaudio", "Default output monitor",
                       "PulseAudio or PipeWire - Records the monitor of the default output when a session starts"));
  return list;
}

std::expected<nlohmann::ordered_json, std::string> set_audio_backend(BackendConfig& config,
                                                                     std::string_view backend) {
  const std::optional<AudioCaptureBackend> parsed = from_string(backend);
  // Returning here leaves the current setting as it was.
  if (!parsed) return std::unexpected(std::format("Invalid backend: {}", backend));
  if (*parsed == AudioCaptureBackend::CoreAudio) {
    log::info(kPreferencesTarget, "🔐 CoreAudio backend records the default output's monitor; the sound server asks no permission");
    log::info(kPreferencesTarget, "📍 The monitor is opened when recording starts");
    log::info(kPreferencesTarget, "✅ CoreAudio backend selected - the default output is looked up at recording start");
  }
  log::info(kPreferencesTarget, "Setting audio backend to: {}", *parsed);
  config.set(*parsed);
  return nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json get_current_audio_backend(const BackendConfig& config) {
  return nlohmann::ordered_json(backend_id(config.get()));
}

// These identifiers and their order match the records of get_audio_backend_info, and from_string
// accepts each of them, so change the three together.
nlohmann::ordered_json get_available_audio_backends() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back(backend_id(AudioCaptureBackend::ScreenCaptureKit));
  list.push_back(backend_id(AudioCaptureBackend::CoreAudio));
  return list;
}

}  // namespace app_lib::audio::capture::backend_config
