#pragma once
// Bodies of the two system-audio capture commands, on the default host.
#include <boost/asio/awaitable.hpp>

#include "audio/devices/commands.h"

namespace app_lib::audio::capture {

// The JSON array of output device names; error
// "Failed to list system audio devices: {error}".
boost::asio::awaitable<devices::CommandAnswer> list_system_audio_devices_command();
// Starts a capture and stops it again at once; answers
// "System audio capture started successfully", or the error
// "Failed to start system audio capture: {error}".
boost::asio::awaitable<devices::CommandAnswer> start_system_audio_capture_command();

}  // namespace app_lib::audio::capture
