#include "audio/capture/commands.h"

#include <string>
#include <vector>

#include "audio/capture/system.h"
#include "runtime/blocking.h"

namespace app_lib::audio::capture {

using nlohmann::ordered_json;
using system::SystemAudioCapture;

boost::asio::awaitable<devices::CommandAnswer> list_system_audio_devices_command() {
  // Asking the sound server blocks: off the runtime's threads.
  auto names = co_await runtime::spawn_blocking([] { return SystemAudioCapture::list_system_devices(); });
  if (!names) co_return std::unexpected("Failed to list system audio devices: " + names.error());
  ordered_json out = ordered_json::array();
  for (const std::string& name : *names) out.push_back(name);
  co_return out;
}

boost::asio::awaitable<devices::CommandAnswer> start_system_audio_capture_command() {
  auto started = SystemAudioCapture::start_system_audio_capture();
  if (!started) co_return std::unexpected("Failed to start system audio capture: " + started.error());
  // Released before answering: the command only shows that capture can be set up.
  { auto released = std::move(*started); }
  co_return ordered_json("System audio capture started successfully");
}

}  // namespace app_lib::audio::capture
