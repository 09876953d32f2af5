#pragma once
// The PulseAudio back end (also served by PipeWire's PulseAudio server).
//
// Sources other than monitors are input devices, sinks are output devices;
// an input stream on a sink records the sink's monitor. Names are the
// descriptions people see. The host's queries and change notices share one
// connection, made on first use and remade after the server went away;
// every stream has a connection and a device thread of its own, so one
// stream's callback never delays another's. An input stream's server
// callback only copies frames into a bounded ring; a processing thread of
// the stream's own runs the data and error callbacks, so slow processing
// never holds the server's lock that play, pause and closing need. When
// processing falls behind by more than the ring holds, the oldest audio is
// dropped and counted in a warning. A stream stays on the device it
// was opened on: when that device goes, the stream fails with the device-gone
// error instead of following the server's choice of another device.
#include <chrono>
#include <functional>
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
  // How far an input stream's processing may fall behind the server before
  // the oldest audio is dropped.
  std::chrono::milliseconds input_backlog{2000};
  // Runs on an input stream's processing thread before each buffer reaches
  // the data callback (tests slow processing down with it).
  std::function<void()> before_each_buffer{};
};

std::shared_ptr<Host> make_pulse_host(PulseOptions options = {});

}  // namespace app_lib::audio::host
