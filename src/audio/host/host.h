#pragma once
// The audio device layer: what the rest of the program knows of the
// machine's sound devices.
//
// A Host enumerates Devices (each with a readable name, the directions it
// offers and a default configuration per direction), names the default
// input and output, builds input and output streams, reports whether
// something plays into an output, lists the applications playing audio and
// announces changes. An input stream built on an output device records what
// that output plays (its monitor), which is how the system's audio is
// captured.
//
// Input streams deliver interleaved samples in the requested format on a
// device thread of their own; output streams ask their data callback there
// to fill each buffer the device wants. The error callback runs on that
// thread too. When a device disappears the stream is paused first and then
// its error callback receives kDeviceGoneText. Destroying a stream waits
// until no callback of it runs any more, so never destroy one from inside
// its own callbacks.
//
// Back ends: PulseAudio (pulse_host.h) and a simulated host for tests
// (sim_host.h). default_host() is the process-wide choice, PulseAudio unless
// a test installed another.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <format>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::audio::host {

// The stream error a device's disappearance produces, word for word.
inline constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";
// A direction the device does not offer.
inline constexpr std::string_view kStreamTypeNotSupportedText =
    "The requested stream type is not supported by the device.";
// A rate, channel count or sample format the back end cannot deliver.
inline constexpr std::string_view kConfigNotSupportedText =
    "The requested stream configuration is not supported by the device.";

enum class SampleFormat : unsigned char { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64": the names error texts and logs print.
std::string_view sample_format_name(SampleFormat format) noexcept;
std::size_t sample_format_bytes(SampleFormat format) noexcept;

// A device's default configuration for one direction.
struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// What an input stream is asked to deliver.
struct StreamRequest {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
  // Frames per callback; none takes the layer's default (kDefaultBufferFrames).
  std::optional<std::uint32_t> buffer_frames;
};

inline constexpr std::uint32_t kDefaultBufferFrames = 512;

// One callback's samples: `frames` frames of `channels` interleaved samples.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 0;
  std::size_t frames = 0;
  const void* data = nullptr;  // suitably aligned for the sample type

  std::size_t sample_count() const noexcept { return frames * channels; }
  // The samples as T; T must match `format` (int16_t for I16, float for F32 ...).
  template <class T>
  std::span<const T> samples() const noexcept {
    return {static_cast<const T*>(data), sample_count()};
  }
};

// One buffer an output stream wants filled: `frames` frames of `channels`
// interleaved samples, all of which the data callback must write.
struct OutputBuffer {
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 0;
  std::size_t frames = 0;
  void* data = nullptr;  // suitably aligned for the sample type

  std::size_t sample_count() const noexcept { return frames * channels; }
  std::size_t byte_count() const noexcept { return sample_count() * sample_format_bytes(format); }
  template <class T>
  std::span<T> samples() const noexcept {
    return {static_cast<T*>(data), sample_count()};
  }
};

struct StreamError {
  enum class Kind : unsigned char { device_gone, backend };
  Kind kind = Kind::backend;
  std::string text;  // the display text
};

using DataCallback = std::function<void(const InputBuffer&)>;
using OutputCallback = std::function<void(const OutputBuffer&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // A built stream is paused until play().
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
};

// Plays what its data callback writes; paused (silent) until play().
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> pause() = 0;
};

// How a device is attached, as far as the back end can tell.
struct Transport {
  enum class Kind : unsigned char { built_in, usb, bluetooth, bluetooth_le, other };
  Kind kind = Kind::other;
  // The back end's own word for it ("pci", "usb", "virtual", ...), for logs.
  std::string label;
  bool operator==(const Transport&) const = default;
};

class Device {
 public:
  virtual ~Device() = default;
  // The name people see; an error when the device cannot be asked.
  virtual std::expected<std::string, std::string> name() const = 0;
  // The back end's stable identifier (for logs and matching, never shown).
  virtual std::string id() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
  // None when the back end cannot tell.
  virtual std::optional<Transport> transport() const = 0;
  // On an output device the stream records what the output plays.
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamRequest& request, DataCallback on_data, ErrorCallback on_error) const = 0;
  // Plays on an output device in the requested format.
  virtual std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(
      const StreamRequest& request, OutputCallback on_data, ErrorCallback on_error) const = 0;
};

using DevicePtr = std::shared_ptr<const Device>;

// An application playing audio into an output.
struct PlaybackClient {
  std::optional<std::string> application_name;
  std::optional<std::int64_t> process_id;
  std::string output_device_id;  // Device::id() of the output it plays into
  bool corked = false;           // paused by the application
  bool operator==(const PlaybackClient&) const = default;
};

enum class HostEvent : unsigned char {
  devices_changed,           // a device appeared or disappeared
  default_input_changed,
  default_output_changed,
  device_state_changed,      // a device started or stopped running, or changed otherwise
  playback_clients_changed,  // an application started, paused or stopped playing
};
std::string_view host_event_name(HostEvent event) noexcept;

// Keeps a change subscription alive; destroying it unsubscribes and waits
// for a callback in progress to finish.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }
  bool active() const noexcept { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

enum class PermissionStatus : unsigned char { authorized, denied, not_determined, restricted };

class Host {
 public:
  virtual ~Host() = default;
  // Every device, inputs and outputs alike, in the back end's order.
  virtual std::expected<std::vector<DevicePtr>, std::string> devices() = 0;
  // Null when there is none (or the back end cannot be reached).
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  // Whether anything is playing into this output right now.
  virtual std::expected<bool, std::string> output_running(const Device& output) = 0;
  virtual std::expected<std::vector<PlaybackClient>, std::string> playback_clients() = 0;
  // Callbacks run on a thread of the host's own and may call back into it.
  // The subscription fails when the back end cannot be reached.
  virtual std::expected<Subscription, std::string> subscribe(std::function<void(HostEvent)> on_event) = 0;
  // Linux asks nobody before an application records, so the answer is
  // "authorized" wherever recording can work at all; an error text when the
  // service that would record (the audio server) cannot be reached. The
  // simulated host can be told otherwise.
  virtual std::expected<PermissionStatus, std::string> microphone_permission() { return PermissionStatus::authorized; }
  // Whether access is granted once asked; an error text when nobody can be asked.
  virtual std::expected<bool, std::string> request_microphone_permission() { return true; }
};

// The process-wide host: the one installed by set_default_host, else a
// PulseAudio host made on first use.
std::shared_ptr<Host> default_host();
// Installs `host` (null restores the PulseAudio default on next use);
// answers the host it replaces.
std::shared_ptr<Host> set_default_host(std::shared_ptr<Host> host);

// Installs a host for one scope (tests) and puts the previous one back.
class ScopedDefaultHost {
 public:
  explicit ScopedDefaultHost(std::shared_ptr<Host> host) : previous_(set_default_host(std::move(host))) {}
  ~ScopedDefaultHost() { set_default_host(std::move(previous_)); }
  ScopedDefaultHost(const ScopedDefaultHost&) = delete;
  ScopedDefaultHost& operator=(const ScopedDefaultHost&) = delete;

 private:
  std::shared_ptr<Host> previous_;
};

}  // namespace app_lib::audio::host

template <>
struct std::formatter<app_lib::audio::host::SampleFormat> : std::formatter<std::string_view> {
  auto format(app_lib::audio::host::SampleFormat value, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(app_lib::audio::host::sample_format_name(value), ctx);
  }
};
