#pragma once
// Decaying live levels of the microphone and the system audio during a
// recording, fed by per-device processing with every captured buffer and
// polled by the front end. Also notices a microphone that delivers nothing
// but exact zeros and warns once per such run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "audio/audio_chunk.h"

namespace app_lib::audio::live_levels {

inline constexpr std::string_view kLogTarget = "app_lib::audio::live_levels";

using recording_state::DeviceType;

// In steps of 0.05 from 0 to 1.
struct LiveAudioLevels {
  float microphone = 0.0f;
  float system = 0.0f;
  bool operator==(const LiveAudioLevels&) const = default;
};

// {"microphone": m, "system": s}, each in its shortest float form ("0.6").
nlohmann::ordered_json to_json(const LiveAudioLevels& levels);

// What a poll shows for a stored level last updated age_ms ago: 0 when
// older than 500 ms, else the level rounded to the nearest 0.05 (halves up).
float displayed_level(float level, std::uint64_t age_ms) noexcept;

// Reads the wall clock; std::chrono::system_clock::now when empty.
using WallNow = std::function<std::chrono::system_clock::time_point()>;

class LiveLevels {
 public:
  explicit LiveLevels(WallNow clock = {});
  LiveLevels(const LiveLevels&) = delete;
  LiveLevels& operator=(const LiveLevels&) = delete;

  // One pass over the buffer and a few relaxed atomics: no allocation, no wait.
  void record(DeviceType source, std::span<const float> samples);
  // Levels older than 500 ms read 0.
  LiveAudioLevels read() const;
  // The decayed level as stored, before ageing and rounding.
  float stored_level(DeviceType source) const noexcept;

 private:
  struct SourceLevel {
    std::atomic<std::uint64_t> updated_ms{0};
    std::atomic<float> level{0.0f};
  };

  std::uint64_t now_ms() const;

  WallNow clock_;
  SourceLevel MICROPHONE;
  SourceLevel SYSTEM;
  std::atomic<std::uint32_t> SILENT_BUFFERS{0};
  std::atomic<bool> SILENCE_WARNED{false};
};

// The process-wide levels.
LiveLevels& process_live_levels();
void record(DeviceType source, std::span<const float> samples);
// The get_live_audio_levels command: never fails.
LiveAudioLevels get_live_audio_levels();

}  // namespace app_lib::audio::live_levels
