/*
 * Brings capture up and down in a fixed order around one shared state. A start marks the state as
 * recording, starts the speech pipeline, waits briefly, then opens the microphone and system
 * streams and lastly the device monitor. The stop ends the monitor first, then the state and
 * streams, and flushes the pipeline once its sources are gone. Speech segments leave through the
 * receiver that the start returns, device events through one that can be taken once.
 */
#include "audio/recording/manager.h"

#include <utility>

#include "audio/devices/device_detection.h"
#include "audio/recording/sleep.h"
#include "common/log.h"

namespace app_lib::audio::recording {

namespace log = common::log;
using device_detection::InputDeviceKind;

// Members are initialised in declaration order, not in the order written here: options_ comes
// first because the pipeline reads it, and state_ precedes streams_, which shares it. The
// monitor's receiver is taken at once and kept until someone asks for it.
RecordingManager::RecordingManager(ManagerOptions options)
    : options_(std::move(options)),
      state_(RecordingState::create()),
      pipeline_manager_(options_.pipeline),
      streams_(state_) {
  device_monitor_.emplace(options_.monitor);
  device_event_receiver_ = device_monitor_->take_receiver();
}

// The stream manager's release then stops what is still held, a tap's drain
// task included.
RecordingManager::~RecordingManager() { state_->cleanup(); }

// Changes the shared state and nothing else: the streams stay open and the pipeline keeps running,
// so resuming needs no device to be reopened.
std::expected<void, std::string> RecordingManager::pause_recording() {
  log::info(kManagerTarget, "Pausing recording");
  return state_->pause_recording();
}

std::expected<void, std::string> RecordingManager::resume_recording() {
  log::info(kManagerTarget, "Resuming recording");
  return state_->resume_recording();
}

std::optional<stream::AudioStream> RecordingManager::take_mic_stream() { return streams_.take_mic_stream(); }

// The device must not be null, since its name is read for the monitor. That read has to come
// before the last line, which moves the pointer into the state.
void RecordingManager::set_mic_stream_after_swap(stream::AudioStream stream, AudioDevicePtr device,
                                                 std::optional<std::string> output_device_name) {
  streams_.set_mic_stream(std::move(stream));
  if (device_monitor_) device_monitor_->notify_mic_swapped(device->name, std::move(output_device_name));
  state_->set_microphone_device(std::move(device));
}

std::optional<runtime::Receiver<device_monitor::DeviceEvent>> RecordingManager::take_device_event_receiver() {
  // The exchange leaves nullopt behind, so a second call gets nothing. A plain move would leave
  // the optional engaged around a moved-from receiver.
  return std::exchange(device_event_receiver_, std::nullopt);
}

// The failure kind tells the caller what broke: SpeechRuntime for the pipeline, Capture for the
// rest. A requested microphone is mandatory, while system audio is optional. With both requested
// and system audio failing, the session starts with one stream; with a null microphone and system
// audio failing, it ends in an error.
boost::asio::awaitable<std::expected<runtime::Receiver<AudioChunk>, StartFailure>> RecordingManager::start_recording(
    AudioDevicePtr microphone, AudioDevicePtr system) {
  using Result = std::expected<runtime::Receiver<AudioChunk>, StartFailure>;
  log::info(kManagerTarget, "Starting recording manager (confidential mode: in-memory only)");
  if (started_) co_return Result(std::unexpect, StartFailure{StartFailure::Kind::Capture, "Recording manager already started"});
  // Set before anything can fail and not reset, so a manager whose start failed can't be started
  // again; a new attempt needs a new manager.
  started_ = true;
  auto [segments_tx, segments_rx] = runtime::channel<AudioChunk>();
  state_->start_recording();

  // A null device becomes a placeholder name with kind Unknown, so the pipeline gets a name and a
  // kind for both sources even when one is absent.
  auto describe = [](const AudioDevicePtr& device, std::string_view none) {
    if (!device) return std::pair<std::string, InputDeviceKind>(std::string(none), InputDeviceKind::Unknown);
    return std::pair<std::string, InputDeviceKind>(device->name,
                                                   InputDeviceKind::detect(device->name, 512, kCaptureSampleRate));
  };
  auto [mic_name, mic_kind] = describe(microphone, "No Microphone");
  auto [sys_name, sys_kind] = describe(system, "No System Audio");

  // The pipeline takes over the sending end, while the receiving end stays here until the
  // successful return. If this fails no stream exists yet, so resetting the state is enough.
  if (auto started = pipeline_manager_.start(state_, std::move(segments_tx), kCaptureSampleRate, mic_name, mic_kind,
                                             sys_name, sys_kind);
      !started) {
    state_->stop_recording();
    co_return Result(std::unexpect, StartFailure{StartFailure::Kind::SpeechRuntime, started.error()});
  }
  log::info(kSaverTarget, "Confidential session started: audio and transcript are held in memory only");
  co_await sleep_for(options_.settle);

  if (microphone) {
    auto created = stream::AudioStream::create(microphone, state_, recording_state::DeviceType::Microphone);
    if (!created) {
      log::error(kManagerTarget, "❌ Failed to create microphone stream: {}", created.error());
      co_return Result(std::unexpect, StartFailure{StartFailure::Kind::Capture, created.error()});
    }
    streams_.set_mic_stream(std::move(*created));
    // Recorded after the stream was created, so the state doesn't name a microphone that failed to
    // open. The microphone switch later reads a null device here as a session without a
    // microphone.
    state_->set_microphone_device(microphone);
  }
  if (system) {
    auto created = stream::AudioStream::create(system, state_, recording_state::DeviceType::System);
    if (!created) {
      log::warn(kManagerTarget, "⚠️ Failed to create system audio stream: {}", created.error());
    } else {
      streams_.set_system_stream(std::move(*created));
      state_->set_system_device(system);
    }
  }
  // A failed microphone has already returned, so zero here means that no microphone was requested
  // and system audio was absent or failed.
  if (stream_count() == 0) {
    co_return Result(std::unexpect, StartFailure{StartFailure::Kind::Capture, "No audio streams could be created"});
  }
  if (device_monitor_) {
    // A failure costs the session its device events, not its audio, so the start still succeeds.
    if (auto monitoring = device_monitor_->start_monitoring(microphone, system); !monitoring) {
      log::warn(kManagerTarget, "Failed to start device monitoring: {}", monitoring.error());
    } else {
      log::info(kManagerTarget, "✅ Device monitoring started");
    }
  }
  log::info(kManagerTarget, "Recording manager started successfully with {} active streams", stream_count());
  co_return Result(std::move(segments_rx));
}

// Each step runs even if an earlier one reported an error, so a failed stream stop can't keep the
// buffered audio from being flushed. The streams stop before the flush so that no new audio
// arrives behind it, and the state's cleanup waits until the pipeline is done with it.
boost::asio::awaitable<void> RecordingManager::stop_streams_and_force_flush() {
  log::info(kManagerTarget, "🚀 Stopping recording streams with IMMEDIATE pipeline flush");
  if (device_monitor_) {
    log::info(kManagerTarget, "Stopping device monitor first...");
    co_await device_monitor_->stop();
  }
  state_->stop_recording();
  if (auto stopped = streams_.stop_streams(); !stopped) {
    log::error(kManagerTarget, "Error stopping streams: {}", stopped.error());
  }
  log::debug(kManagerTarget, "💨 Forcing pipeline to flush accumulated audio immediately");
  if (auto flushed = co_await pipeline_manager_.force_flush_and_stop(); !flushed) {
    log::error(kManagerTarget, "Error during force flush: {}", flushed.error());
  }
  state_->cleanup();
  log::info(kManagerTarget, "✅ Recording streams stopped with immediate flush completed");
}

boost::asio::awaitable<std::expected<void, std::string>> RecordingManager::save_recording_only(shell::AppHandle) {
  log::info(kSaverTarget, "Confidential session ended: no audio or transcript files were created");
  co_return std::expected<void, std::string>();
}

}  // namespace app_lib::audio::recording
