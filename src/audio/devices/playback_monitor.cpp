/*
 * Takes a snapshot of the default output and classifies it by looking for fixed words in its
 * lower-cased name; to_json then writes that snapshot as an ordered object. Only a missing device
 * is an error, while an unreadable name or configuration leaves a placeholder or an empty rate.
 * Nothing is cached, so each call asks the host again.
 */
#include "audio/devices/playback_monitor.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "database/repositories/unicode_text.h"

namespace app_lib::audio::playback_monitor {

namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "app_lib::audio::playback_monitor";
// Entries must be lower case, because they are searched for in lower-cased text, and they match
// anywhere in the name.
constexpr std::string_view kBluetoothWords[] = {"airpods", "bluetooth", "wireless", "wh-", "beats",
                                                "bose",    "jabra",     "jbl",      "anker"};
constexpr std::string_view kSpeakerWords[] = {"speaker", "display"};
constexpr std::string_view kHeadphoneWords[] = {"headphone", "airpod", "earbud"};

template <std::size_t N>
bool contains_any(const std::string& text, const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::expected<AudioOutputInfo, std::string> get_active_audio_output(host::Host& host) {
  host::DevicePtr device = host.default_output_device();
  if (!device) return std::unexpected("No default output device found");
  AudioOutputInfo info;
  auto name = device->name();
  info.device_name = name ? std::move(*name) : std::string("Unknown");
  if (auto config = device->default_output_config()) info.sample_rate = config->sample_rate;
  // Only this copy is lowered; device_name keeps its spelling for display.
  const std::string lowered = database::repositories::text::to_lower(info.device_name);
  info.is_bluetooth = contains_any(lowered, kBluetoothWords);
  // Speaker words are tried first, so a name with both kinds counts as a speaker. "AirPods Pro"
  // gives Bluetooth and "Headphones"; "JBL Flip" gives Bluetooth but "Unknown".
  info.device_type = contains_any(lowered, kSpeakerWords)     ? "Speaker"
                     : contains_any(lowered, kHeadphoneWords) ? "Headphones"
                                                              : "Unknown";
  log::debug(kTarget, "Active output device: {} (Bluetooth: {}, Type: {}, Rate: {} Hz)", info.device_name,
             info.is_bluetooth, info.device_type,
             info.sample_rate ? std::format("Some({})", *info.sample_rate) : std::string("None"));
  return info;
}

nlohmann::ordered_json to_json(const AudioOutputInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["device_name"] = info.device_name;
  out["is_bluetooth"] = info.is_bluetooth;
  // The key is written even without a rate, as an explicit null.
  out["sample_rate"] = info.sample_rate ? nlohmann::ordered_json(*info.sample_rate) : nlohmann::ordered_json(nullptr);
  out["device_type"] = info.device_type;
  return out;
}

}  // namespace app_lib::audio::playback_monitor
