// What voice-activity segmentation costs against the audio's own duration.
// Ten minutes of 48 kHz audio (phrases spoken by espeak-ng, brought to
// 48 kHz by sox, with one to three seconds of silence between them) go
// through the processor in 600 ms windows, as the pipeline feeds it.
// Prints the real-time factor (processing time / audio time) of the whole
// processor and the share of it spent in the Silero model.
// Run: build/bench/vad_bench [minutes]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <memory>
#include <optional>
#include <print>
#include <string>
#include <vector>

#include "audio/host/wav_file.h"
#include "audio/vad.h"
#include "bench_support.h"
#include "common/process.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using namespace app_lib::audio;

// Speech is synthesised once through run, read into memory and looped with silence into one long
// buffer; only feeding that buffer to the processor and flushing it are timed. TimedSource stands
// between the processor and the Silero source, passing each frame on while adding up time and
// frames. The processor owns that wrapper, and main keeps a plain pointer to read the totals, so
// the processor has to outlive the report.
constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kWindow = 28'800;  // 600 ms

// The program name is replaced by its full path before spawning; a tool that is not on the path
// gives false, like one that fails.
bool run(std::vector<std::string> argv) {
  auto program = app_lib::common::process::find_on_path(argv.front());
  if (!program) return false;
  argv.front() = program->string();
  auto child = app_lib::common::process::spawn(argv);
  if (!child) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR starts it again.
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times every model evaluation.
class TimedSource final : public vad::SpeechProbabilitySource {
 public:
  explicit TimedSource(std::unique_ptr<vad::SpeechProbabilitySource> inner) : inner_(std::move(inner)) {}
  std::expected<float, std::string> probability(std::span<const float> frame) override {
    const auto start = Clock::now();
    auto p = inner_->probability(frame);
    // Time and frame count grow even when the evaluation returns an error; the result is passed on
    // unchanged.
    spent += Clock::now() - start;
    ++frames;
    return p;
  }
  // Public so that main can read both totals after the run.
  Clock::duration spent{};
  std::size_t frames = 0;

 private:
  std::unique_ptr<vad::SpeechProbabilitySource> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::optional<fs::path> made = bench_support::make_temp_dir("vad-bench");
  if (!made) {
    std::println(stderr, "cannot make a temporary folder");
    return 1;
  }
  const fs::path dir = *made;

  const std::vector<std::string> phrases{
      "Let us go through the budget for the next quarter before lunch",
      "I think the release can ship on Thursday if the tests pass",
      "Could you send the minutes of this meeting to everyone on the team",
      "The customer asked for a second review of the contract terms",
  };
  std::vector<std::vector<float>> spoken;
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const fs::path raw = dir / std::format("p{}.wav", i);
    const fs::path at48 = dir / std::format("p{}-48k.wav", i);
    if (!run({"espeak-ng", "-v", "en", "-s", "160", "-w", raw.string(), phrases[i]}) ||
        !run({"sox", raw.string(), "-r", "48000", "-c", "1", "-b", "16", at48.string()})) {
      std::println(stderr, "espeak-ng and sox are needed to make the audio");
      fs::remove_all(dir);
      return 1;
    }
    auto wav = host::read_wav(at48);
    if (!wav) {
      std::println(stderr, "{}", wav.error());
      fs::remove_all(dir);
      return 1;
    }
    spoken.push_back(std::move(wav->samples));
  }
  // The samples are in memory by now, so the folder can go before anything is timed.
  fs::remove_all(dir);

  // Ten minutes give 10 * 60 * 48,000 = 28,800,000 samples.
  const auto total = static_cast<std::size_t>(minutes * 60.0 * kRate);
  std::vector<float> audio;
  audio.reserve(total);
  // Four phrases against three lengths of silence: the pairing repeats only after twelve rounds.
  // Round 4 plays phrase 0 again, this time followed by two seconds of silence instead of one.
  for (std::size_t i = 0; audio.size() < total; ++i) {
    const auto& phrase = spoken[i % spoken.size()];
    audio.insert(audio.end(), phrase.begin(), phrase.end());
    audio.insert(audio.end(), (1 + i % 3) * kRate, 0.0f);
  }
  // The last round usually runs past the total, so the audio is cut to the exact length, possibly
  // in the middle of a phrase.
  audio.resize(total);

  auto silero = vad::make_silero_source();
  if (!silero) {
    std::println(stderr, "{}", silero.error());
    return 1;
  }
  auto timed = std::make_unique<TimedSource>(std::move(*silero));
  // Taken before the unique_ptr is moved away. Moving it changes the owner, not the object's
  // address, so the pointer stays valid as long as the processor keeps the source.
  TimedSource* model = timed.get();
  auto processor = vad::ContinuousVadProcessor::create_with_source(kRate, 500, std::move(timed));
  if (!processor) {
    std::println(stderr, "{}", processor.error());
    return 1;
  }

  std::size_t segments = 0;
  double speech_seconds = 0.0;
  const auto start = Clock::now();
  // A view, so cutting windows copies no samples inside the timed loop.
  const std::span<const float> all(audio);
  for (std::size_t at = 0; at < all.size(); at += kWindow) {
    // The last window may be shorter: 0.005 minutes is 14,400 samples, a single half window.
    auto out = processor->process_audio(all.subspan(at, std::min(kWindow, all.size() - at)));
    if (!out) {
      std::println(stderr, "{}", out.error());
      return 1;
    }
    for (const auto& s : *out) speech_seconds += (s.end_timestamp_ms - s.start_timestamp_ms) / 1000.0;
    segments += out->size();
  }
  // Flushing belongs to the timed work, as the processor may still hold audio at the end. The
  // clock is read before the error check.
  auto rest = processor->flush();
  const auto elapsed = bench_support::seconds_since(start);
  if (!rest) {
    std::println(stderr, "{}", rest.error());
    return 1;
  }
  segments += rest->size();

  // For 600 s of audio processed in 6 s, the real-time factor is 0.01, or 100x faster than real
  // time. If 4.5 s of that were spent in the model over 20,000 frames, its share would be 75 % and
  // each frame would take 225 us.
  const double audio_seconds = static_cast<double>(audio.size()) / kRate;
  const double model_seconds = std::chrono::duration<double>(model->spent).count();
  std::println("audio: {:.1f} s at 48 kHz in 600 ms windows; {} frames of 30 ms; {} segments ({:.1f} s of speech)",
               audio_seconds, model->frames, segments, speech_seconds);
  std::println("real-time factor (processing / audio): {:.5f}  ({:.1f}x faster than real time)",
               elapsed / audio_seconds, audio_seconds / elapsed);
  std::println("share of processing in the Silero model: {:.1f} %", 100.0 * model_seconds / elapsed);
  std::println("model time per 30 ms frame: {:.1f} us", 1e6 * model_seconds / static_cast<double>(model->frames));
  // Segmentation runs for every second recorded, next to transcription on
  // a machine that may have two cores: at most 5 % of one.
  bench_support::report_figure("vad/real_time_factor", elapsed / audio_seconds, "processing time / audio time",
                               "<= 0.05",
                               std::format("{:.0f} % of it in the Silero model", 100.0 * model_seconds / elapsed));
  return 0;
}
