#pragma once
// The default microphone as the recording session names it.
#include <expected>
#include <string>

#include "audio/devices/configuration.h"
#include "audio/host/host.h"

namespace app_lib::audio::devices {

// An Input AudioDevice; errors: "No default input device found", or the
// layer's error when the name cannot be read.
std::expected<AudioDevice, std::string> default_input_device(host::Host& host);
std::expected<AudioDevice, std::string> default_input_device();

}  // namespace app_lib::audio::devices
