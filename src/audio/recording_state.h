#pragma once
// The record of one running recording: devices, clock and pause accounting,
// the sender into the audio pipeline, and the error policy that decides when
// capture errors end the recording. Shared by the capture callbacks of both
// devices, the pipeline and the recording session; every mutable field has
// its own short lock, flags and counters are sequentially consistent atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <format>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_chunk.h"
#include "runtime/channel.h"

namespace app_lib::audio::devices {
struct AudioDevice;
}

namespace app_lib::audio::recording_state {

inline constexpr std::string_view kLogTarget = "app_lib::audio::recording_state";

enum class AudioError : std::uint8_t {
  DeviceDisconnected = 0,
  StreamFailed = 1,
  ProcessingFailed = 2,
  TranscriptionFailed = 3,
  ChannelClosed = 4,
  InitializationFailed = 5,
  ConfigurationError = 6,
  PermissionDenied = 7,
  BufferOverflow = 8,
  SampleRateUnsupported = 9,
};

// "StreamFailed": how a kind appears in log records.
std::string_view error_name(AudioError kind) noexcept;
// "Audio stream encountered an error": the error's text, as the front end sees it.
std::string_view error_message(AudioError kind) noexcept;
bool is_recoverable(AudioError kind) noexcept;

using AudioDevicePtr = std::shared_ptr<const devices::AudioDevice>;
using AudioSender = runtime::Sender<AudioChunk>;
// Runs on the reporting thread with the callback's lock held: it must not
// call report_error or set_error_callback, and should return quickly.
using ErrorCallback = std::function<void(AudioError)>;
using MonotonicClock = std::chrono::steady_clock;
// Reads the monotonic clock; MonotonicClock::now when empty (tests step it by hand).
using MonotonicNow = std::function<MonotonicClock::time_point()>;

inline constexpr std::string_view kNoSender = "Audio pipeline not ready - no sender available";
inline constexpr std::string_view kSendFailed = "Failed to send audio chunk";

class RecordingState {
 public:
  static std::shared_ptr<RecordingState> create(MonotonicNow clock = {});

  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

  void start_recording();
  // Leaves the start instant, the pause total and the counters readable.
  void stop_recording();
  std::expected<void, std::string> pause_recording();
  std::expected<void, std::string> resume_recording();

  // Consumes the chunk in every case. While paused the chunk is dropped and
  // the call succeeds; the recording flag is the caller's to check.
  std::expected<void, std::string> send_audio_chunk(AudioChunk chunk);
  void set_audio_sender(AudioSender sender);
  void set_error_callback(ErrorCallback callback);

  AudioDevicePtr get_microphone_device() const;
  AudioDevicePtr get_system_device() const;
  void set_microphone_device(AudioDevicePtr device);
  void set_system_device(AudioDevicePtr device);

  // Seconds on the monotonic clock at the moment of the call.
  std::optional<double> get_recording_duration() const;
  double get_total_pause_duration() const;
  std::optional<double> get_current_pause_duration() const;
  // Not clamped: pauses longer than the recording give a negative value.
  std::optional<double> get_active_recording_duration() const;

  void report_error(AudioError kind);
  // Stops and forgets everything: start instant, pauses, counters, callback.
  void cleanup();

  bool is_recording() const noexcept { return is_recording_.load(); }
  bool is_paused() const noexcept { return is_paused_.load(); }
  std::uint32_t error_count() const noexcept { return error_count_.load(); }
  std::uint32_t recoverable_error_count() const noexcept { return recoverable_error_count_.load(); }
  std::optional<AudioError> last_error() const;

 private:
  explicit RecordingState(MonotonicNow clock);
  MonotonicClock::time_point now() const;

  const MonotonicNow clock_;

  mutable std::mutex microphone_mutex_;
  AudioDevicePtr microphone_device_;
  mutable std::mutex system_mutex_;
  AudioDevicePtr system_device_;
  mutable std::mutex sender_mutex_;
  std::optional<AudioSender> audio_sender_;
  mutable std::mutex last_error_mutex_;
  std::optional<AudioError> last_error_;
  mutable std::mutex callback_mutex_;
  ErrorCallback error_callback_;
  // Lock order: recording_start before total and pause_start; pause_start before total.
  mutable std::mutex recording_start_mutex_;
  std::optional<MonotonicClock::time_point> recording_start_;
  mutable std::mutex pause_start_mutex_;
  std::optional<MonotonicClock::time_point> pause_start_;
  mutable std::mutex total_pause_mutex_;
  MonotonicClock::duration total_pause_duration_{};

  std::atomic<std::uint32_t> error_count_{0};
  std::atomic<std::uint32_t> recoverable_error_count_{0};
  std::atomic<bool> is_recording_{false};
  std::atomic<bool> is_paused_{false};
};

}  // namespace app_lib::audio::recording_state

template <>
struct std::formatter<app_lib::audio::recording_state::AudioError> : std::formatter<std::string_view> {
  auto format(app_lib::audio::recording_state::AudioError kind, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(app_lib::audio::recording_state::error_name(kind), ctx);
  }
};
