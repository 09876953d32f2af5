#pragma once
// Wakes the audio route of an output device before capture starts and
// before a microphone fallback by playing a short stretch of silence on it.
// Log target: "app_lib::audio::recording_manager", lines tagged "[AUDIO_WAKE]".
#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/host/host.h"

namespace app_lib::audio::recording {

// Silence on the named output (first of that exact name), for `hold`. Errors: the
// layer's listing and configuration errors, "Output device '{}' not found",
// "Unsupported sample format: {}", the layer's build and start errors.
std::expected<void, std::string> wake_audio_connection_sync(host::Host& host, const std::string& speaker_name,
                                                            std::chrono::milliseconds hold);
// As above on the default host and the blocking pool, for the configured
// hold (300 ms); a failed job is "Join error: {}".
boost::asio::awaitable<std::expected<void, std::string>> wake_audio_connection(std::string speaker_name);
// The named output, else the default one ("No output device available for
// wake"), for the swap hold (150 ms); "Unsupported sample format for wake: {}".
std::expected<void, std::string> wake_audio_connection_for_swap_sync(host::Host& host, const std::string& speaker_name,
                                                                     std::chrono::milliseconds hold);
boost::asio::awaitable<std::expected<void, std::string>> wake_audio_connection_for_swap(std::string speaker_name);

}  // namespace app_lib::audio::recording
