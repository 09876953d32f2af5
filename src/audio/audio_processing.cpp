/*
 * Prepares float audio for later stages: removes low frequencies, evens out loudness, mixes down
 * to mono and changes the sample rate. HighPassFilter, TruePeakLimiter and LoudnessNormalizer
 * carry state from one call to the next, so one instance must serve one continuous stream, fed in
 * order. The normalizer measures the incoming samples in blocks, derives a gain from them and
 * passes each amplified sample through its limiter. The mono and resampling functions keep nothing
 * between calls; each resampling call builds its own converter for the whole input.
 */
#include "audio/audio_processing.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <format>
#include <numbers>

#include "common/log.h"

namespace app_lib::audio::audio_processing {

namespace log = app_lib::common::log;

namespace {

std::string_view ebur128_error_text(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE: return "no change";
    default: return "unknown error";
  }
}

}  // namespace

HighPassFilter::HighPassFilter(float sample_rate, float cutoff) : sample_rate_(sample_rate), cutoff_(cutoff) {
  log::info(kLogTarget, "Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff_, sample_rate_);
  // First-order RC filter: alpha_ is the share of the previous output that survives each sample.
  // An 80 Hz cutoff at 48000 Hz gives rc = 0.00199 and dt = 0.0000208, so alpha_ is about 0.99.
  // Both arguments must be above zero.
  const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_);
  const float dt = 1.0f / sample_rate_;
  alpha_ = rc / (rc + dt);
}

std::vector<float> HighPassFilter::process(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const float x : samples) {
    // With a constant input, x and previous_input_ cancel and the output shrinks by alpha_ per
    // sample, which removes a DC offset. Both previous values survive the call, so splitting a
    // stream into chunks does not change the result.
    const float y = alpha_ * ((previous_output_ + x) - previous_input_);
    previous_input_ = x;
    previous_output_ = y;
    out.push_back(y);
  }
  return out;
}

// The buffers hold 10 ms, 480 entries at 48000 Hz, and at least one entry so that the modulo in
// process() never divides by zero. reduction_ takes its size from delay_, so delay_ must be
// declared first in the class.
TruePeakLimiter::TruePeakLimiter(std::uint32_t sample_rate, float ceiling)
    : delay_(std::max<std::uint32_t>(sample_rate / 100, 1), 0.0f),
      reduction_(delay_.size(), 1.0f),
      ceiling_(ceiling) {}

float TruePeakLimiter::process(float sample) noexcept {
  delay_[position_] = sample;
  const float magnitude = std::abs(sample);
  // Each sample gets the factor that brings it exactly to the ceiling: with a ceiling of 0.5, a
  // sample of 0.8 stores 0.625 and later leaves as 0.5. The factor is kept at the same index as
  // its sample.
  reduction_[position_] = magnitude > ceiling_ ? ceiling_ / magnitude : 1.0f;
  // After the step, position_ points at the oldest entry, which is read now and overwritten by the
  // next call. Output therefore lags by delay_.size() - 1 samples: at 48000 Hz the first 479
  // results are zeros, and the last 479 inputs remain in the buffer.
  position_ = (position_ + 1) % delay_.size();
  return delay_[position_] * reduction_[position_];
}

// Owns the libebur128 state and releases it on every path, including a create() whose init
// returned null.
struct LoudnessNormalizer::Meter {
  ebur128_state* state = nullptr;
  ~Meter() {
    if (state != nullptr) ebur128_destroy(&state);
  }
};

std::expected<LoudnessNormalizer, std::string> LoudnessNormalizer::create(unsigned channels, unsigned sample_rate) {
  const auto failed = [](std::string_view cause) {
    return std::unexpected(std::format("Failed to create EBU R128 normalizer: {}", cause));
  };
  // libebur128 says only that it failed; name the causes it checks for.
  if (channels == 0) return failed("invalid channel count 0");
  if (sample_rate < 16 || sample_rate > 2822400) return failed(std::format("invalid sample rate {}", sample_rate));
  auto meter = std::make_unique<Meter>();
  meter->state = ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (meter->state == nullptr) return failed("out of memory");
  return LoudnessNormalizer(std::move(meter), channels, sample_rate);
}

LoudnessNormalizer::LoudnessNormalizer(std::unique_ptr<Meter> meter, unsigned channels, unsigned sample_rate)
    : meter_(std::move(meter)), channels_(channels), limiter_(sample_rate, kLimiterCeiling) {
  // Clearing a vector keeps its capacity, so this one allocation serves all later blocks.
  measurement_.reserve(kLoudnessBlock);
}

// Defaulted here and not in the header because deleting the unique_ptr's Meter needs the complete
// type defined above.
LoudnessNormalizer::LoudnessNormalizer(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer& LoudnessNormalizer::operator=(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer::~LoudnessNormalizer() = default;

// Returns as many samples as it gets, delayed by the limiter. A partly filled block waits in
// measurement_ for the next call, so gain changes follow the block size and not the caller's chunk
// size.
std::vector<float> LoudnessNormalizer::normalize_loudness(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const float x : samples) {
    // The meter is fed the raw sample, before any gain; measuring the amplified signal would make
    // the gain chase its own effect.
    measurement_.push_back(x);
    if (measurement_.size() >= kLoudnessBlock) {
      const int rc = ebur128_add_frames_float(meter_->state, measurement_.data(), measurement_.size() / channels_);
      if (rc != EBUR128_SUCCESS) {
        log::warn(kLogTarget, "Failed to add frames to EBU R128: {}", ebur128_error_text(rc));
      } else {
        double loudness = 0.0;
        // Minus infinity until the first 400 ms gating block, and below the absolute gate.
        if (ebur128_loudness_global(meter_->state, &loudness) == EBUR128_SUCCESS && std::isfinite(loudness) &&
            loudness < 0.0) {
          // Turns the distance to the target from decibels into a factor: audio 6 dB too quiet
          // gets 10^(6/20), about 2.0, and audio 20 dB too loud gets 0.1. The loudness covers
          // everything measured so far, so the gain settles over time. If no usable value comes
          // back, the previous gain stays.
          gain_ = std::pow(10.0f, static_cast<float>(static_cast<double>(kTargetLufs) - loudness) / 20.0f);
        }
      }
      measurement_.clear();
    }
    out.push_back(limiter_.process(x * gain_));
  }
  return out;
}

std::vector<float> audio_to_mono(std::span<const float> samples, std::uint16_t channels) {
  const std::size_t width = std::max<std::uint16_t>(channels, 1);
  // Only the first two channels count, and the divisor follows the channel count, not the samples
  // present. Four channels {0.2, 0.4, 0.9, 0.9} give 0.3. A trailing stereo frame holding just 0.6
  // also gives 0.3, its missing half counting as silence.
  const float used = static_cast<float>(std::min<std::size_t>(width, 2));
  std::vector<float> out;
  out.reserve((samples.size() + width - 1) / width);
  for (std::size_t start = 0; start < samples.size(); start += width) {
    const std::size_t frame = std::min(width, samples.size() - start);
    float sum = samples[start];
    if (frame >= 2 && width >= 2) sum += samples[start + 1];
    out.push_back(sum / used);
  }
  return out;
}

// The ratio is target rate over source rate. 48000 to 16000 Hz (0.33) takes the longest filter
// with cubic interpolation, 44100 to 48000 Hz (1.09) the shortest with linear, and 48000 to 44100
// Hz (0.92) the last branch.
SincParameters one_shot_parameters(double ratio) {
  SincParameters p;
  p.f_cutoff = 0.95;
  p.window = WindowFunction::BlackmanHarris2;
  if (ratio >= 2.0 || ratio <= 0.5) {
    p.sinc_len = 512;
    p.interpolation = SincInterpolation::Cubic;
  } else if (ratio >= 1.5) {
    p.sinc_len = 384;
    p.interpolation = SincInterpolation::Cubic;
  } else if (ratio > 1.0) {
    p.sinc_len = 256;
    p.interpolation = SincInterpolation::Linear;
  } else {
    p.sinc_len = 384;
    p.interpolation = SincInterpolation::Linear;
  }
  // Follows the chosen length, so it has to come after the branches.
  p.oversampling_factor = p.sinc_len;
  return p;
}

std::expected<std::vector<float>, std::string> resample(std::span<const float> samples, std::uint32_t from_rate,
                                                        std::uint32_t to_rate) {
  if (samples.empty()) return std::vector<float>{};
  if (from_rate == to_rate) return std::vector<float>(samples.begin(), samples.end());
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  // These branches only choose the log text; their limits mirror those in one_shot_parameters and
  // should change together with them.
  if (ratio >= 2.0) {
    log::debug(kLogTarget, "High-quality upsampling: {}Hz → {}Hz (ratio: {:.2f}x)", from_rate, to_rate, ratio);
  } else if (ratio >= 1.5) {
    log::debug(kLogTarget, "Moderate upsampling: {}Hz → {}Hz (ratio: {:.2f}x)", from_rate, to_rate, ratio);
  } else if (ratio > 1.0) {
    log::debug(kLogTarget, "Small upsampling: {}Hz → {}Hz (ratio: {:.2f}x)", from_rate, to_rate, ratio);
  } else if (ratio <= 0.5) {
    log::debug(kLogTarget, "Anti-aliased downsampling: {}Hz → {}Hz (ratio: {:.2f}x)", from_rate, to_rate, ratio);
  } else {
    log::debug(kLogTarget, "Moderate downsampling: {}Hz → {}Hz (ratio: {:.2f}x)", from_rate, to_rate, ratio);
  }
  // The chunk size is the whole input, so a single process() call covers it.
  auto converter = SincResampler::create(from_rate, to_rate, one_shot_parameters(ratio), samples.size());
  if (!converter) return std::unexpected(std::move(converter.error()));
  auto out = converter->process(samples);
  if (!out) return std::unexpected(std::move(out.error()));
  log::debug(kLogTarget, "Resampling complete: {} samples → {} samples", samples.size(), out->size());
  return std::move(*out);
}

// Never fails: on an error the caller gets a copy of the input still at from_rate, and a debug
// line is the only sign of it.
std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
  auto out = resample(samples, from_rate, to_rate);
  if (out) return std::move(*out);
  log::debug(kLogTarget, "Resampling failed: {}, returning original audio", out.error());
  return std::vector<float>(samples.begin(), samples.end());
}

}  // namespace app_lib::audio::audio_processing
