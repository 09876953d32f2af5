#pragma once
// The PulseAudio back end (also served by PipeWire's PulseAudio server).
//
// Sources other than monitors are input devices, sinks are output devices;
// an input stream on a sink records the sink's monitor. Names are the
// descriptions people see. The host's queries and change notices share one
// connection, made on first use and remade after the server went away;
// every stream has a connection and a device thread of its own, so one
// stream's callback never delays another's. A stream stays on the device it
// was opened on: when that device goes, the stream fails with the device-gone
// error instead of following the server's choice of another device.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/host/host.h"

namespace app_lib::audio::host {

struct PulseOptions {
  // None: libpulse's own choice (PULSE_SERVER, then the user's socket).
  std::optional<std::string> server;
  std::string application_name = "Fennelstow";
  // Longest wait for the server to answer one request.
  std::chrono::milliseconds request_timeout{5000};
};

std::shared_ptr<Host> make_pulse_host(PulseOptions options = {});

}  // namespace app_lib::audio::host
