#pragma once
// The simulated host: devices described in a small configuration, fed from
// generators, sample lists or WAV files, with scripted faults.
//
//   auto sim = SimHost::create({.devices = {{.name = "USB Mic", .signal = {.kind = SimSignal::Kind::sine}}},
//                               .default_input = "USB Mic"});
//   ScopedDefaultHost installed(sim);
//   sim->unplug("USB Mic");   // open streams pause, then get the device-gone error
//
// Every stream has a device thread that makes all its callbacks. Output
// streams are tallied (playbacks()): what was asked for, how many frames the
// callback filled and how many samples were not silent. Pacing:
// real time (one buffer per buffer duration of the steady clock), as fast
// as the callback consumes, or manual (buffers only on deliver()). The
// generated float signal is converted to the requested sample format
// (integers scaled by 2^(bits-1) and clamped, so 1.0 gives the largest
// value and -1.0 the smallest), its channels mapped to the requested count
// (averaged down to mono, otherwise repeated) and its rate to the requested
// rate (linear interpolation).
//
// Scripting calls wait until the streams concerned have acted (an unplug
// returns after their error callbacks ran); change events go out on the
// host's own thread, flush_events() waits for them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/host/host.h"

namespace app_lib::audio::host {

struct SimSignal {
  enum class Kind : unsigned char {
    silence,
    sine,
    square,
    samples,  // `samples`, interleaved at the device's channel count and rate
    wav,      // the file at `wav`, at its own rate and channel count
    never,    // streams start but no buffer ever arrives
  };
  // What a finite signal (samples, wav) does after its last sample.
  enum class End : unsigned char { stop, silence, loop };

  Kind kind = Kind::silence;
  double frequency = 440.0;
  float amplitude = 0.5f;
  std::vector<float> samples = {};
  std::filesystem::path wav = {};
  End at_end = End::stop;
};

enum class SimPacing : unsigned char { real_time, as_fast_as_consumed, manual };

struct SimDevice {
  std::string name = {};
  std::optional<std::string> name_error = {};  // name() fails with this text
  bool input = true;
  bool output = false;
  StreamConfig config{48000, 1, SampleFormat::F32};  // the default of each direction offered
  std::optional<std::string> input_config_error = {};
  std::optional<std::string> output_config_error = {};
  std::optional<Transport> transport = {};
  SimSignal signal = {};
  SimPacing pacing = SimPacing::real_time;
  std::uint32_t callback_frames = 0;  // 0: the request's buffer size
  std::optional<std::string> build_error = {};
  std::optional<std::string> play_error = {};
  std::optional<std::string> pause_error = {};
  bool running = false;  // for outputs: something plays into it
};

struct SimConfig {
  std::vector<SimDevice> devices = {};
  // Device names; none: no default device of that direction.
  std::optional<std::string> default_input = {};
  std::optional<std::string> default_output = {};
  std::vector<PlaybackClient> playback_clients = {};
  PermissionStatus microphone_permission = PermissionStatus::authorized;
  bool grant_on_request = true;
  // The permission cannot be read or asked for: this text says why.
  std::optional<std::string> microphone_permission_error = {};
};

// One output stream's record, kept after the stream is gone.
struct SimPlayback {
  std::string device = {};
  StreamConfig config = {};  // what the stream was built to play
  bool started = false;      // play() succeeded at least once
  std::uint64_t frames = 0;  // frames the data callback was asked to fill
  std::uint64_t nonzero_samples = 0;
};

// The JSON form of a configuration, every member optional:
// {"devices": [{"name": "Mic", "input": true, "output": false,
//   "sample_rate": 48000, "channels": 1, "format": "F32",
//   "transport": "usb" | "bluetooth" | "bluetooth_le" | "built_in" | other text,
//   "signal": {"kind": "sine", "frequency": 440, "amplitude": 0.5,
//              "samples": [...], "path": "a.wav", "at_end": "stop" | "silence" | "loop"},
//   "pacing": "real_time" | "as_fast_as_consumed" | "manual", "callback_frames": 480,
//   "running": false, "name_error": "...", "input_config_error": "...",
//   "output_config_error": "...", "build_error": "...", "play_error": "...", "pause_error": "..."}],
//  "default_input": "Mic", "default_output": "Speakers",
//  "microphone_permission": "authorized" | "denied" | "not_determined" | "restricted",
//  "microphone_permission_error": "...", "grant_on_request": true}
// Unknown members are refused; relative WAV paths are taken from `base`.
std::expected<SimConfig, std::string> parse_sim_config(std::string_view json, const std::filesystem::path& base = {});

class SimHost final : public Host {
 public:
  static std::shared_ptr<SimHost> create(SimConfig config = {});
  ~SimHost() override;

  std::expected<std::vector<DevicePtr>, std::string> devices() override;
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  std::expected<bool, std::string> output_running(const Device& output) override;
  std::expected<std::vector<PlaybackClient>, std::string> playback_clients() override;
  std::expected<Subscription, std::string> subscribe(std::function<void(HostEvent)> on_event) override;
  std::expected<PermissionStatus, std::string> microphone_permission() override;
  std::expected<bool, std::string> request_microphone_permission() override;

  // Appended at the end of the enumeration order.
  void add_device(SimDevice device);
  // Removes every device of that name; their open streams pause and then
  // receive the device-gone error. False when there was none.
  bool unplug(std::string_view name);
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  void set_output_running(std::string_view name, bool running);
  void set_playback_clients(std::vector<PlaybackClient> clients);
  void set_microphone_permission(PermissionStatus status, bool grant_on_request);
  // Some text: reading or asking for the permission fails with it; none: it works again.
  void set_microphone_permission_error(std::optional<std::string> error);
  // Every output stream built so far, in order.
  std::vector<SimPlayback> playbacks() const;
  // The next devices() calls, in order: an error text fails that call, none
  // lets it succeed; afterwards every call succeeds.
  void script_enumeration(std::vector<std::optional<std::string>> outcomes);
  // Each open stream of that device gets this error (without pausing).
  void inject_stream_error(std::string_view name, std::string text);
  // Each playing stream (input or output) of that device makes up to `buffers` more callbacks
  // now, on its own thread; answers the callbacks made in all.
  std::size_t deliver(std::string_view name, std::size_t buffers);
  std::size_t open_stream_count(std::string_view name) const;
  // Waits until every change event so far has reached the subscribers.
  void flush_events();

  struct State;

 private:
  explicit SimHost(SimConfig config);
  std::shared_ptr<State> state_;
};

}  // namespace app_lib::audio::host
