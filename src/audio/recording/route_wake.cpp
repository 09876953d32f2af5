/*
 * Wakes an output device by opening a stream on it, feeding it zeros for a set time and dropping
 * the stream. The synchronous functions pick the device, check its sample format and do the
 * blocking work; the awaitable ones fetch the default host and the hold time and run them on the
 * blocking pool. The start path insists on the named device, while the swap path may fall back to
 * the default output.
 */
#include "audio/recording/route_wake.h"

#include <cstring>
#include <thread>
#include <utility>

#include "audio/recording/hooks.h"
#include "common/log.h"
#include "runtime/blocking.h"

namespace app_lib::audio::recording {

namespace log = common::log;

namespace {

using WakeResult = std::expected<void, std::string>;

// The first output-capable device of exactly this name, skipping unreadable names.
host::DevicePtr find_output(const std::vector<host::DevicePtr>& devices, const std::string& name) {
  for (const auto& device : devices) {
    if (!device || !device->supports_output()) continue;
    auto device_name = device->name();
    if (device_name && *device_name == name) return device;
  }
  return nullptr;
}

// In both of these formats all-zero bytes are silence, and zeros are what the data callback
// writes. An unsigned format has its midpoint elsewhere, so it could not be added without changing
// the fill.
bool playable(host::SampleFormat format) {
  return format == host::SampleFormat::I16 || format == host::SampleFormat::F32;
}

// Plays silence on the output for `hold`; stream errors are only logged.
WakeResult play_silence(const host::Device& device, const host::StreamConfig& config, std::chrono::milliseconds hold,
                        bool swap) {
  host::StreamRequest request{config.sample_rate, config.channels, config.sample_format, std::nullopt};
  // The flag is captured by value, so the callback holds no reference into this function's frame.
  // Here and below it affects only the logging, not the playback.
  auto on_error = [swap](const host::StreamError& error) {
    if (swap) {
      log::error(kManagerTarget, "[AUDIO_WAKE] Hot-swap wake error: {}", error.text);
    } else {
      log::error(kManagerTarget, "[AUDIO_WAKE] Output stream error: {}", error.text);
    }
  };
  // On the device thread: zeros into the buffer given, nothing else.
  auto on_data = [](const host::OutputBuffer& buffer) { std::memset(buffer.data, 0, buffer.byte_count()); };
  auto stream = device.build_output_stream(request, on_data, on_error);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto played = (*stream)->play(); !played) return std::unexpected(std::move(played.error()));
  if (!swap) {
    log::info(kManagerTarget, "[AUDIO_WAKE] Playing silence for {} ms to wake audio connection...", hold.count());
  }
  // Holds the calling thread for the whole time while the callback supplies the zeros, which is
  // why the awaitable callers go through the blocking pool.
  std::this_thread::sleep_for(hold);
  // Releases the stream before returning, so the output is not held open past the wake.
  stream->reset();
  return {};
}

}  // namespace

// There is no substitute device here: a name that is not listed, or whose configuration cannot be
// read, is an error. The caller in the start path logs it and carries on.
WakeResult wake_audio_connection_sync(host::Host& host, const std::string& name, std::chrono::milliseconds hold) {
  log::info(kManagerTarget, "[AUDIO_WAKE] Waking audio via speaker: '{}'", name);
  auto devices = host.devices();
  if (!devices) return std::unexpected(std::move(devices.error()));
  host::DevicePtr device = find_output(*devices, name);
  if (!device) return std::unexpected(std::format("Output device '{}' not found", name));
  auto config = device->default_output_config();
  if (!config) return std::unexpected(std::move(config.error()));
  log::info(kManagerTarget, "[AUDIO_WAKE] Output config: {} Hz, {} channels", config->sample_rate, config->channels);
  if (!playable(config->sample_format)) {
    return std::unexpected(std::format("Unsupported sample format: {}", config->sample_format));
  }
  if (auto held = play_silence(*device, *config, hold, false); !held) return held;
  log::info(kManagerTarget, "[AUDIO_WAKE] Audio wake completed");
  return {};
}

WakeResult wake_audio_connection_for_swap_sync(host::Host& host, const std::string& name,
                                               std::chrono::milliseconds hold) {
  log::info(kManagerTarget, "[AUDIO_WAKE] Hot-swap wake via speaker: '{}'", name);
  auto devices = host.devices();
  if (!devices) return std::unexpected(std::move(devices.error()));
  host::DevicePtr device = find_output(*devices, name);
  std::optional<host::StreamConfig> config;
  if (device) {
    if (auto read = device->default_output_config()) config = *read;
  }
  // Both a vanished device and an unreadable configuration lead to the default output. A failed
  // device listing has already returned above, and a named device with an unsupported format is
  // refused below without trying the default.
  if (!device || !config) {
    log::info(kManagerTarget, "[AUDIO_WAKE] '{}' not found or config failed — using default output device", name);
    device = host.default_output_device();
    config.reset();
    if (device) {
      if (auto read = device->default_output_config()) config = *read;
    }
    if (!device || !config) return std::unexpected(std::string("No output device available for wake"));
  }
  if (!playable(config->sample_format)) {
    return std::unexpected(std::format("Unsupported sample format for wake: {}", config->sample_format));
  }
  if (auto held = play_silence(*device, *config, hold, true); !held) return held;
  log::info(kManagerTarget, "[AUDIO_WAKE] Hot-swap wake completed");
  return {};
}

boost::asio::awaitable<WakeResult> wake_audio_connection(std::string name) {
  std::shared_ptr<host::Host> host = host::default_host();
  const auto hold = recording_hooks().wake_hold;
  // Two levels of result come back: the outer error means the job itself failed and gets the "Join
  // error" prefix, while a wake error arrives as the inner value and is passed on unchanged. The
  // job holds its own reference to the host, so the host lives as long as the job needs it.
  auto result = co_await runtime::spawn_blocking(
      [host, name = std::move(name), hold]() -> std::expected<WakeResult, std::string> {
        return wake_audio_connection_sync(*host, name, hold);
      });
  if (!result) co_return WakeResult(std::unexpect, "Join error: " + result.error());
  co_return std::move(*result);
}

boost::asio::awaitable<WakeResult> wake_audio_connection_for_swap(std::string name) {
  std::shared_ptr<host::Host> host = host::default_host();
  const auto hold = recording_hooks().swap_wake_hold;
  // Same two-level result as in wake_audio_connection, with the shorter swap hold.
  auto result = co_await runtime::spawn_blocking(
      [host, name = std::move(name), hold]() -> std::expected<WakeResult, std::string> {
        return wake_audio_connection_for_swap_sync(*host, name, hold);
      });
  if (!result) co_return WakeResult(std::unexpect, "Join error: " + result.error());
  co_return std::move(*result);
}

}  // namespace app_lib::audio::recording
