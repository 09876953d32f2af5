#pragma once
// Which devices exist, and whether the microphone really delivers audio.
//
// The listing: every input device, then every output device whose name
// does not contain "speakers" (any case), then every device whose exact
// name is not listed yet, as an output (held-back speakers and devices of
// neither direction). Unreadable names drop a device; a failed enumeration
// in the first two passes fails the listing, in the third it is ignored.
//
// The microphone check opens the default input device as 32-bit floats and
// waits up to 50 x 100 ms for one buffer; a machine without a microphone
// passes. Log target: "app_lib::audio::devices::discovery".
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/devices/configuration.h"
#include "audio/host/host.h"

namespace app_lib::audio::devices {

// The first two passes of the listing (inputs, then outputs).
std::expected<std::vector<AudioDevice>, std::string> configure_macos_audio(host::Host& host);
// The whole listing, on the calling thread.
std::expected<std::vector<AudioDevice>, std::string> list_audio_devices_blocking(host::Host& host);
// The whole listing on the default host, run on the blocking pool.
boost::asio::awaitable<std::expected<std::vector<AudioDevice>, std::string>> list_audio_devices();

// The microphone check's pacing; tests pass a sleep that does not wait.
struct MicrophoneCheckTiming {
  std::uint32_t attempts = 50;
  std::chrono::milliseconds interval{100};
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

inline constexpr std::string_view kMicrophonePermissionMessage =
    "The microphone sent no audio. Please check that it is enabled and not muted in your sound settings, then try "
    "again.";

// Blocks for up to attempts x interval. Errors: "Failed to get microphone
// config: ", "Cannot access microphone: ", "Cannot start microphone: "
// (each with the layer's text) and kMicrophonePermissionMessage.
std::expected<void, std::string> verify_microphone_access_blocking(host::Host& host,
                                                                   const MicrophoneCheckTiming& timing = {});
// The check on the blocking pool; a job that cannot complete answers
// "Microphone verification task failed: " and the runtime's text.
boost::asio::awaitable<std::expected<void, std::string>> verify_microphone_access();
boost::asio::awaitable<std::expected<void, std::string>> verify_microphone_access(std::shared_ptr<host::Host> host,
                                                                                  MicrophoneCheckTiming timing);

}  // namespace app_lib::audio::devices
