/*
 * Checks the high-pass filter, loudness normalizer, limiter, mono mixdown and resampler against
 * exact floats, generated tones and captured log records. sine makes the test signals and rms
 * measures what comes out, with the start of the output left out wherever a steady level is
 * wanted. The filter and the normalizer carry state between calls, so each new signal gets a fresh
 * object, while the tests that split one signal into pieces keep the same one.
 */
#include "audio/audio_processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "common/log_capture.h"

namespace app_lib::audio::audio_processing {
namespace {

using common::log::CaptureSink;
using common::log::Level;

// The phase is computed in double from the sample index, so no error builds up over long signals.
// A sine of amplitude A has an RMS of A / sqrt(2), which the level checks below use as their
// reference.
std::vector<float> sine(float frequency, float amplitude, std::size_t n, float rate = 48000.0f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  // An empty span answers 0 instead of dividing by zero.
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(HighPassFilterTest, CoefficientAndFirstOutputsAreExactFloats) {
  // The sink has to exist before the filter, because the constructor writes the record.
  CaptureSink sink;
  HighPassFilter filter(48000.0f, 80.0f);
  EXPECT_TRUE(sink.contains(Level::info, kLogTarget, "Initializing high-pass filter: cutoff=80Hz @ 48000Hz"));
  // Comparing bit patterns allows no tolerance at all. The value agrees with RC / (RC + dt): RC =
  // 1 / (2 * pi * 80) is about 1.98944 ms and dt = 1 / 48000 s about 0.02083 ms, which gives
  // 0.98964.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(filter.alpha()), std::bit_cast<std::uint32_t>(0.9896366f));

  // A unit step: y0 = a, y1 = a * (a + 1 - 1) = a^2, y2 = a^3, each rounded to float.
  const float a = filter.alpha();
  const std::vector<float> out = filter.process(std::vector<float>{1.0f, 1.0f, 1.0f});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], a);
  // The sum is spelled out instead of shortened to a * a, since float rounding depends on the
  // order of operations and the comparison is exact.
  EXPECT_EQ(out[1], a * ((a + 1.0f) - 1.0f));
  EXPECT_EQ(out[2], a * ((out[1] + 1.0f) - 1.0f));
}

TEST(HighPassFilterTest, StateCarriesAcrossBuffers) {
  const std::vector<float> input = sine(440.0f, 0.5f, 4800);
  HighPassFilter whole(48000.0f, 80.0f);
  HighPassFilter split(48000.0f, 80.0f);
  const std::vector<float> expected = whole.process(input);
  // The pieces hold 1000 and 3800 samples. Both filters do the same arithmetic in the same order,
  // so the joined result must be equal, not merely close.
  std::vector<float> got = split.process(std::span(input).first(1000));
  const std::vector<float> rest = split.process(std::span(input).subspan(1000));
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expected);
}

TEST(HighPassFilterTest, PassesSpeechBandAndBlocksLowRumble) {
  HighPassFilter filter(48000.0f, 80.0f);
  const auto speech = filter.process(sine(1000.0f, 0.5f, 48000));
  // The last 24000 samples are 500 whole cycles, clear of the start-up transient. A first-order
  // filter passes 1 / sqrt(1 + 0.08^2) = 0.997 of a 1 kHz tone, inside the one percent allowed.
  EXPECT_NEAR(rms(std::span(speech).last(24000)) / (0.5 / std::sqrt(2.0)), 1.0, 0.01);
  HighPassFilter rumble_filter(48000.0f, 80.0f);
  const auto rumble = rumble_filter.process(sine(20.0f, 0.5f, 96000));
  // A first-order filter: about -12 dB two octaves below the cutoff.
  const double gain_db = 20.0 * std::log10(rms(std::span(rumble).last(48000)) / (0.5 / std::sqrt(2.0)));
  // At a quarter of the cutoff the gain is 1 / sqrt(1 + 4^2) = 0.2425, which is -12.3 dB.
  EXPECT_NEAR(gain_db, -12.3, 0.5);
  HighPassFilter dc_filter(48000.0f, 80.0f);
  const auto dc = dc_filter.process(std::vector<float>(48000, 0.5f));
  // Float rounding leaves a residue near 1e-5 (about -90 dB), never a lasting offset.
  EXPECT_LT(std::abs(dc.back()), 1e-4f);
}

TEST(LoudnessNormalizerTest, OutputIsDelayedByFourHundredSeventyNineSamples) {
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(normalizer) << normalizer.error();
  std::vector<float> input(2000);
  // The ramp starts at 0.1 so that no input sample is zero: the first nonzero output then marks
  // the delay. Its values all differ, so the equality checks below also pin the position.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.1f + static_cast<float>(i) * 1e-5f;
  const std::vector<float> out = normalizer->normalize_loudness(input);
  ASSERT_EQ(out.size(), input.size());
  const auto first_nonzero = std::ranges::find_if(out, [](float s) { return s != 0.0f; }) - out.begin();
  // The look-ahead is 48000 / 100 = 480 samples and the delay is one less.
  EXPECT_EQ(first_nonzero, 479);
  // Gain 1.0 until a 400 ms gating block has been measured.
  EXPECT_EQ(out[479], input[0]);
  EXPECT_EQ(out[1999], input[1999 - 479]);
}

TEST(LoudnessNormalizerTest, FullScaleSineNeverExceedsTheCeiling) {
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(normalizer);
  const std::vector<float> input = sine(1000.0f, 1.0f, 48000 * 3);
  float peak = 0.0f;
  // Odd buffer sizes: the limiter and the measurement carry across calls.
  for (std::size_t start = 0; start < input.size(); start += 441) {
    // 441 does not divide 144000, so the last buffer is a short one of 234 samples.
    const std::size_t n = std::min<std::size_t>(441, input.size() - start);
    for (const float s : normalizer->normalize_loudness(std::span(input).subspan(start, n))) {
      peak = std::max(peak, std::abs(s));
    }
  }
  EXPECT_LE(peak, kLimiterCeiling * (1.0f + 1e-6f));
  // The lower bound catches a limiter that keeps under the ceiling by turning the signal down too
  // far.
  EXPECT_GT(peak, kLimiterCeiling * 0.99f);
  EXPECT_LT(normalizer->gain(), 1.0f);  // a full-scale sine is far above -23 LUFS
}

TEST(LoudnessNormalizerTest, SilenceKeepsUnityGain) {
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(normalizer);
  const std::vector<float> out = normalizer->normalize_loudness(std::vector<float>(48000 * 2, 0.0f));
  // Two seconds hold several 400 ms blocks, so this is more than the gain before the first
  // measurement: silence must not drive the gain up.
  EXPECT_EQ(normalizer->gain(), 1.0f);
  EXPECT_TRUE(std::ranges::all_of(out, [](float s) { return s == 0.0f; }));
}

TEST(LoudnessNormalizerTest, QuietSpeechIsBroughtTowardsTheTarget) {
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(normalizer);
  // About -43 LUFS: twenty decibels below the target.
  const std::vector<float> out = normalizer->normalize_loudness(sine(1000.0f, 0.01f, 48000 * 4));
  // 20 dB is a factor of ten, so the tone's amplitude should rise from 0.01 to about 0.1.
  EXPECT_NEAR(20.0 * std::log10(normalizer->gain()), 20.0, 1.0);
  // The last 4800 samples are 100 whole cycles, with an expected RMS near 0.1 / sqrt(2) = 0.0707.
  // The small tolerance also requires that the gain has settled by then.
  EXPECT_NEAR(rms(std::span(out).last(4800)), 0.01 * normalizer->gain() / std::sqrt(2.0), 1e-4);
}

TEST(LoudnessNormalizerTest, CreationRefusesWhatTheMeterCannotMeasure) {
  EXPECT_EQ(LoudnessNormalizer::create(0, 48000).error(),
            "Failed to create EBU R128 normalizer: invalid channel count 0");
  EXPECT_EQ(LoudnessNormalizer::create(1, 0).error(), "Failed to create EBU R128 normalizer: invalid sample rate 0");
  auto at_16k = LoudnessNormalizer::create(1, 16000);
  ASSERT_TRUE(at_16k);
  // A look-ahead of rate / 100 samples: 159 leading zeros at 16 kHz.
  const auto out = at_16k->normalize_loudness(std::vector<float>(400, 0.25f));
  EXPECT_EQ(std::ranges::find_if(out, [](float s) { return s != 0.0f; }) - out.begin(), 159);
}

TEST(TruePeakLimiterTest, LookAheadIsAtLeastOneSample) {
  // 50 / 100 is 0 in integer arithmetic, so the look-ahead is raised to one sample.
  TruePeakLimiter tiny(50, kLimiterCeiling);
  EXPECT_EQ(tiny.lookahead(), 1u);
  // With no delay to hide in, the sample comes straight out, limited.
  EXPECT_FLOAT_EQ(tiny.process(2.0f), kLimiterCeiling);
  // The quiet sample comes out unchanged right after a limited one, so the reduction does not
  // linger.
  EXPECT_EQ(tiny.process(-0.5f), -0.5f);
}

TEST(AudioToMonoTest, AveragesTheFirstTwoChannels) {
  struct Row {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  // The divisor is 2 whenever there are two or more channels, and later channels are ignored: in
  // the four-channel row the 9.0 values leave no trace. A last frame with one sample counts the
  // absent one as zero, so 0.4 becomes 0.2.
  const Row rows[] = {
      {{0.5f, -0.25f, 0.75f}, 1, {0.5f, -0.25f, 0.75f}},
      {{1.0f, 0.5f, 0.2f, 0.4f, 0.6f}, 2, {0.75f, 0.3f, 0.3f}},  // the short last frame is halved too
      {{1.0f, 0.0f, 9.0f, 9.0f, 0.5f, 0.5f, 9.0f, 9.0f}, 4, {0.5f, 0.5f}},
      {{1.0f, 1.0f, 9.0f, 0.4f}, 3, {1.0f, 0.2f}},
      {{}, 2, {}},
  };
  for (const Row& row : rows) EXPECT_EQ(audio_to_mono(row.in, row.channels), row.out);
}

TEST(ResampleTest, EmptyAndEqualRates) {
  // An expected equals a plain vector only when it holds a value, so this also checks that the
  // call succeeded.
  EXPECT_EQ(resample({}, 48000, 16000), std::vector<float>{});
  const std::vector<float> input = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(resample(input, 44100, 44100), input);
}

TEST(ResampleTest, ChoosesConverterByRatioAndLogsIt) {
  struct Row {
    std::uint32_t from;
    std::uint32_t to;
    std::size_t sinc_len;
    SincInterpolation interpolation;
    std::string_view record;
  };
  // The ratio is the target rate over the source rate: 48000 / 44100 = 1.088, printed as 1.09. The
  // row from 32000 to 16000 sits exactly on 0.5 and pins that ratio to the anti-aliased case.
  const Row rows[] = {
      {16000, 48000, 512, SincInterpolation::Cubic, "High-quality upsampling: 16000Hz → 48000Hz (ratio: 3.00x)"},
      {32000, 48000, 384, SincInterpolation::Cubic, "Moderate upsampling: 32000Hz → 48000Hz (ratio: 1.50x)"},
      {44100, 48000, 256, SincInterpolation::Linear, "Small upsampling: 44100Hz → 48000Hz (ratio: 1.09x)"},
      {48000, 16000, 512, SincInterpolation::Cubic, "Anti-aliased downsampling: 48000Hz → 16000Hz (ratio: 0.33x)"},
      {32000, 16000, 512, SincInterpolation::Cubic, "Anti-aliased downsampling: 32000Hz → 16000Hz (ratio: 0.50x)"},
      {48000, 44100, 384, SincInterpolation::Linear, "Moderate downsampling: 48000Hz → 44100Hz (ratio: 0.92x)"},
  };
  for (const Row& row : rows) {
    const double ratio = static_cast<double>(row.to) / row.from;
    const SincParameters p = one_shot_parameters(ratio);
    EXPECT_EQ(p.sinc_len, row.sinc_len) << row.record;
    EXPECT_EQ(p.oversampling_factor, row.sinc_len);
    EXPECT_EQ(p.interpolation, row.interpolation);
    EXPECT_EQ(p.f_cutoff, 0.95);
    CaptureSink sink(Level::debug);
    // A tenth of a second goes in, so a tenth of the target rate comes out: 4410 samples at 44100
    // Hz become 4800 at 48000 Hz.
    const std::size_t n = row.from / 10;
    auto out = resample(std::vector<float>(n, 0.1f), row.from, row.to);
    ASSERT_TRUE(out);
    EXPECT_TRUE(sink.contains(Level::debug, kLogTarget, row.record));
    EXPECT_TRUE(sink.contains(Level::debug, kLogTarget,
                              std::format("Resampling complete: {} samples → {} samples", n, row.to / 10)));
  }
}

TEST(ResampleTest, ToneKeepsItsLevelAndLengthAcrossRates) {
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {
      {16000, 48000}, {24000, 48000}, {32000, 48000}, {44100, 48000}, {48000, 16000}, {96000, 48000}, {48000, 44100}};
  for (const auto& [from, to] : rates) {
    const std::size_t n = from;  // one second
    const std::vector<float> tone = sine(1000.0f, 0.5f, n, static_cast<float>(from));
    auto out = resample(tone, from, to);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), to) << from << " -> " << to;
    // Past the converter's delay and the zeros it starts from, the tone's RMS is kept.
    const double kept_db = 20.0 * std::log10(rms(std::span(*out).subspan(to / 10)) / rms(tone));
    EXPECT_LT(std::abs(kept_db), 1.0) << from << " -> " << to;
    // This bound includes the one above. If only this one fails the level has drifted slightly; if
    // both fail it is plainly wrong.
    EXPECT_LT(std::abs(kept_db), 0.05) << from << " -> " << to;
  }
}

TEST(ResampleTest, FallbackAnswersTheInputWhenConversionFails) {
  CaptureSink sink(Level::debug);
  const std::vector<float> input = {0.5f, -0.5f};
  EXPECT_EQ(resample(input, 0, 16000).error(), "Invalid sample rates: 0 Hz to 16000 Hz");
  // resample reports the error, while resample_audio logs it and hands the input back unchanged.
  // The record checked next comes from this call.
  EXPECT_EQ(resample_audio(input, 0, 16000), input);
  EXPECT_TRUE(sink.contains(Level::debug, kLogTarget,
                            "Resampling failed: Invalid sample rates: 0 Hz to 16000 Hz, returning original audio"));
  // The successful path through the same wrapper: 4800 * 16000 / 48000 = 1600 samples.
  EXPECT_EQ(resample_audio(sine(100.0f, 0.5f, 4800), 48000, 16000).size(), 1600u);
}

}  // namespace
}  // namespace app_lib::audio::audio_processing
