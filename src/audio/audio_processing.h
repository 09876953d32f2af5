#pragma once
// Signal-processing building blocks of capture: a first-order high-pass
// filter, an EBU R128 loudness normaliser behind a peak limiter, the
// mix-down to mono and a one-shot windowed-sinc conversion of a whole buffer.
// All work on 32-bit float samples; filter and normaliser keep their state
// from one buffer to the next.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/primitives/sinc_resampler.h"

namespace app_lib::audio::audio_processing {

inline constexpr std::string_view kLogTarget = "app_lib::audio::audio_processing";

inline constexpr float kHighPassCutoffHz = 80.0f;
inline constexpr float kTargetLufs = -23.0f;
// -1 dBFS as a linear amplitude.
inline constexpr float kLimiterCeiling = 0.8912509f;
inline constexpr std::size_t kLoudnessBlock = 512;

// First-order RC high-pass: y = alpha * ((y' + x) - x'), all in float.
class HighPassFilter {
 public:
  // Logs "Initializing high-pass filter: cutoff=80Hz @ 48000Hz".
  HighPassFilter(float sample_rate, float cutoff);

  // Same length as the input; advances the filter state.
  std::vector<float> process(std::span<const float> samples);

  // RC / (RC + dt) computed in float: 0.9896366 for 80 Hz at 48 kHz.
  float alpha() const noexcept { return alpha_; }

 private:
  float sample_rate_;
  float cutoff_;
  float alpha_;
  float previous_input_ = 0.0f;
  float previous_output_ = 0.0f;
};

// Delays the signal by lookahead - 1 samples and scales any sample above the
// ceiling down to it as it leaves.
class TruePeakLimiter {
 public:
  // Look-ahead of sample_rate / 100 samples, at least 1.
  TruePeakLimiter(std::uint32_t sample_rate, float ceiling);

  float process(float sample) noexcept;
  std::size_t lookahead() const noexcept { return delay_.size(); }

 private:
  std::vector<float> delay_;
  std::vector<float> reduction_;
  std::size_t position_ = 0;
  float ceiling_;
};

// Brings a stream towards -23 LUFS integrated: the gain follows the loudness
// measured over everything seen so far, updated once per 512 input samples,
// then the limiter keeps every sample within the ceiling.
class LoudnessNormalizer {
 public:
  // LoudnessNormalizer::new; the error reads "Failed to create EBU R128 normalizer: {cause}".
  static std::expected<LoudnessNormalizer, std::string> create(unsigned channels, unsigned sample_rate);

  LoudnessNormalizer(LoudnessNormalizer&&) noexcept;
  LoudnessNormalizer& operator=(LoudnessNormalizer&&) noexcept;
  ~LoudnessNormalizer();

  std::vector<float> normalize_loudness(std::span<const float> samples);

  float gain() const noexcept { return gain_; }

 private:
  struct Meter;
  LoudnessNormalizer(std::unique_ptr<Meter> meter, unsigned channels, unsigned sample_rate);

  std::unique_ptr<Meter> meter_;
  unsigned channels_;
  TruePeakLimiter limiter_;
  std::vector<float> measurement_;
  float gain_ = 1.0f;
};

// The average of the first two channels of each frame; further channels are
// ignored and a short last frame still gives one sample. channels >= 1.
std::vector<float> audio_to_mono(std::span<const float> samples, std::uint16_t channels);

// The converter settings a one-shot conversion uses for a ratio to / from.
SincParameters one_shot_parameters(double ratio);

// The whole buffer through one converter run: about n * to / from samples,
// delayed by the converter's own delay and not flushed.
std::expected<std::vector<float>, std::string> resample(std::span<const float> samples, std::uint32_t from_rate,
                                                        std::uint32_t to_rate);
// As resample, answering the input unchanged when conversion fails.
std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace app_lib::audio::audio_processing
