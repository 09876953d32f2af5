#pragma once
// Input and output streams on PulseAudio sources and sinks, each on a
// connection of its own.
// Internal to the PulseAudio back end.
#include <expected>
#include <memory>
#include <string>

#include "audio/host/host.h"
#include "audio/host/pulse_host.h"

namespace app_lib::audio::host::pulse {

// Records from the source named `source` (a PulseAudio source name, a
// sink's monitor included). The stream starts paused.
std::expected<std::unique_ptr<InputStream>, std::string> open_record_stream(const PulseOptions& options,
                                                                            const std::string& source,
                                                                            const StreamRequest& request,
                                                                            DataCallback on_data,
                                                                            ErrorCallback on_error);

// Plays into the sink named `sink`. The stream starts paused (corked).
std::expected<std::unique_ptr<OutputStream>, std::string> open_playback_stream(const PulseOptions& options,
                                                                              const std::string& sink,
                                                                              const StreamRequest& request,
                                                                              OutputCallback on_data,
                                                                              ErrorCallback on_error);

}  // namespace app_lib::audio::host::pulse
