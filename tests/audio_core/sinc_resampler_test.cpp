/*
 * Checks a streaming sinc resampler that takes input in chunks of a fixed size and returns as many
 * output samples as the input so far allows. Converters are built through create(), which refuses
 * bad settings, and then fed chunk after chunk, with the filter history and the read position
 * carried over between calls. The tests compare the output with a single run over the same input,
 * with an exact count formula, and with sine tones whose value at any time is known.
 */
#include "audio/primitives/sinc_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace app_lib::audio::audio_processing {
namespace {

// The remaining fields, f_cutoff among them, keep their defaults.
SincParameters params(std::size_t sinc_len, std::size_t oversampling, SincInterpolation interpolation) {
  SincParameters p;
  p.sinc_len = sinc_len;
  p.oversampling_factor = oversampling;
  p.interpolation = interpolation;
  return p;
}

// The fixed seed makes a failure repeatable with the same build.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (float& s : out) s = dist(gen);
  return out;
}

// The index is fractional so that the tone can be evaluated between input samples, which is where
// most resampled outputs fall.
double tone_at(double frequency, double rate, double index) {
  return 0.5 * std::sin(2.0 * std::numbers::pi * frequency * index / rate);
}

// Compares one run over 20480 samples with 40 runs of 512. The floats must match exactly, so the
// read position may not pick up rounding that depends on where a chunk ends.
TEST(SincResamplerTest, ChunkedStreamEqualsOneRunOverTheWholeInput) {
  const std::vector<float> input = noise(512 * 40, 7);
  for (const auto& [from, to] : {std::pair{44100u, 48000u}, std::pair{16000u, 48000u}, std::pair{96000u, 48000u}}) {
    const SincParameters p = params(256, 256, SincInterpolation::Linear);
    auto whole = SincResampler::create(from, to, p, input.size());
    auto chunked = SincResampler::create(from, to, p, 512);
    ASSERT_TRUE(whole && chunked);
    const std::vector<float> expected = whole->process(input).value();
    std::vector<float> got;
    for (std::size_t start = 0; start < input.size(); start += 512) {
      // Has to be asked before process(), which moves the position on. The size varies: from 44100
      // to 48000 the first 512 inputs give 558 outputs and the next 512 give 557.
      const std::size_t announced = chunked->output_frames_next();
      const std::vector<float> part = chunked->process(std::span(input).subspan(start, 512)).value();
      EXPECT_EQ(part.size(), announced);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected) << from << " -> " << to;
  }
}

TEST(SincResamplerTest, ProducesExactlyCeilOfInputTimesRatio) {
  for (const auto& [from, to] : {std::pair{44100u, 48000u}, std::pair{48000u, 44100u}, std::pair{22050u, 48000u},
                                 std::pair{48000u, 16000u}, std::pair{8000u, 48000u}}) {
    auto converter = SincResampler::create(from, to, params(128, 256, SincInterpolation::Linear), 333);
    ASSERT_TRUE(converter);
    std::uint64_t produced = 0;
    for (std::uint64_t calls = 1; calls <= 300; ++calls) {
      produced += converter->process(std::vector<float>(333, 0.0f)).value().size();
      const std::uint64_t inputs = calls * 333;
      // Integer form of rounding up. From 44100 to 48000, 333 inputs give 363 outputs (362.4
      // rounded up) and 666 give 725, so the second call returns 362. The total never drifts,
      // whatever the single calls return.
      EXPECT_EQ(produced, (inputs * to + from - 1) / from) << from << " -> " << to << " after " << calls;
    }
  }
}

TEST(SincResamplerTest, OutputFollowsTheInputTimeMinusTheDelay) {
  // Sample k stands for input time k * from / to - delay(): an in-band tone lands where that says.
  struct Row {
    std::uint32_t from, to;
    SincParameters p;
  };
  const Row rows[] = {
      {16000, 48000, params(512, 512, SincInterpolation::Cubic)},
      {32000, 48000, params(384, 384, SincInterpolation::Cubic)},
      {44100, 48000, params(256, 256, SincInterpolation::Linear)},
      {96000, 48000, params(128, 256, SincInterpolation::Linear)},
      {48000, 16000, params(512, 512, SincInterpolation::Cubic)},
  };
  for (const Row& row : rows) {
    // One second of input, since the sample count equals the rate.
    const std::size_t n = row.from;
    std::vector<float> input(n);
    for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<float>(tone_at(440.0, row.from, static_cast<double>(i)));
    auto converter = SincResampler::create(row.from, row.to, row.p, 512);
    ASSERT_TRUE(converter);
    std::vector<float> out;
    // A final partial chunk is left out because process() accepts exactly 512 samples; at 16000
    // Hz, 31 chunks are fed and 128 samples remain.
    for (std::size_t start = 0; start + 512 <= n; start += 512) {
      auto part = converter->process(std::span(input).subspan(start, 512)).value();
      out.insert(out.end(), part.begin(), part.end());
    }
    double worst = 0.0;
    const double step = static_cast<double>(row.from) / row.to;
    // The first quarter is skipped because the filter still reaches back before the start of the
    // input there.
    for (std::size_t k = out.size() / 4; k < out.size(); ++k) {
      const double t = static_cast<double>(k) * step - static_cast<double>(converter->delay());
      worst = std::max(worst, std::abs(out[k] - tone_at(440.0, row.from, t)));
    }
    EXPECT_LT(worst, 2e-3) << row.from << " -> " << row.to;
  }
}

TEST(SincResamplerTest, DownsamplingRemovesWhatTheLowerRateCannotCarry) {
  const std::uint32_t from = 48000, to = 16000;
  std::vector<float> input(from);
  // 12 kHz lies above the 8 kHz that a 16 kHz stream can carry; without the filter it would fold
  // down to an audible 4 kHz tone.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(tone_at(12000.0, from, static_cast<double>(i)));
  auto converter = SincResampler::create(from, to, params(512, 512, SincInterpolation::Cubic), input.size());
  ASSERT_TRUE(converter);
  const std::vector<float> out = converter->process(input).value();
  double sum = 0.0;
  for (std::size_t k = out.size() / 4; k < out.size(); ++k) sum += static_cast<double>(out[k]) * out[k];
  // 0.125 is the mean square of a sine with amplitude 0.5, so the result is in decibels relative
  // to the input tone. The limit of -60 dB allows a millionth of its power.
  const double level_db = 10.0 * std::log10(sum / static_cast<double>(out.size() - out.size() / 4) / 0.125);
  EXPECT_LT(level_db, -60.0);
}

TEST(SincResamplerTest, RefusesBadParametersAndWrongChunks) {
  EXPECT_FALSE(SincResampler::create(0, 48000, params(256, 256, SincInterpolation::Linear), 512));
  EXPECT_FALSE(SincResampler::create(48000, 0, params(256, 256, SincInterpolation::Linear), 512));
  EXPECT_FALSE(SincResampler::create(16000, 48000, params(256, 256, SincInterpolation::Linear), 0));
  // A sinc_len of 100 is refused, while 128, 256, 384 and 512 are accepted elsewhere in these
  // tests.
  EXPECT_FALSE(SincResampler::create(16000, 48000, params(100, 256, SincInterpolation::Linear), 512));
  EXPECT_FALSE(SincResampler::create(16000, 48000, params(256, 1, SincInterpolation::Linear), 512));
  SincParameters bad_cutoff = params(256, 256, SincInterpolation::Linear);
  bad_cutoff.f_cutoff = 1.5;
  EXPECT_FALSE(SincResampler::create(16000, 48000, bad_cutoff, 512));

  auto converter = SincResampler::create(16000, 48000, params(256, 256, SincInterpolation::Linear), 512);
  ASSERT_TRUE(converter);
  EXPECT_EQ(converter->process(std::vector<float>(511, 0.0f)).error(),
            "Wrong number of input samples: expected 512, got 511");
  // The refused call changed nothing: the next one still yields the first 1536 outputs.
  EXPECT_EQ(converter->process(std::vector<float>(512, 0.0f)).value().size(), 1536u);
  EXPECT_DOUBLE_EQ(converter->ratio(), 3.0);
  // Counted in input samples: 256 / 2 + 1.
  EXPECT_EQ(converter->delay(), 129u);
}

// The converter comes inside a result object and is usually moved out, so it must not keep
// pointers into its old location. 441 inputs at 44100 Hz are 10 ms, hence 480 outputs.
TEST(SincResamplerTest, SurvivesBeingMoved) {
  auto made = SincResampler::create(44100, 48000, params(256, 256, SincInterpolation::Linear), 441);
  ASSERT_TRUE(made);
  SincResampler moved = std::move(*made);
  EXPECT_EQ(moved.process(std::vector<float>(441, 0.25f)).value().size(), 480u);
}

}  // namespace
}  // namespace app_lib::audio::audio_processing
