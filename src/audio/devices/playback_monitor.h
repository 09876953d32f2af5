#pragma once
// Which device the machine plays through: the default output's name, its
// default sample rate, and two guesses from the name (Bluetooth or not;
// speaker, headphones or unknown). Opens no stream.
// Log target: "app_lib::audio::playback_monitor".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "audio/host/host.h"

namespace app_lib::audio::playback_monitor {

struct AudioOutputInfo {
  std::string device_name;  // "Unknown" when the name cannot be read
  bool is_bluetooth = false;
  std::optional<std::uint32_t> sample_rate;  // none when the default configuration cannot be read
  std::string device_type;                   // "Speaker", "Headphones" or "Unknown"
  bool operator==(const AudioOutputInfo&) const = default;
};

// The one error: "No default output device found".
std::expected<AudioOutputInfo, std::string> get_active_audio_output(host::Host& host);

// {"device_name", "is_bluetooth", "sample_rate" (null when none), "device_type"}, in that order.
nlohmann::ordered_json to_json(const AudioOutputInfo& info);

}  // namespace app_lib::audio::playback_monitor
