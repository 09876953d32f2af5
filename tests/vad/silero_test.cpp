// The Silero model on ONNX Runtime, on a phrase spoken by espeak-ng with
// silence around it (made with sox when the test runs).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio/host/wav_file.h"
#include "audio/vad.h"
#include "common/process.h"

namespace app_lib::audio::vad {
namespace {

namespace fs = std::filesystem;

// Speaks one phrase with espeak-ng, pads it with silence through sox, and checks what voice
// detection makes of it. The suite set-up builds the 48 kHz samples once and the tests share them
// read-only. One test watches standard error while a model source is made, one feeds 16 kHz frames
// straight to the model, and one sends the 48 kHz audio through the whole processor and compares
// the segment with bounds measured on the samples themselves.
constexpr double kLeadSeconds = 2.0;

bool run(const std::vector<std::string>& command) {
  auto program = common::process::find_on_path(command.front());
  if (!program) return false;
  std::vector<std::string> argv = command;
  argv.front() = program->string();
  auto child = common::process::spawn(argv);
  if (!child) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR starts it again.
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SileroTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's in place, so it needs this string's own buffer,
    // and dir_ takes the name only afterwards.
    std::string pattern = (fs::temp_directory_path() / "vad-silero-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const fs::path spoken = dir_ / "spoken.wav";
    const fs::path padded = dir_ / "padded.wav";
    ASSERT_TRUE(run({"espeak-ng", "-v", "en", "-s", "150", "-w", spoken.string(),
                     "The quarterly numbers look better than we expected this spring"}));
    // 48 kHz mono, two seconds of silence before and after.
    ASSERT_TRUE(run({"sox", spoken.string(), "-r", "48000", "-c", "1", "-b", "16", padded.string(), "pad",
                     std::to_string(kLeadSeconds), std::to_string(kLeadSeconds)}));
    auto wav = host::read_wav(padded);
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_EQ(wav->sample_rate, 48'000u);
    ASSERT_EQ(wav->channels, 1u);
    audio_ = new std::vector<float>(std::move(wav->samples));
  }
  static void TearDownTestSuite() {
    delete audio_;
    audio_ = nullptr;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static const std::vector<float>& audio() { return *audio_; }

  // Milliseconds of the first and last sample louder than -34 dBFS.
  static std::pair<double, double> voiced_bounds() {
    const auto loud = [](float s) { return std::fabs(s) > 0.02f; };
    const auto first = std::ranges::find_if(audio(), loud);
    const auto last = std::find_if(audio().rbegin(), audio().rend(), loud);
    // 48 samples make a millisecond, so a first loud sample at index 98400 gives 2050 ms. The
    // reverse distance counts up to and including the last loud sample: at index 7 of 10 it is 8,
    // the end of that sample.
    return {static_cast<double>(first - audio().begin()) / 48.0,
            static_cast<double>(audio().rend() - last) / 48.0};
  }

  static inline fs::path dir_;
  static inline std::vector<float>* audio_ = nullptr;
};

// Runs first in this process: the first session is where ONNX Runtime
// registers its schemas and would print its noise.
TEST_F(SileroTest, FirstSessionWritesNothingToStandardError) {
  const fs::path captured = dir_ / "stderr.txt";
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Checked before descriptor 2 is redirected; a failed assertion returns at once and would
  // otherwise leave it redirected for the later tests.
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  auto source = make_silero_source();
  const bool wrote = ::write(STDERR_FILENO, "after\n", 6) == 6;  // fd 2 is back where it was
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  // The results are asserted only now, with standard error restored and the descriptors closed.
  ASSERT_TRUE(source) << source.error();
  ASSERT_TRUE(wrote);

  std::ifstream in(captured);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The exact match proves two things: nothing was printed before the marker, and descriptor 2
  // still led to this file once the source was made.
  EXPECT_EQ(text, "after\n");
}

TEST_F(SileroTest, ScoresSilenceLowAndSpeechHigh) {
  auto source = make_silero_source();
  ASSERT_TRUE(source) << source.error();
  const std::vector<float> speech = resample_to_16k(audio(), 48'000);
  std::vector<float> probabilities;
  // Whole frames only: 1000 samples would give frames at 0 and 480 and drop the last 40. The two
  // seconds of silence at either end fill over 60 frames, so the first and last scores below are
  // of silence.
  for (std::size_t at = 0; at + kFrameSamples <= speech.size(); at += kFrameSamples) {
    auto p = (*source)->probability(std::span(speech).subspan(at, kFrameSamples));
    ASSERT_TRUE(p) << p.error();
    probabilities.push_back(*p);
  }
  EXPECT_LT(probabilities.front(), 0.1f);
  EXPECT_LT(probabilities.back(), 0.1f);
  EXPECT_GT(std::ranges::max(probabilities), 0.9f);

  auto wrong = (*source)->probability(std::vector<float>(512));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "a frame must hold 480 samples, not 512");
}

TEST_F(SileroTest, APhraseInSilenceGivesOneSegmentAroundTheSpeech) {
  auto processor = ContinuousVadProcessor::create(48'000, 500);
  ASSERT_TRUE(processor) << processor.error();
  std::vector<SpeechSegment> segments;
  const std::span<const float> all(audio());
  // Pieces of 28800 samples are 600 ms at 48 kHz; the last one is cut to what remains.
  for (std::size_t at = 0; at < all.size(); at += 28'800) {
    auto out = processor->process_audio(all.subspan(at, std::min<std::size_t>(28'800, all.size() - at)));
    ASSERT_TRUE(out) << out.error();
    for (auto& s : *out) segments.push_back(std::move(s));
  }
  // Speech the processor still holds when the input ends comes out here, so these segments are
  // added before counting.
  auto rest = processor->flush();
  ASSERT_TRUE(rest) << rest.error();
  for (auto& s : *rest) segments.push_back(std::move(s));

  ASSERT_EQ(segments.size(), 1u);
  const SpeechSegment& segment = segments[0];
  const auto [voice_on, voice_off] = voiced_bounds();
  // Within the pads (300 ms before, 400 ms after) and a frame or two of slack.
  EXPECT_GE(segment.start_timestamp_ms, voice_on - 400.0);
  // With the voice starting at 2050 ms, the start may lie from 1650 to 2150 ms; the 300 ms pad
  // alone would put it at 1750.
  EXPECT_LE(segment.start_timestamp_ms, voice_on + 100.0);
  EXPECT_GE(segment.end_timestamp_ms, voice_off - 100.0);
  EXPECT_LE(segment.end_timestamp_ms, voice_off + 600.0);
  // Segment samples are at 16 kHz, 16 to the millisecond: 1750 to 6400 ms must hold 74400.
  EXPECT_EQ(segment.samples.size(),
            static_cast<std::size_t>((segment.end_timestamp_ms - segment.start_timestamp_ms) * 16.0));
}

}  // namespace
}  // namespace app_lib::audio::vad
