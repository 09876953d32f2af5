// What processing one microphone buffer costs, as a fraction of the audio's
// own duration: 10 ms buffers at the device's rate go through the
// persistent converter to 48 kHz (fed in 512-sample chunks, the rest waiting
// for the next buffer), the 80 Hz high-pass filter and the loudness
// normaliser with its limiter. The counter realtime_percent is wall-clock
// processing time as a percentage of the duration of the audio processed
// (1.0 = 1 % of one core); the target is at most 1 % per stream, so a
// recording's two streams stay a small share of one core next to
// transcription. Run: build/bench/audio_processing_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <numbers>
#include <optional>
#include <vector>

#include "audio/audio_processing.h"
#include "bench_support.h"
#include "audio/primitives/sinc_resampler.h"

namespace {

using namespace app_lib::audio::audio_processing;

constexpr std::uint32_t kPipelineRate = 48000;
constexpr std::size_t kChunk = 512;

// The persistent converter's settings for a device rate.
SincParameters persistent_parameters(std::uint32_t device_rate) {
  const double r = static_cast<double>(kPipelineRate) / device_rate;
  SincParameters p;
  if (r >= 2.0) {
    p.sinc_len = 512, p.oversampling_factor = 512, p.interpolation = SincInterpolation::Cubic;
  } else if (r >= 1.5) {
    p.sinc_len = 384, p.oversampling_factor = 384, p.interpolation = SincInterpolation::Cubic;
  } else if (r > 1.0) {
    p.sinc_len = 256, p.oversampling_factor = 256, p.interpolation = SincInterpolation::Linear;
  } else {
    p.sinc_len = 128, p.oversampling_factor = 256, p.interpolation = SincInterpolation::Linear;
  }
  return p;
}

std::vector<float> speechlike(std::uint32_t rate, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 220 * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)) +
                                0.05 * std::sin(2 * std::numbers::pi * 2500 * t));
  }
  return out;
}

void BM_MicrophoneBuffer(benchmark::State& state) {
  const auto device_rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t per_buffer = device_rate / 100;  // 10 ms
  const std::vector<float> audio = speechlike(device_rate, device_rate * 2);

  std::optional<SincResampler> converter;
  if (device_rate != kPipelineRate) {
    converter.emplace(SincResampler::create(device_rate, kPipelineRate, persistent_parameters(device_rate), kChunk).value());
  }
  HighPassFilter filter(static_cast<float>(kPipelineRate), kHighPassCutoffHz);
  LoudnessNormalizer normalizer = LoudnessNormalizer::create(1, kPipelineRate).value();
  std::vector<float> pending;
  pending.reserve(2 * kChunk);
  std::size_t offset = 0;
  std::size_t buffers = 0;

  const auto started = bench_support::Clock::now();
  for (auto _ : state) {
    std::span<const float> buffer(audio.data() + offset, per_buffer);
    offset = (offset + per_buffer + per_buffer > audio.size()) ? 0 : offset + per_buffer;
    std::vector<float> samples;
    if (converter) {
      pending.insert(pending.end(), buffer.begin(), buffer.end());
      std::size_t used = 0;
      while (pending.size() - used >= kChunk) {
        auto part = converter->process(std::span(pending).subspan(used, kChunk)).value();
        samples.insert(samples.end(), part.begin(), part.end());
        used += kChunk;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    } else {
      samples.assign(buffer.begin(), buffer.end());
    }
    samples = filter.process(samples);
    samples = normalizer.normalize_loudness(samples);
    benchmark::DoNotOptimize(samples.data());
    ++buffers;
  }
  const double spent = bench_support::seconds_since(started);
  state.counters["realtime_percent"] = 100.0 * spent / (static_cast<double>(buffers) * 0.010);
}
BENCHMARK(BM_MicrophoneBuffer)->Arg(16000)->Arg(44100)->Arg(48000)->Arg(96000)->UseRealTime();

// The one-shot path a speech chunk takes to 16 kHz in transcription: one
// second of 48 kHz audio, as the fraction of that second it costs.
void BM_OneShotToSixteenKilohertz(benchmark::State& state) {
  const std::vector<float> audio = speechlike(48000, 48000);
  std::size_t runs = 0;
  const auto started = bench_support::Clock::now();
  for (auto _ : state) {
    auto out = resample_audio(audio, 48000, 16000);
    benchmark::DoNotOptimize(out.data());
    ++runs;
  }
  const double spent = bench_support::seconds_since(started);
  state.counters["realtime_percent"] = 100.0 * spent / static_cast<double>(runs);
}
BENCHMARK(BM_OneShotToSixteenKilohertz)->UseRealTime();

// Keeps each run's realtime_percent and prints them as figures.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.skipped) continue;
      const auto counter = run.counters.find("realtime_percent");
      if (counter != run.counters.end()) percent_[run.benchmark_name()] = counter->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, percent] : percent_) {
      // "BM_MicrophoneBuffer/16000/real_time" -> "microphone_buffer_16000"
      std::string figure = name.starts_with("BM_MicrophoneBuffer/")
                               ? "microphone_buffer_" + name.substr(20, name.find('/', 20) - 20)
                               : "one_shot_to_16khz";
      bench_support::report_figure("audio_processing/" + figure, percent, "% of the audio's duration", "<= 1");
    }
  }

 private:
  std::map<std::string, double> percent_;
};

}  // namespace

int main(int argc, char** argv) {
  FigureReporter reporter;
  return bench_support::run_benchmarks(argc, argv, reporter);
}
