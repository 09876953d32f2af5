#pragma once
// The capture streams of a recording: one per device (the microphone, the
// system audio), opened by name, each feeding its AudioCapture.
//
// AudioStream::create picks the way by the device type and the capture
// back-end setting: system audio under `CoreAudio` goes through the
// output-monitor tap, whose samples a drain task on the runtime pulls in
// batches of 1024; everything else, the microphone always, is an input
// stream of the audio host on the device's default configuration, whose
// buffers are converted to floats on the device thread. The manager holds a
// session's two streams and stops them. Log target: "app_lib::audio::stream".
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/capture/audio_capture.h"
#include "audio/capture/core_audio.h"
#include "audio/host/host.h"
#include "audio/recording_state.h"
#include "runtime/runtime.h"

namespace app_lib::audio::stream {

inline constexpr std::string_view kLogTarget = "app_lib::audio::stream";
// Samples the drain task hands on at a time.
inline constexpr std::size_t kDrainBatch = 1024;

using capture::AudioCapture;
using recording_state::AudioDevicePtr;
using recording_state::DeviceType;
using recording_state::RecordingState;

// The tap's drain task: pulls the stream's samples and passes them to the
// device's processing in batches of 1024, the remainder when the stream
// ends; then releases the stream (which stops the capture).
boost::asio::awaitable<void> drain_core_audio_stream(capture::core_audio::CoreAudioStream stream, AudioCapture capture,
                                                     std::string device);

class AudioStream {
 public:
  // Device stream: started before this answers. Tap: its drain task runs on
  // the current runtime (required for that path). Errors: the device
  // lookup's, "Unsupported sample format: {format}", the host's build and
  // start errors, "Failed to create Core Audio capture: {error}",
  // "Failed to create Core Audio stream: {error}".
  static std::expected<AudioStream, std::string> create(AudioDevicePtr device, std::shared_ptr<RecordingState> state,
                                                        DeviceType device_type);

  // An input stream (not started) that converts each buffer to floats and
  // hands it to `capture`; its errors go to the capture's classification.
  static std::expected<std::shared_ptr<host::InputStream>, std::string> build_stream(const host::Device& device,
                                                                                     const host::StreamConfig& config,
                                                                                     AudioCapture capture);

  AudioStream(AudioStream&&) noexcept = default;
  AudioStream& operator=(AudioStream&&) noexcept = default;
  // Released without stop(): a device stream stops with its last holder, a
  // tap's drain task is let go and keeps running.
  ~AudioStream() = default;

  // Never fails. A tap's task is aborted (then this thread sleeps 50 ms); a
  // device stream is paused and released.
  void stop() &&;

  const AudioDevicePtr& device() const noexcept { return device_; }
  bool is_tap() const noexcept { return std::holds_alternative<TapTask>(backend_); }
  // The stream's processing (shared with its handlers or drain task).
  const std::optional<AudioCapture>& capture() const noexcept { return capture_; }

 private:
  struct DeviceStream {
    std::shared_ptr<host::InputStream> stream;
  };
  struct TapTask {
    std::optional<runtime::TaskHandle> handle;
  };

  AudioStream(std::variant<DeviceStream, TapTask> backend, AudioDevicePtr device, AudioCapture capture)
      : backend_(std::move(backend)), device_(std::move(device)), capture_(std::move(capture)) {}

  static std::expected<AudioStream, std::string> create_device_stream(AudioDevicePtr device,
                                                                      std::shared_ptr<RecordingState> state,
                                                                      DeviceType device_type);
  static std::expected<AudioStream, std::string> create_core_audio_stream(AudioDevicePtr device,
                                                                          std::shared_ptr<RecordingState> state,
                                                                          DeviceType device_type);

  std::variant<DeviceStream, TapTask> backend_;
  AudioDevicePtr device_;
  std::optional<AudioCapture> capture_;
};

class AudioStreamManager {
 public:
  explicit AudioStreamManager(std::shared_ptr<RecordingState> state) : state_(std::move(state)) {}
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;
  // Stops the streams still held.
  ~AudioStreamManager();

  // Microphone first, then system audio; empty slots are skipped.
  std::expected<void, std::string> stop_streams();
  // Replaces the slot's stream; one still there is released without stop().
  void set_mic_stream(AudioStream stream);
  void set_system_stream(AudioStream stream);
  // Empties the microphone slot without stopping the stream, so a swap can
  // stop it outside its owner's lock.
  std::optional<AudioStream> take_mic_stream();

  bool has_mic_stream() const noexcept { return mic_.has_value(); }
  bool has_system_stream() const noexcept { return system_.has_value(); }

 private:
  std::optional<AudioStream> mic_;
  std::optional<AudioStream> system_;
  std::shared_ptr<RecordingState> state_;
};

}  // namespace app_lib::audio::stream
