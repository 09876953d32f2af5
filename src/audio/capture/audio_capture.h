#pragma once
// Per-device processing of captured audio. Every capture stream owns one
// AudioCapture; each buffer the device delivers (floats, channels
// interleaved) is mixed down to mono, metered for the live levels, brought
// to 48 kHz by a converter that persists for the stream's life (fed in
// fixed 512-sample chunks, the rest waiting for the next buffer), and, for a
// microphone, high-pass filtered and loudness-normalised. The result goes to
// the pipeline as one AudioChunk per buffer through the recording state.
// Stream errors are classified and reported through the recording state.
//
// Copies share all state, so a stream's data handler, error handler and the
// tap's drain task work on one. Log target: "app_lib::audio::pipeline".
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "audio/audio_chunk.h"
#include "audio/audio_processing.h"
#include "audio/recording_state.h"

namespace app_lib::audio::capture {

inline constexpr std::string_view kPipelineLogTarget = "app_lib::audio::pipeline";

inline constexpr std::uint32_t kPipelineSampleRate = 48'000;
inline constexpr std::size_t kConverterChunkSize = 512;

using recording_state::AudioDevicePtr;
using recording_state::DeviceType;
using recording_state::RecordingState;

// The persistent converter's settings for a device rate, and the text that
// announces them ("High-quality upsampling (sinc_len=512, Cubic interpolation)" ...).
struct ConverterChoice {
  audio_processing::SincParameters parameters;
  std::string_view strategy;
};
ConverterChoice converter_choice(std::uint32_t device_rate);

class AudioCapture {
 public:
  // Never fails: a part that cannot be built is logged and left out.
  static AudioCapture create(AudioDevicePtr device, std::shared_ptr<RecordingState> state, std::uint32_t sample_rate,
                             std::uint16_t channels, DeviceType device_type);

  void process_audio_data(std::span<const float> samples) const;
  // `error` is the display text of the stream's error.
  void handle_stream_error(std::string_view error) const;

  // Chunks numbered so far (sent or not).
  std::uint64_t chunk_count() const noexcept;
  // Samples waiting for the converter's next 512-sample chunk.
  std::size_t converter_backlog() const;
  bool has_converter() const;
  bool has_filter() const;
  bool has_normalizer() const;

  struct Shared;

 private:
  explicit AudioCapture(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace app_lib::audio::capture
