// What the audio path of a recording costs: ten minutes of speech and
// silence on two sources (the microphone speaks, then the system audio
// answers) go, as fast as they can, through per-device processing, the
// 600 ms mixer and the Silero segmentation. Prints the real-time factor
// (processing time / audio time) and the share of it spent in the
// segmentation. Speech comes from espeak-ng and sox when installed,
// otherwise from a synthetic voice-like signal.
// Run: build/bench/pipeline_bench [seconds of audio, default 600]
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/capture/audio_capture.h"
#include "audio/devices/configuration.h"
#include "audio/host/sim_host.h"
#include "audio/host/wav_file.h"
#include "audio/pipeline/pipeline.h"
#include "bench_support.h"
#include "spoken_phrases.h"
#include "common/process.h"


namespace {

using namespace app_lib::audio;
using Clock = std::chrono::steady_clock;
namespace runtime = app_lib::runtime;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBuffer = 480;  // 10 ms callbacks

// Phrases spoken by espeak-ng at 48 kHz, or none when the tools are missing.
std::vector<std::vector<float>> spoken_phrases(const std::filesystem::path& dir) {
  return bench_support::speak_at_48k(dir, {"the quarterly numbers look good this time",
                                           "please send me the full report tomorrow morning",
                                           "we should move the launch to the second week of march",
                                           "i agree, but the budget needs another review first"});
}

// A voice-like stand-in: a gliding pitch with harmonics under a syllable envelope.
std::vector<std::vector<float>> synthetic_phrases() {
  std::vector<std::vector<float>> out;
  for (int p = 0; p < 4; ++p) {
    std::vector<float> s(static_cast<std::size_t>(kRate * (2.0 + 0.3 * p)));
    double phase = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double f0 = 120.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t + p);
      phase += 2 * std::numbers::pi * f0 / kRate;
      const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4.0 * t);
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      s[i] = static_cast<float>(0.15 * envelope * v);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Two tracks of `seconds`: phrases separated by 1-3 s of quiet noise,
// taking turns between the microphone and the system audio.
void build_tracks(const std::vector<std::vector<float>>& phrases, double seconds, std::vector<float>& mic,
                  std::vector<float>& sys) {
  const std::size_t total = static_cast<std::size_t>(seconds * kRate);
  mic.assign(total, 0.0f);
  sys.assign(total, 0.0f);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  for (std::size_t i = 0; i < total; ++i) mic[i] = noise(rng), sys[i] = noise(rng);
  std::uniform_real_distribution<double> gap(1.0, 3.0);
  std::size_t at = static_cast<std::size_t>(0.5 * kRate);
  for (std::size_t k = 0; at < total; ++k) {
    const std::vector<float>& phrase = phrases[k % phrases.size()];
    std::vector<float>& track = k % 2 == 0 ? mic : sys;
    for (std::size_t i = 0; i < phrase.size() && at + i < total; ++i) track[at + i] += phrase[i];
    at += phrase.size() + static_cast<std::size_t>(gap(rng) * kRate);
  }
}

// Times every call into the segmentation it wraps.
class TimedSegmenter final : public pipeline::Segmenter {
 public:
  TimedSegmenter(std::unique_ptr<pipeline::Segmenter> inner, Clock::duration& spent)
      : inner_(std::move(inner)), spent_(spent) {}
  std::expected<std::vector<pipeline::SpeechSegment>, std::string> process_audio(std::span<const float> s) override {
    const auto start = Clock::now();
    auto out = inner_->process_audio(s);
    spent_ += Clock::now() - start;
    return out;
  }
  std::expected<std::vector<pipeline::SpeechSegment>, std::string> flush() override {
    const auto start = Clock::now();
    auto out = inner_->flush();
    spent_ += Clock::now() - start;
    return out;
  }

 private:
  std::unique_ptr<pipeline::Segmenter> inner_;
  Clock::duration& spent_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: pipeline_bench [seconds of audio]\n");
    return 2;
  }
  // Device-kind lookups stay off any sound server.
  host::ScopedDefaultHost installed(host::SimHost::create());

  std::vector<std::vector<float>> phrases;
  if (const auto dir = bench_support::make_temp_dir("fennelstow-pipeline-bench")) {
    phrases = spoken_phrases(*dir);
    std::filesystem::remove_all(*dir);
  }
  const bool spoken = !phrases.empty();
  if (!spoken) phrases = synthetic_phrases();
  std::vector<float> mic_track, sys_track;
  build_tracks(phrases, seconds, mic_track, sys_track);

  auto state = recording_state::RecordingState::create();
  auto [capture_tx, capture_rx] = runtime::channel<recording_state::AudioChunk>();
  state->set_audio_sender(std::move(capture_tx));
  state->start_recording();
  const auto mic_device = std::make_shared<const devices::AudioDevice>(devices::AudioDevice{"Bench Mic", devices::DeviceType::Input});
  const auto sys_device = std::make_shared<const devices::AudioDevice>(devices::AudioDevice{"Bench Out", devices::DeviceType::Output});
  const auto mic = capture::AudioCapture::create(mic_device, state, kRate, 1, recording_state::DeviceType::Microphone);
  const auto sys = capture::AudioCapture::create(sys_device, state, kRate, 1, recording_state::DeviceType::System);

  Clock::duration vad_time{};
  auto [unused_tx, pipeline_rx] = runtime::channel<recording_state::AudioChunk>();
  auto [out_tx, out_rx] = runtime::channel<recording_state::AudioChunk>();
  auto made = pipeline::AudioPipeline::create(
      std::move(pipeline_rx), std::move(out_tx), kRate, "Bench Mic", pipeline::InputDeviceKind::Wired, "Bench Out",
      pipeline::InputDeviceKind::Unknown,
      [&vad_time](std::uint32_t rate, std::uint32_t redemption) -> std::expected<std::unique_ptr<pipeline::Segmenter>, std::string> {
        auto inner = pipeline::voice_activity_segmenter()(rate, redemption);
        if (!inner) return std::unexpected(inner.error());
        return std::make_unique<TimedSegmenter>(std::move(*inner), vad_time);
      });
  if (!made) {
    std::fprintf(stderr, "pipeline: %s\n", made.error().c_str());
    return 1;
  }
  pipeline::AudioPipeline& audio_pipeline = *made;

  const auto start = Clock::now();
  for (std::size_t at = 0; at + kBuffer <= mic_track.size(); at += kBuffer) {
    mic.process_audio_data(std::span<const float>(mic_track.data() + at, kBuffer));
    sys.process_audio_data(std::span<const float>(sys_track.data() + at, kBuffer));
    while (auto chunk = capture_rx.try_recv()) audio_pipeline.handle_chunk(std::move(*chunk));
  }
  (void)audio_pipeline.flush_remaining_audio();
  const Clock::duration total = Clock::now() - start;

  std::size_t segments = 0;
  double speech_seconds = 0;
  while (auto segment = out_rx.try_recv()) {
    ++segments;
    speech_seconds += static_cast<double>(segment->samples.size()) / pipeline::kSegmentSampleRate;
  }
  const double total_s = std::chrono::duration<double>(total).count();
  const double vad_s = std::chrono::duration<double>(vad_time).count();
  std::printf("audio: %.1f s per source (%s speech), 2 sources, 10 ms buffers\n", seconds,
              spoken ? "espeak-ng" : "synthetic");
  std::printf("segments: %zu, %.1f s of speech\n", segments, speech_seconds);
  std::printf("processing time: %.3f s\n", total_s);
  std::printf("real-time factor: %.5f (processing time / audio time)\n", total_s / seconds);
  std::printf("segmentation share: %.1f %% of the processing time (real-time factor %.5f)\n",
              total_s > 0 ? 100.0 * vad_s / total_s : 0.0, vad_s / seconds);
  // Two sources, their processing, the mixer and the segmentation, next to
  // transcription on a machine that may have two cores: at most 10 % of one.
  bench_support::report_figure("pipeline/real_time_factor", total_s / seconds, "processing time / audio time", "<= 0.1",
                               std::format("{:.0f} s of audio per source, {} speech", seconds,
                                           spoken ? "espeak-ng" : "synthetic"));
  return 0;
}
