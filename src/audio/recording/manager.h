#pragma once
// The capture side of one recording session: its shared RecordingState,
// the capture streams, the speech pipeline, the title and the device
// monitor. Started once by the recording start while it owns the manager,
// then kept in RECORDING_MANAGER; the stop takes it out and drains it.
// Nothing here writes audio or text anywhere.
// Log target: "app_lib::audio::recording_manager".
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audio/capture/stream.h"
#include "audio/devices/configuration.h"
#include "audio/monitors/device_monitor.h"
#include "audio/pipeline/pipeline.h"
#include "audio/recording_state.h"
#include "runtime/channel.h"
#include "shell/app.h"

namespace app_lib::audio::recording {

inline constexpr std::string_view kManagerTarget = "app_lib::audio::recording_manager";
inline constexpr std::string_view kSaverTarget = "app_lib::audio::recording_saver";
inline constexpr std::uint32_t kCaptureSampleRate = 48'000;

using recording_state::AudioChunk;
using recording_state::AudioDevicePtr;
using recording_state::RecordingState;

struct StartFailure {
  enum class Kind : unsigned char { SpeechRuntime, Capture };
  Kind kind = Kind::Capture;
  std::string reason;
};

struct ManagerOptions {
  pipeline::PipelineOptions pipeline;
  device_monitor::MonitorOptions monitor;
  // Between the pipeline start and the first stream.
  std::chrono::milliseconds settle{50};
};

class RecordingManager {
 public:
  explicit RecordingManager(ManagerOptions options = {});
  // Runs the state's cleanup, then releases the fields in declaration order.
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // At most once, before the manager is stored. The receiver of the 16 kHz
  // speech segments, or the failure.
  boost::asio::awaitable<std::expected<runtime::Receiver<AudioChunk>, StartFailure>> start_recording(
      AudioDevicePtr microphone, AudioDevicePtr system);

  void set_meeting_name(std::optional<std::string> name) { meeting_name_ = std::move(name); }
  const std::optional<std::string>& meeting_name() const noexcept { return meeting_name_; }
  const std::shared_ptr<RecordingState>& state() const noexcept { return state_; }

  std::expected<void, std::string> pause_recording();
  std::expected<void, std::string> resume_recording();

  // The microphone swap: takes the stream out (none when there is none),
  // and installs its replacement. The caller holds RECORDING_MANAGER.
  std::optional<stream::AudioStream> take_mic_stream();
  void set_mic_stream_after_swap(stream::AudioStream stream, AudioDevicePtr device,
                                 std::optional<std::string> output_device_name);
  bool has_mic_stream() const noexcept { return streams_.has_mic_stream(); }
  std::size_t stream_count() const noexcept {
    return (streams_.has_mic_stream() ? 1 : 0) + (streams_.has_system_stream() ? 1 : 0);
  }

  std::optional<runtime::Receiver<device_monitor::DeviceEvent>> take_device_event_receiver();

  // Never fails; errors inside are logged. Runs after the manager left its slot.
  boost::asio::awaitable<void> stop_streams_and_force_flush();
  // Writes nothing: only says so.
  boost::asio::awaitable<std::expected<void, std::string>> save_recording_only(shell::AppHandle app);

 private:
  ManagerOptions options_;
  std::shared_ptr<RecordingState> state_;
  pipeline::AudioPipelineManager pipeline_manager_;
  std::optional<std::string> meeting_name_;
  std::optional<device_monitor::AudioDeviceMonitor> device_monitor_;
  std::optional<runtime::Receiver<device_monitor::DeviceEvent>> device_event_receiver_;
  bool started_ = false;
  // Last, so it is released first: its release stops any stream still held
  // before the pipeline the streams feed goes away.
  stream::AudioStreamManager streams_;
};

}  // namespace app_lib::audio::recording
