#pragma once
// A device as the front end and the recording commands name it, and the
// way back from that name to a device of the audio layer with its default
// configuration.
//
// On the wire a device is its name followed by " (input)" or " (output)";
// AudioDevice::from_name reads that text back: the suffix is recognised in
// any letter case but removed only where written in lower case.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "audio/host/host.h"

namespace app_lib::audio::devices {

enum class DeviceType : unsigned char { Input = 0, Output = 1 };

// "Input" or "Output".
std::string_view device_type_name(DeviceType type) noexcept;

struct AudioDevice {
  std::string name;
  DeviceType device_type = DeviceType::Input;

  // Errors: "Device name cannot be empty",
  // "Device type (input/output) not specified in the name".
  static std::expected<AudioDevice, std::string> from_name(std::string_view text);

  bool operator==(const AudioDevice&) const = default;
};

// {"name": ..., "device_type": "Input" | "Output"}, in that order.
nlohmann::ordered_json to_json(const AudioDevice& device);

struct DeviceAndConfig {
  host::DevicePtr device;
  host::StreamConfig config;  // the device's default for the AudioDevice's direction
};

// The first device of the AudioDevice's direction whose name is exactly
// its name. Errors: the enumeration error, "Device not found: {name}",
// "Failed to get default input config: {error}", "Failed to get output config: {error}".
std::expected<DeviceAndConfig, std::string> get_device_and_config(host::Host& host, const AudioDevice& device);
// The same on the default host.
std::expected<DeviceAndConfig, std::string> get_device_and_config(const AudioDevice& device);

}  // namespace app_lib::audio::devices
