/*
 * Answers device and permission questions as JSON values or error texts. The questions put to the
 * host run as jobs on the blocking pool while the coroutine waits, and the result is converted
 * once it resumes. No state is kept between commands; each takes the default host afresh or leaves
 * that to the function it calls.
 */
#include "audio/devices/commands.h"

#include <memory>
#include <utility>

#include "audio/devices/discovery.h"
#include "audio/devices/permissions.h"
#include "audio/devices/playback_monitor.h"
#include "audio/host/host.h"
#include "runtime/blocking.h"

namespace app_lib::audio::devices {

using nlohmann::ordered_json;

boost::asio::awaitable<CommandAnswer> get_audio_devices_command() {
  auto listed = co_await list_audio_devices();
  if (!listed) co_return std::unexpected("Failed to list audio devices: " + listed.error());
  // Starts as an explicit array so that an empty listing is answered as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const AudioDevice& device : *listed) out.push_back(to_json(device));
  co_return out;
}

boost::asio::awaitable<CommandAnswer> get_active_audio_output_command() {
  std::shared_ptr<host::Host> host = host::default_host();
  // The job captures the shared pointer by value, so it holds the host alive itself for as long as
  // it runs.
  auto info = co_await runtime::spawn_blocking([host] { return playback_monitor::get_active_audio_output(*host); });
  if (!info) co_return std::unexpected("Failed to get audio output info: " + info.error());
  co_return playback_monitor::to_json(*info);
}

boost::asio::awaitable<CommandAnswer> has_microphone_device_command() {
  std::shared_ptr<host::Host> host = host::default_host();
  auto present = co_await runtime::spawn_blocking([host] { return permissions::has_microphone_device(*host); });
  // The error text is passed on without a prefix, here and in the two microphone permission
  // commands.
  if (!present) co_return std::unexpected(present.error());
  co_return ordered_json(*present);
}

// Both ask the audio server, so they wait on the blocking pool.
boost::asio::awaitable<CommandAnswer> check_microphone_permission_command() {
  std::shared_ptr<host::Host> host = host::default_host();
  auto status = co_await runtime::spawn_blocking([host] { return permissions::check_microphone_permission(*host); });
  if (!status) co_return std::unexpected(status.error());
  co_return ordered_json(*status);
}

boost::asio::awaitable<CommandAnswer> request_microphone_permission_command() {
  std::shared_ptr<host::Host> host = host::default_host();
  auto answer = co_await runtime::spawn_blocking([host] { return permissions::request_microphone_permission(*host); });
  if (!answer) co_return std::unexpected(answer.error());
  co_return ordered_json(*answer);
}

boost::asio::awaitable<CommandAnswer> check_screen_recording_permission_command() {
  // Asked directly on the calling coroutine: it takes no host, uses no pool and has no error
  // branch.
  co_return ordered_json(permissions::check_screen_recording_permission());
}

}  // namespace app_lib::audio::devices
