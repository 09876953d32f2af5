/*
 * Converts between a device's textual name, its name and direction as a pair, and its JSON form,
 * and finds the matching device on a host. from_name() yields the pair that
 * get_device_and_config() then looks up by direction and exact name. Failures come back as text in
 * the expected value.
 */
#include "audio/devices/configuration.h"

#include <nlohmann/json.hpp>

#include "database/repositories/unicode_text.h"

namespace app_lib::audio::devices {

namespace text = database::repositories::text;

std::string_view device_type_name(DeviceType type) noexcept { return type == DeviceType::Input ? "Input" : "Output"; }

namespace {

// Drops every trailing repetition of `suffix`, then surrounding white space.
std::string strip_suffix(std::string_view original, std::string_view suffix) {
  while (original.ends_with(suffix)) original.remove_suffix(suffix.size());
  // The trim also takes the space before the suffix: "USB Mic (input)" becomes "USB Mic".
  return std::string(text::trim(original));
}

}  // namespace

std::expected<AudioDevice, std::string> AudioDevice::from_name(std::string_view name) {
  if (text::trim(name).empty()) return std::unexpected("Device name cannot be empty");
  // The lowered copy serves only to recognise the suffix; the name is cut from the original text,
  // so its own letter case survives for the exact comparison in get_device_and_config().
  const std::string lowered = text::to_lower(name);
  if (lowered.ends_with("(input)")) return AudioDevice{strip_suffix(name, "(input)"), DeviceType::Input};
  if (lowered.ends_with("(output)")) return AudioDevice{strip_suffix(name, "(output)"), DeviceType::Output};
  return std::unexpected("Device type (input/output) not specified in the name");
}

nlohmann::ordered_json to_json(const AudioDevice& device) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = device.name;
  out["device_type"] = device_type_name(device.device_type);
  return out;
}

std::expected<DeviceAndConfig, std::string> get_device_and_config(host::Host& host, const AudioDevice& wanted) {
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error());
  const bool input = wanted.device_type == DeviceType::Input;
  for (const host::DevicePtr& device : *devices) {
    // Direction is checked before the name, so an output that shares its name with the wanted
    // input is passed over.
    if (input ? !device->supports_input() : !device->supports_output()) continue;
    auto name = device->name();
    if (!name || *name != wanted.name) continue;
    if (input) {
      auto config = device->default_input_config();
      // Once a device matches, a failed configuration ends the search; later devices of the same
      // name are not tried.
      if (!config) return std::unexpected("Failed to get default input config: " + config.error());
      return DeviceAndConfig{device, *config};
    }
    auto config = device->default_output_config();
    if (!config) return std::unexpected("Failed to get output config: " + config.error());
    return DeviceAndConfig{device, *config};
  }
  return std::unexpected("Device not found: " + wanted.name);
}

std::expected<DeviceAndConfig, std::string> get_device_and_config(const AudioDevice& device) {
  // The temporary pointer keeps the host alive until the lookup has returned.
  return get_device_and_config(*host::default_host(), device);
}

}  // namespace app_lib::audio::devices
