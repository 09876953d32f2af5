#pragma once
// One piece of mono audio on its way from capture to the pipeline, or from
// the pipeline to transcription, and the source it came from.
#include <cstdint>
#include <format>
#include <limits>
#include <string_view>
#include <vector>

namespace app_lib::audio::recording_state {

// Where audio comes from. Not the device listing's Input/Output type.
enum class DeviceType : std::uint8_t { Microphone = 0, System = 1 };

constexpr std::string_view device_type_name(DeviceType type) noexcept {
  return type == DeviceType::Microphone ? "Microphone" : "System";
}

struct AudioChunk {
  std::vector<float> samples;
  // Seconds; the producer decides which clock.
  double timestamp = 0.0;
  std::uint64_t chunk_id = 0;
  std::uint32_t sample_rate = 0;
  DeviceType device_type = DeviceType::Microphone;
};

// The top eleven ids never number audio: the pipeline reads them as flush signals.
inline constexpr std::uint64_t kFirstFlushSignalId = std::numeric_limits<std::uint64_t>::max() - 10;

constexpr bool is_flush_signal(std::uint64_t chunk_id) noexcept { return chunk_id >= kFirstFlushSignalId; }

}  // namespace app_lib::audio::recording_state

template <>
struct std::formatter<app_lib::audio::recording_state::DeviceType> : std::formatter<std::string_view> {
  auto format(app_lib::audio::recording_state::DeviceType type, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(app_lib::audio::recording_state::device_type_name(type), ctx);
  }
};
