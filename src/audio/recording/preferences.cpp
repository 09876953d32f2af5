#include "audio/recording/preferences.h"

#include <utility>

#include "audio/backend_config.h"
#include "common/json.h"
#include "common/log.h"
#include "shell/store.h"

namespace app_lib::audio::recording {

namespace log = common::log;
namespace backend = capture::backend_config;

namespace {

std::string shown(const std::optional<std::string>& name) { return name ? *name : std::string("None"); }

std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::ordered_json& object,
                                                                     std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  auto text = common::get_string(*it);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<bool, std::string> flag(const nlohmann::ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  return common::get_bool(*it);
}

}  // namespace

RecordingPreferences RecordingPreferences::defaults() {
  RecordingPreferences preferences;
  preferences.system_audio_backend = std::string(backend::backend_id(backend::AudioCaptureBackend::CoreAudio));
  return preferences;
}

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
  out.preferred_mic_device = std::move(*mic);
  out.preferred_system_device = std::move(*system);
  out.use_microphone = *use_mic;
  out.capture_system_audio = *capture;
  out.system_audio_backend = std::move(*backend_text);
  return out;
}

nlohmann::ordered_json to_json(const RecordingPreferences& p) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preferred_mic_device"] = text(p.preferred_mic_device);
  out["preferred_system_device"] = text(p.preferred_system_device);
  out["use_microphone"] = p.use_microphone;
  out["capture_system_audio"] = p.capture_system_audio;
  out["system_audio_backend"] = text(p.system_audio_backend);
  return out;
}

boost::asio::awaitable<RecordingPreferences> load_recording_preferences(shell::AppHandle app) {
  auto store = app.store(std::string(kPreferencesFile));
  if (!store) {
    log::warn(kPreferencesTarget, "Failed to access store: {}", store.error());
    co_return RecordingPreferences::defaults();
  }
  RecordingPreferences preferences = RecordingPreferences::defaults();
  std::optional<nlohmann::ordered_json> stored = (*store)->get(kPreferencesKey);
  if (!stored) {
    log::info(kPreferencesTarget, "No stored preferences found, using defaults");
  } else if (auto read = RecordingPreferences::from_json(*stored); !read) {
    log::warn(kPreferencesTarget, "Failed to deserialize preferences: {}", read.error());
  } else {
    log::info(kPreferencesTarget, "Loaded recording preferences from store");
    preferences = std::move(*read);
    preferences.system_audio_backend = std::string(backend::backend_id(backend::BACKEND_CONFIG().get()));
  }
  log::info(kPreferencesTarget, "Loaded recording preferences: mic={}, system={}",
            shown(preferences.preferred_mic_device), shown(preferences.preferred_system_device));
  co_return preferences;
}

boost::asio::awaitable<std::expected<void, std::string>> save_recording_preferences(shell::AppHandle app,
                                                                                    RecordingPreferences preferences) {
  log::info(kPreferencesTarget, "Saving recording preferences: mic={}, system={}",
            shown(preferences.preferred_mic_device), shown(preferences.preferred_system_device));
  auto store = app.store(std::string(kPreferencesFile));
  if (!store) co_return std::unexpected("Failed to access store: " + store.error());
  (*store)->set(kPreferencesKey, to_json(preferences));
  if (auto saved = (*store)->save(); !saved) co_return std::unexpected("Failed to save store to disk: " + saved.error());
  log::info(kPreferencesTarget, "Successfully persisted recording preferences to disk");
  co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> set_recording_preferences(
    shell::AppHandle app, const nlohmann::ordered_json& value) {
  // The record was already checked to be an object; its fields are read here.
  auto preferences = RecordingPreferences::from_json(value);
  if (!preferences) co_return std::unexpected(std::move(preferences.error()));
  std::optional<std::string> backend_text = preferences->system_audio_backend;
  auto saved = co_await save_recording_preferences(app, std::move(*preferences));
  if (!saved) co_return std::unexpected("Failed to save recording preferences: " + saved.error());
  if (backend_text) {
    if (auto parsed = backend::from_string(*backend_text)) {
      log::info(kPreferencesTarget, "Setting audio capture backend to: {}", *parsed);
      backend::set_current_backend(*parsed);
    }
  }
  co_return nlohmann::ordered_json();
}

boost::asio::awaitable<nlohmann::ordered_json> get_recording_preferences(shell::AppHandle app) {
  co_return to_json(co_await load_recording_preferences(std::move(app)));
}

}  // namespace app_lib::audio::recording
