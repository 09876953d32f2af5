#pragma once
// Microphone recovery and switching during a session: the device event
// processor, the automatic fallback to the default input when the session's
// microphone disappears, and the user's switch. Both end in one hot swap
// that replaces only the microphone stream.
// Log target: "app_lib::audio::recording_commands".
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/monitors/device_monitor.h"
#include "audio/recording_state.h"
#include "runtime/channel.h"
#include "shell/app.h"

namespace app_lib::audio::recording {

using SessionState = std::shared_ptr<recording_state::RecordingState>;

// Starts the processor as a detached task; it ends when its channel closes.
void spawn_device_event_processor(shell::AppHandle app, runtime::Receiver<device_monitor::DeviceEvent> events,
                                  SessionState state);
boost::asio::awaitable<void> run_device_event_processor(shell::AppHandle app,
                                                        runtime::Receiver<device_monitor::DeviceEvent> events,
                                                        SessionState state);
boost::asio::awaitable<void> trigger_mic_fallback_to_default(shell::AppHandle app, std::string device_name,
                                                             SessionState state);
boost::asio::awaitable<std::expected<void, std::string>> perform_mic_hot_swap_task(shell::AppHandle app,
                                                                                   std::string device_name,
                                                                                   SessionState state);
boost::asio::awaitable<std::expected<void, std::string>> do_mic_swap(std::string device_name, SessionState state);
// The command body; `device_name` none means the default input.
boost::asio::awaitable<std::expected<void, std::string>> switch_recording_microphone(
    shell::AppHandle app, std::optional<std::string> device_name);

}  // namespace app_lib::audio::recording
