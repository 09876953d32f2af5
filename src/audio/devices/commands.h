#pragma once
// Bodies of the front-end commands about devices and permissions, each on
// the default host; the blocking questions run on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "common/json.h"

namespace app_lib::audio::devices {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

// The listing; error "Failed to list audio devices: {error}".
boost::asio::awaitable<CommandAnswer> get_audio_devices_command();
// The default output; error "Failed to get audio output info: {error}".
boost::asio::awaitable<CommandAnswer> get_active_audio_output_command();
boost::asio::awaitable<CommandAnswer> has_microphone_device_command();
boost::asio::awaitable<CommandAnswer> check_microphone_permission_command();
boost::asio::awaitable<CommandAnswer> request_microphone_permission_command();
boost::asio::awaitable<CommandAnswer> check_screen_recording_permission_command();

}  // namespace app_lib::audio::devices
