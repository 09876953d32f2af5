#pragma once
// Ending a session without losing captured speech: capture is stopped and
// the pipeline drained, every queued chunk is transcribed (no time limit),
// the application's own speech model is released, the held transcript is
// finalised, and the end is announced. The first caller owns the stop;
// others wait for it. Log target: "app_lib::audio::recording_commands".
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace app_lib::audio::recording {

inline constexpr std::string_view kStopStillFinishing =
    "A stop is still finishing. Wait for it to complete before retrying.";

// The stop flow. The save path is not used. The only error is kStopStillFinishing.
boost::asio::awaitable<std::expected<void, std::string>> stop_recording(shell::AppHandle app, std::string save_path);
// As above; `discard` wipes the held transcript once transcription has
// ended, so finalisation creates no record (a start that is rolled back).
boost::asio::awaitable<std::expected<void, std::string>> stop_recording_flow(shell::AppHandle app, bool discard);

// The command body: null when nothing records, or after the stop;
// "Failed to stop recording: {}" when the flow fails.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> stop_recording_command(
    shell::AppHandle app, std::string save_path);

}  // namespace app_lib::audio::recording
