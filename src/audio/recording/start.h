#pragma once
// Starting a session: the refusals, the model check, the protected speech
// worker, the choice of devices, the route wake, the memory-only session,
// the capture through the recording manager, and publishing the session.
// Log targets: "app_lib" for the entry, "app_lib::audio::recording_commands"
// for the two flows.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/devices/configuration.h"
#include "audio/recording/manager.h"
#include "shell/app.h"

namespace app_lib::audio::recording {

inline constexpr std::string_view kNoSourceSelected =
    "Choose a microphone or other people's audio before starting a session.";
inline constexpr std::string_view kRuntimeInitFailed = "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED";

using StartResult = std::expected<void, std::string>;

// The entry of the two device-start commands: settles the sources, picks a
// flow, shows the started notification after success.
boost::asio::awaitable<StartResult> start_recording_entry(shell::AppHandle app, std::optional<std::string> mic,
                                                          std::optional<std::string> system,
                                                          std::optional<std::string> meeting,
                                                          std::optional<bool> use_microphone,
                                                          std::optional<bool> capture_system_audio);
// The default start: devices and sources of the stored preferences.
boost::asio::awaitable<StartResult> start_recording_with_meeting_name(shell::AppHandle app,
                                                                      std::optional<std::string> meeting);
// The device start.
boost::asio::awaitable<StartResult> start_recording_with_devices_and_meeting(
    shell::AppHandle app, std::optional<std::string> mic, std::optional<std::string> system,
    std::optional<std::string> meeting, bool use_microphone, bool capture_system_audio);

void finalize_recording_start();
AudioDevicePtr resolve_mic_or_default(const shell::AppHandle& app, const std::optional<std::string>& name);
AudioDevicePtr resolve_system_or_default(const std::optional<std::string>& name);
boost::asio::awaitable<StartResult> prepare_audio_for_recording(AudioDevicePtr system_device, bool use_microphone);
std::string map_recording_start_error(const shell::AppHandle& app, const StartFailure& failure);
// "Meeting %Y-%m-%d_%H-%M-%S" in local time.
std::string default_meeting_name();

}  // namespace app_lib::audio::recording
