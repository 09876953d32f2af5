/*
 * Converts the preferences record between JSON and the struct without touching the store. Reading
 * goes field by field through two helpers that decide what a missing key means, and the first
 * field of a wrong type ends it with an error; writing always emits the full set of keys.
 */
#include "audio/recording/preferences.h"

// The record's reader and writer, apart from the store code so that they
// build on their own (the fuzz tree reads with them alone).
#include <utility>

#include "common/json.h"

namespace app_lib::audio::recording {

namespace {

// Success with an empty optional means the key was missing or null; the error side is kept for a
// value of another type. A null preferred_mic_device therefore reads as no device, while a number
// there fails the whole record.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::ordered_json& object,
                                                                     std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  auto text = common::get_string(*it);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The true for a missing key matches the struct's member initializers, so the two must change
// together. Null is not taken as missing here, unlike in optional_text.
std::expected<bool, std::string> flag(const nlohmann::ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  return common::get_bool(*it);
}

}  // namespace

std::expected<RecordingPreferences, std::string> RecordingPreferences::from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct RecordingPreferences"));
  RecordingPreferences out;
  auto mic = optional_text(value, "preferred_mic_device");
  if (!mic) return std::unexpected(mic.error());
  auto system = optional_text(value, "preferred_system_device");
  if (!system) return std::unexpected(system.error());
  auto use_mic = flag(value, "use_microphone");
  if (!use_mic) return std::unexpected(use_mic.error());
  auto capture = flag(value, "capture_system_audio");
  if (!capture) return std::unexpected(capture.error());
  auto backend_text = optional_text(value, "system_audio_backend");
  if (!backend_text) return std::unexpected(backend_text.error());
  // Filled only after all five reads have succeeded, so no half-read record can leave this
  // function.
  out.preferred_mic_device = std::move(*mic);
  out.preferred_system_device = std::move(*system);
  out.use_microphone = *use_mic;
  out.capture_system_audio = *capture;
  out.system_audio_backend = std::move(*backend_text);
  return out;
}

nlohmann::ordered_json to_json(const RecordingPreferences& p) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  // An ordered_json keeps insertion order, so the order of these assignments is the key order in
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preferred_mic_device"] = text(p.preferred_mic_device);
  out["preferred_system_device"] = text(p.preferred_system_device);
  out["use_microphone"] = p.use_microphone;
  out["capture_system_audio"] = p.capture_system_audio;
  out["system_audio_backend"] = text(p.system_audio_backend);
  return out;
}

}  // namespace app_lib::audio::recording
