#pragma once
// The user's standing choices for new sessions, kept in the store file
// "recording_preferences.json" under the key "preferences": the preferred
// devices, which sources to record and the system-audio capture back end.
// Log target: "app_lib::audio::recording_preferences".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace app_lib::audio::recording {

inline constexpr std::string_view kPreferencesTarget = "app_lib::audio::recording_preferences";
inline constexpr std::string_view kPreferencesFile = "recording_preferences.json";
inline constexpr std::string_view kPreferencesKey = "preferences";

struct RecordingPreferences {
  std::optional<std::string> preferred_mic_device;
  std::optional<std::string> preferred_system_device;
  bool use_microphone = true;
  bool capture_system_audio = true;
  std::optional<std::string> system_audio_backend;

  // No devices, both sources, back end "coreaudio".
  static RecordingPreferences defaults();
  // Exact keys, others skipped; null reads as absent for the three texts, a
  // missing boolean as true; any other type is an error.
  static std::expected<RecordingPreferences, std::string> from_json(const nlohmann::ordered_json& value);
  bool operator==(const RecordingPreferences&) const = default;
};

// All five keys in order, an absent text as null.
nlohmann::ordered_json to_json(const RecordingPreferences& preferences);

// Never fails: every failure is logged and answered with defaults(). A
// record read from the store reports the live back end, whatever it held.
boost::asio::awaitable<RecordingPreferences> load_recording_preferences(shell::AppHandle app);
// Errors: "Failed to access store: {}", "Failed to save store to disk: {}".
boost::asio::awaitable<std::expected<void, std::string>> save_recording_preferences(shell::AppHandle app,
                                                                                    RecordingPreferences preferences);

// Command bodies.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> set_recording_preferences(
    shell::AppHandle app, const nlohmann::ordered_json& preferences);
// "Failed to access store: {}" when the store cannot be opened.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> get_recording_preferences(
    shell::AppHandle app);

}  // namespace app_lib::audio::recording
