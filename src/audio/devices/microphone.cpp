/*
 * Asks a host for its default input and returns that device's name tagged as Input; a missing
 * device and an unreadable name both come back as error text.
 */
#include "audio/devices/microphone.h"

namespace app_lib::audio::devices {

std::expected<AudioDevice, std::string> default_input_device(host::Host& host) {
  host::DevicePtr device = host.default_input_device();
  if (!device) return std::unexpected("No default input device found");
  auto name = device->name();
  if (!name) return std::unexpected(name.error());
  return AudioDevice{std::move(*name), DeviceType::Input};
}

std::expected<AudioDevice, std::string> default_input_device() {
  return default_input_device(*host::default_host());
}

}  // namespace app_lib::audio::devices
