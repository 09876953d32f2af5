/*
 * Opens a device for recording and moves its sound into an AudioCapture by one of two ways. On the
 * first, the host calls a handler on its device thread, which converts the buffer and processes it
 * there. On the second, a task on the runtime owns the output tap, polls it for samples and
 * processes them in batches. Both ways end in an AudioStream that holds whatever keeps its source
 * running, and stop() takes that apart according to which way was used. AudioStreamManager keeps
 * one such stream for each of its two slots.
 */
#include "audio/capture/stream.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "audio/backend_config.h"
#include "audio/devices/configuration.h"
#include "common/log.h"

namespace app_lib::audio::stream {

namespace log = common::log;
namespace backend_config = capture::backend_config;
using backend_config::AudioCaptureBackend;
using capture::core_audio::CoreAudioCapture;
using capture::core_audio::CoreAudioStream;
using capture::core_audio::PollState;

namespace {

// Divides every element by `scale` and keeps the order and the interleaving of the channels. T
// must be the format the stream was opened with, since the buffer's bytes are viewed as T.
template <class T>
void convert_and_process(const AudioCapture& capture, const host::InputBuffer& buffer, float scale) {
  const std::span<const T> in = buffer.samples<T>();
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]) / scale;
  capture.process_audio_data(out);
}

}  // namespace

// Takes everything by value because the task outlives the call that spawned it. The stream lives
// in the coroutine's frame, so the frame's end, by return or by destruction, also closes the
// recording.
boost::asio::awaitable<void> drain_core_audio_stream(CoreAudioStream stream, AudioCapture capture, std::string device) {
  log::info(kLogTarget, "✅ Stream: Core Audio processing task started for {}", device);
  std::vector<float> batch;
  batch.reserve(kDrainBatch);
  for (;;) {
    const auto polled = stream.poll();
    // While samples are there the loop goes on without suspending. With 2500 samples waiting it
    // processes two batches of 1024 and keeps 452 in `batch` until more arrive or the stream ends.
    if (polled.state == PollState::sample) {
      batch.push_back(polled.sample);
      if (batch.size() == kDrainBatch) {
        capture.process_audio_data(batch);
        // Clearing keeps the reserved capacity, so the next batch needs no new allocation.
        batch.clear();
      }
      continue;
    }
    if (polled.state == PollState::ended) break;
    // Only a pending poll gets here. A partly filled batch is held over the wait, not handed on
    // early.
    co_await stream.woken();
  }
  // Reached when the stream has ended, so the last samples are not lost for being fewer than a
  // full batch.
  if (!batch.empty()) capture.process_audio_data(batch);
  log::info(kLogTarget, "⚠️ Stream: Core Audio processing task ended for {}", device);
}

std::expected<AudioStream, std::string> AudioStream::create(AudioDevicePtr device, std::shared_ptr<RecordingState> state,
                                                            DeviceType device_type) {
  const AudioCaptureBackend backend = backend_config::BACKEND_CONFIG().get();
  log::info(kLogTarget, "🎵 Stream: Creating audio stream for device: {} with backend: {}, device_type: {}",
            device->name, backend, device_type);
  const bool is_system = device_type == DeviceType::System;
  const bool is_core_audio = backend == AudioCaptureBackend::CoreAudio;
  // Both conditions are needed: a microphone under the CoreAudio setting, and system audio under
  // another setting, are opened as device streams.
  const bool use_core_audio = is_system && is_core_audio;
  log::info(kLogTarget, "🎵 Stream: use_core_audio = {}, device_type == System: {}, backend == CoreAudio: {}",
            use_core_audio, is_system, is_core_audio);
  if (use_core_audio) {
    log::info(kLogTarget, "🔊 Stream: Using the Core Audio back end (output monitor) for system audio");
    return create_core_audio_stream(std::move(device), std::move(state), device_type);
  }
  log::info(kLogTarget, "🎤 Stream: Using {} back end for device: {}",
            backend == AudioCaptureBackend::ScreenCaptureKit ? "ScreenCaptureKit" : "the audio host (default)",
            device->name);
  // ScreenCaptureKit differs from the default only in the log text above; both take this way.
  return create_device_stream(std::move(device), std::move(state), device_type);
}

// Each step's error is passed on unchanged. The AudioCapture must come before the stream, because
// the handlers built next carry copies of it.
std::expected<AudioStream, std::string> AudioStream::create_device_stream(AudioDevicePtr device,
                                                                          std::shared_ptr<RecordingState> state,
                                                                          DeviceType device_type) {
  log::info(kLogTarget, "🎤 Stream: Creating device stream for: {}", device->name);
  auto found = devices::get_device_and_config(*device);
  if (!found) return std::unexpected(std::move(found.error()));
  const host::StreamConfig config = found->config;
  log::info(kLogTarget, "Audio config - Sample rate: {}, Channels: {}, Format: {}", config.sample_rate,
            config.channels, config.sample_format);
  AudioCapture capture = AudioCapture::create(device, std::move(state), config.sample_rate, config.channels, device_type);
  auto built = build_stream(*found->device, config, capture);
  if (!built) return std::unexpected(std::move(built.error()));
  std::shared_ptr<host::InputStream> input = std::move(*built);
  // On failure the local reference to the stream is dropped with the return, so no AudioStream is
  // made for a device that did not start.
  if (auto played = input->play(); !played) return std::unexpected(std::move(played.error()));
  log::info(kLogTarget, "✅ Stream: Device stream started for: {}", device->name);
  return AudioStream(DeviceStream{std::move(input)}, std::move(device), std::move(capture));
}

// Chooses the handler by sample format first and opens the device afterwards, so an unsupported
// format is refused without touching it.
std::expected<std::shared_ptr<host::InputStream>, std::string> AudioStream::build_stream(const host::Device& device,
                                                                                         const host::StreamConfig& config,
                                                                                         AudioCapture capture) {
  host::DataCallback on_data;
  switch (config.sample_format) {
    case host::SampleFormat::F32:
      // Floats are passed on as they are, without the copy that the integer formats need.
      on_data = [capture](const host::InputBuffer& buffer) { capture.process_audio_data(buffer.samples<float>()); };
      break;
    case host::SampleFormat::I16:
      on_data = [capture](const host::InputBuffer& buffer) {
        // Dividing by the largest positive value maps 32767 to exactly 1.0 and 16384 to about 0.5;
        // the lowest value, -32768, comes out just beyond -1.0.
        convert_and_process<std::int16_t>(capture, buffer, 32767.0f);
      };
      break;
    case host::SampleFormat::I32:
      on_data = [capture](const host::InputBuffer& buffer) {
        // The divisor is 2 to the power of 31. The largest value, 2147483647, rounds up to that as
        // a float and gives 1.0, and the lowest gives -1.0.
        convert_and_process<std::int32_t>(capture, buffer, 2147483648.0f);
      };
      break;
    case host::SampleFormat::I8:
      // Here 127 becomes 1.0 and -128 about -1.008, so a result can lie slightly outside the range
      // from -1 to 1.
      on_data = [capture](const host::InputBuffer& buffer) { convert_and_process<std::int8_t>(capture, buffer, 127.0f); };
      break;
    default:
      return std::unexpected(std::format("Unsupported sample format: {}", config.sample_format));
  }
  host::ErrorCallback on_error = [capture](const host::StreamError& error) { capture.handle_stream_error(error.text); };
  // The request repeats the format used in the switch; the handler relies on it when it views the
  // buffer's bytes.
  auto built = device.build_input_stream(
      host::StreamRequest{config.sample_rate, config.channels, config.sample_format, std::nullopt}, std::move(on_data),
      std::move(on_error));
  if (!built) return std::unexpected(std::move(built.error()));
  return std::shared_ptr<host::InputStream>(std::move(*built));
}

// `device` supplies the name and the identity under which the sound is processed. What is recorded
// is the default output, which CoreAudioCapture::create() looks up itself.
std::expected<AudioStream, std::string> AudioStream::create_core_audio_stream(AudioDevicePtr device,
                                                                              std::shared_ptr<RecordingState> state,
                                                                              DeviceType device_type) {
  log::info(kLogTarget, "🔊 Stream: Creating Core Audio stream for device: {}", device->name);
  const std::optional<runtime::RuntimeHandle> runtime = runtime::RuntimeHandle::current();
  if (!runtime) {
    // The drain task needs a runtime; nothing has been opened yet.
    return std::unexpected(std::string("Failed to create Core Audio stream: no asynchronous runtime on this thread"));
  }
  log::info(kLogTarget, "🔊 Stream: Calling CoreAudioCapture::new()...");
  auto prepared = CoreAudioCapture::create();
  if (!prepared) {
    log::error(kLogTarget, "❌ Stream: CoreAudioCapture::new() failed: {}", prepared.error());
    return std::unexpected("Failed to create Core Audio capture: " + prepared.error());
  }
  log::info(kLogTarget, "✅ Stream: CoreAudioCapture created, calling stream()...");
  auto tap = CoreAudioCapture::stream(std::move(*prepared));
  if (!tap) {
    log::error(kLogTarget, "❌ Stream: capture_impl.stream() failed: {}", tap.error());
    return std::unexpected("Failed to create Core Audio stream: " + tap.error());
  }
  // Read now, because the tap is moved into the drain task below.
  const std::uint32_t rate = tap->current_sample_rate();
  log::info(kLogTarget, "✅ Stream: Core Audio stream created with sample rate: {} Hz", rate);
  // One channel, whatever the output has, as the tap delivers single-channel samples.
  AudioCapture capture = AudioCapture::create(device, std::move(state), rate, 1, device_type);
  std::string name = device->name;
  log::info(kLogTarget, "🔊 Stream: Spawning the Core Audio drain task for {}", name);
  // The task gets its own copy of the capture and of the name, while the AudioStream keeps the
  // other capture and the device. From here the task alone owns the tap, so stop() reaches the
  // recording through the task's handle.
  runtime::TaskHandle handle = runtime->spawn(drain_core_audio_stream(std::move(*tap), capture, std::move(name)));
  log::info(kLogTarget, "✅ Stream: Core Audio stream fully initialized for device: {}", device->name);
  return AudioStream(TapTask{std::move(handle)}, std::move(device), std::move(capture));
}

// Callable only on an rvalue, as the stream is spent afterwards. Its handle or input stream is
// cleared on the way, so calling it again would skip the teardown.
void AudioStream::stop() && {
  log::info(kLogTarget, "Stopping audio stream for device: {}", device_ ? device_->name : std::string());
  if (auto* tap = std::get_if<TapTask>(&backend_)) {
    if (tap->handle) {
      log::info(kLogTarget, "Aborting Core Audio task...");
      tap->handle->abort();
      // Blocks the calling thread for a fixed time, which gives the runtime a chance to destroy
      // the aborted task and the tap inside it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log::info(kLogTarget, "Core Audio task aborted");
      tap->handle.reset();
    }
  } else if (auto* stream = std::get_if<DeviceStream>(&backend_)) {
    if (stream->stream) {
      // A failed pause is only logged; the stream is released all the same.
      if (auto paused = stream->stream->pause(); !paused) {
        log::warn(kLogTarget, "Failed to pause stream before drop: {}", paused.error());
      }
      log::info(kLogTarget, "Stream paused, now dropping to release callbacks");
      stream->stream.reset();
    }
  }
  device_.reset();
  log::info(kLogTarget, "Audio stream stopped and device reference dropped");
}

AudioStreamManager::~AudioStreamManager() {
  if (auto stopped = stop_streams(); !stopped) {
    log::error(kLogTarget, "Error stopping streams during drop: {}", stopped.error());
  }
}

// Each slot is emptied before its stream is stopped, so a second call, such as the destructor's
// after an explicit stop, finds nothing to do. A tap in a slot makes the caller wait at least 50
// ms.
std::expected<void, std::string> AudioStreamManager::stop_streams() {
  log::info(kLogTarget, "Stopping all audio streams");
  if (auto mic = std::exchange(mic_, std::nullopt)) std::move(*mic).stop();
  if (auto system = std::exchange(system_, std::nullopt)) std::move(*system).stop();
  log::info(kLogTarget, "All audio streams stopped successfully");
  return {};
}

void AudioStreamManager::set_mic_stream(AudioStream stream) { mic_ = std::move(stream); }
void AudioStreamManager::set_system_stream(AudioStream stream) { system_ = std::move(stream); }
// The exchange is needed to empty the slot: an optional that is merely moved from still counts as
// filled, and has_mic_stream() would go on answering true.
std::optional<AudioStream> AudioStreamManager::take_mic_stream() { return std::exchange(mic_, std::nullopt); }

}  // namespace app_lib::audio::stream
