/*
 * Loads and saves the recording preferences through the app's store and keeps the live capture
 * back end in step with them. The two commands wrap the plain load and save: setting parses the
 * JSON, saves it and only then switches the back end, while getting reports a store that cannot be
 * opened before it hands over to the loader. The loader turns its failures into defaults, so a
 * session can start without a readable record. Nothing is cached here; the state lives in the
 * store and in the back end configuration.
 */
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

}  // namespace

// Only the back end has to be set; the member initializers already give no devices and both
// sources switched on.
RecordingPreferences RecordingPreferences::defaults() {
  RecordingPreferences preferences;
  preferences.system_audio_backend = std::string(backend::backend_id(backend::AudioCaptureBackend::CoreAudio));
  return preferences;
}

boost::asio::awaitable<RecordingPreferences> load_recording_preferences(shell::AppHandle app) {
  auto store = app.store(std::string(kPreferencesFile));
  if (!store) {
    log::warn(kPreferencesTarget, "Failed to access store: {}", store.error());
    co_return RecordingPreferences::defaults();
  }
  // Starting from the defaults lets a missing or unreadable record fall through to the shared log
  // line and return; only a record that parsed replaces them.
  RecordingPreferences preferences = RecordingPreferences::defaults();
  std::optional<nlohmann::ordered_json> stored = (*store)->get(kPreferencesKey);
  if (!stored) {
    log::info(kPreferencesTarget, "No stored preferences found, using defaults");
  } else if (auto read = RecordingPreferences::from_json(*stored); !read) {
    log::warn(kPreferencesTarget, "Failed to deserialize preferences: {}", read.error());
  } else {
    log::info(kPreferencesTarget, "Loaded recording preferences from store");
    preferences = std::move(*read);
    // The back end in use overwrites the stored text, so a record whose text was never taken up as
    // a back end does not show up as the current choice.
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
  // Copied out first, because the record itself is moved into the save on the next line.
  std::optional<std::string> backend_text = preferences->system_audio_backend;
  auto saved = co_await save_recording_preferences(app, std::move(*preferences));
  if (!saved) co_return std::unexpected("Failed to save recording preferences: " + saved.error());
  // Reached only after a successful save, so a failed save leaves the live back end as it was.
  // Text that from_string does not accept changes nothing, and the command still succeeds.
  if (backend_text) {
    if (auto parsed = backend::from_string(*backend_text)) {
      log::info(kPreferencesTarget, "Setting audio capture backend to: {}", *parsed);
      backend::set_current_backend(*parsed);
    }
  }
  co_return nlohmann::ordered_json();
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_recording_preferences(
    shell::AppHandle app) {
  // The loader serves the start commands and answers the defaults whatever
  // fails; the page is told when the store itself cannot be opened (a link,
  // a folder or a pipe in its place, a file that cannot be read), as the
  // other stores' reads tell it.
  if (auto store = app.store(std::string(kPreferencesFile)); !store) {
    log::warn(kPreferencesTarget, "Failed to access store: {}", store.error());
    co_return std::unexpected("Failed to access store: " + store.error());
  }
  co_return to_json(co_await load_recording_preferences(std::move(app)));
}

}  // namespace app_lib::audio::recording
