#pragma once
// How system audio is captured, one setting for the whole process:
// `CoreAudio` sends the system-audio device through the output-monitor tap,
// `ScreenCaptureKit` opens it like any other input. The names are labels
// kept from the front end's vocabulary. Held in memory only; every process
// starts with CoreAudio.
#include <cstdint>
#include <expected>
#include <format>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::audio::capture::backend_config {

inline constexpr std::string_view kLogTarget = "app_lib::audio::capture::backend_config";

enum class AudioCaptureBackend : std::uint8_t { ScreenCaptureKit, CoreAudio };

// "ScreenCaptureKit" or "CoreAudio": the printed form in logs.
std::string_view backend_name(AudioCaptureBackend backend) noexcept;
// "screencapturekit" or "coreaudio": the identifier the front end and the
// stored preferences use.
std::string_view backend_id(AudioCaptureBackend backend) noexcept;

// AudioCaptureBackend::from_string: full Unicode lower-casing of the whole
// text, then an exact comparison ("coreaudio", "core_audio",
// "screencapturekit"); no trimming.
std::optional<AudioCaptureBackend> from_string(std::string_view text);

class BackendConfig {
 public:
  explicit BackendConfig(AudioCaptureBackend initial = AudioCaptureBackend::CoreAudio) : backend_(initial) {}

  AudioCaptureBackend get() const;
  // Logs every call, also when the value does not change.
  void set(AudioCaptureBackend backend);

 private:
  mutable std::shared_mutex mutex_;
  AudioCaptureBackend backend_;
};

// The process-wide setting, built with CoreAudio on first access.
BackendConfig& BACKEND_CONFIG();
void set_current_backend(AudioCaptureBackend backend);

// Command bodies over a given setting (the application passes BACKEND_CONFIG()).
// get_audio_backend_info: the two BackendInfo records, ScreenCaptureKit first.
nlohmann::ordered_json get_audio_backend_info();
// set_audio_backend: null, or "Invalid backend: {backend}" for an unknown
// name. The capture permission that CoreAudio asks about is always granted
// on this platform, so the refusal for a missing permission never arises.
std::expected<nlohmann::ordered_json, std::string> set_audio_backend(BackendConfig& config, std::string_view backend);
// get_current_audio_backend: the live back end's identifier.
nlohmann::ordered_json get_current_audio_backend(const BackendConfig& config);
// get_available_audio_backends: ["screencapturekit", "coreaudio"].
nlohmann::ordered_json get_available_audio_backends();

}  // namespace app_lib::audio::capture::backend_config

template <>
struct std::formatter<app_lib::audio::capture::backend_config::AudioCaptureBackend>
    : std::formatter<std::string_view> {
  auto format(app_lib::audio::capture::backend_config::AudioCaptureBackend backend, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(
        app_lib::audio::capture::backend_config::backend_name(backend), ctx);
  }
};
