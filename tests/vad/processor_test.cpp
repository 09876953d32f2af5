// The processor's frame arithmetic, conversion to 16 kHz, segment assembly
// and flush, over scripted detectors and scripted probabilities.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/vad.h"
#include "audio/vad/detector.h"
#include "common/log_capture.h"

namespace app_lib::audio::vad {
namespace {

using common::log::CaptureSink;
using common::log::Level;

// Values climb from -0.5 by step and start over every 1,000 samples. Neighbouring samples
// therefore differ, and a frame cut at the wrong offset fails the comparison.
std::vector<float> ramp(std::size_t n, float step = 0.001f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 1000) * step - 0.5f;
  return out;
}

// Reports the transitions it is told to, per frame index.
class ScriptedDetector : public Detector {
 public:
  // Keyed by the number of frames received before, so the first frame is 0. A frame without an
  // entry reports no transitions.
  std::map<std::size_t, std::vector<Transition>> at;
  std::optional<std::size_t> fail_at;
  std::vector<std::vector<float>> frames;
  // What active_speech() answers. It stays empty unless a test fills it, and process_frame never
  // adds to it.
  std::vector<float> active;
  // The end sample of the latest abandon_run call, or empty if there was none.
  std::optional<std::uint64_t> abandoned;

  std::expected<std::vector<Transition>, std::string> process_frame(std::span<const float> frame) override {
    const std::size_t index = frames.size();
    // The frame is recorded before the failure check, so a failed frame still uses up its index
    // and the next one gets the following index.
    frames.emplace_back(frame.begin(), frame.end());
    if (fail_at == index) return std::unexpected(std::string("boom"));
    auto it = at.find(index);
    return it == at.end() ? std::vector<Transition>{} : it->second;
  }
  std::span<const float> active_speech() const noexcept override { return active; }
  void abandon_run(std::uint64_t end_sample) override { abandoned = end_sample; }
};

// Probabilities per frame index (silence after the list); keeps the frames.
class ScriptedSource : public SpeechProbabilitySource {
 public:
  // The frames pointer is borrowed and may be null, which turns recording off. The vector it
  // points to must outlive the processor that owns this source.
  explicit ScriptedSource(std::vector<float> probabilities, std::vector<std::vector<float>>* frames = nullptr)
      : probabilities_(std::move(probabilities)), frames_(frames) {}
  std::expected<float, std::string> probability(std::span<const float> frame) override {
    if (frames_) frames_->emplace_back(frame.begin(), frame.end());
    const std::size_t index = next_++;
    return index < probabilities_.size() ? probabilities_[index] : 0.0f;
  }

 private:
  std::vector<float> probabilities_;
  std::vector<std::vector<float>>* frames_;
  std::size_t next_ = 0;
};

// The processor owns the detector and the pointer only borrows it, so it can be used as long as
// the processor lives. Tests use it to set the script and to read back what arrived.
struct Scripted {
  ContinuousVadProcessor processor;
  ScriptedDetector* detector;
};

Scripted scripted(std::uint32_t rate = kVadSampleRate) {
  auto owned = std::make_unique<ScriptedDetector>();
  // Taken before the move below, which leaves owned null. The detector itself stays at the same
  // address when its owner changes.
  ScriptedDetector* raw = owned.get();
  return {ContinuousVadProcessor::create_with_detector(rate, std::move(owned)), raw};
}

ContinuousVadProcessor with_probabilities(std::uint32_t rate, std::vector<float> probabilities,
                                          std::vector<std::vector<float>>* frames = nullptr) {
  // Only the probabilities are scripted here: the real detector decides on the transitions, with a
  // redemption time of 500 ms. scripted() replaces the detector as well.
  auto created = ContinuousVadProcessor::create_with_source(
      rate, 500, std::make_unique<ScriptedSource>(std::move(probabilities), frames));
  // The streamed error() is evaluated only when the check fails, so it is not called on a result
  // that holds a processor.
  EXPECT_TRUE(created) << created.error();
  return std::move(*created);
}

TEST(VadFramesTest, SixteenKilohertzInputIsFramedUnchanged) {
  auto [processor, detector] = scripted();
  const std::vector<float> input = ramp(1000);
  ASSERT_TRUE(processor.process_audio(input));
  // 1,000 samples make two frames of 480 with 40 left over. Only samples in whole frames count as
  // processed.
  EXPECT_EQ(processor.processed_samples(), 960u);
  EXPECT_EQ(processor.buffered_samples(), 40u);
  ASSERT_EQ(detector->frames.size(), 2u);
  EXPECT_EQ(detector->frames[1], std::vector<float>(input.begin() + 480, input.begin() + 960));

  // The 40 left over lead the next frame.
  ASSERT_TRUE(processor.process_audio(std::vector<float>(440, 0.25f)));
  ASSERT_EQ(detector->frames.size(), 3u);
  // Index 39 is the last sample left from the first call and index 40 the first of the second, so
  // this pair pins the seam between the calls.
  EXPECT_EQ(detector->frames[2][39], input[999]);
  EXPECT_EQ(detector->frames[2][40], 0.25f);
  EXPECT_EQ(processor.buffered_samples(), 0u);
}

TEST(VadFramesTest, AWindowAt48KilohertzGivesExactlyTwentyFrames) {
  const std::vector<float> input = ramp(28'800);
  // 48,000 / 16,000 is 3, so 28,800 samples become 9,600, which is 20 frames of 480 with no
  // remainder.
  const std::vector<float> converted = resample_to_16k(input, 48'000);
  ASSERT_EQ(converted.size(), 9'600u);
  // Edge: the first sample averages only three inputs; inside, five.
  EXPECT_EQ(converted[0], (input[0] + input[1] + input[2]) / 3.0f);
  // Output 1 sits at input position 3, and its mean covers two samples on each side, inputs 1 to
  // 5.
  EXPECT_EQ(converted[1], (input[1] + input[2] + input[3] + input[4] + input[5]) / 5.0f);

  auto [processor, detector] = scripted(48'000);
  ASSERT_TRUE(processor.process_audio(input));
  EXPECT_EQ(detector->frames.size(), 20u);
  EXPECT_EQ(processor.processed_samples(), 9'600u);
  EXPECT_EQ(processor.buffered_samples(), 0u);
  EXPECT_EQ(detector->frames[0][0], converted[0]);
}

// The five-sample mean of the test's own making.
std::vector<float> smoothed(const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The window is cut at both ends of the input: sample 0 averages three values and sample 1
    // four when the input is long enough. Testing i first keeps the unsigned subtraction from
    // wrapping.
    const std::size_t from = i >= 2 ? i - 2 : 0;
    const std::size_t to = std::min(in.size() - 1, i + 2);
    float sum = 0.0f;
    for (std::size_t k = from; k <= to; ++k) sum += in[k];
    // Divides by the number of samples really summed, so the shorter windows at the edges are not
    // biased towards zero.
    out[i] = sum / static_cast<float>(to - from + 1);
  }
  return out;
}

TEST(VadFramesTest, OtherRatesArePickedLinearly) {
  {
    const std::vector<float> input = ramp(441, 0.01f);
    const std::vector<float> s = smoothed(input);
    const std::vector<float> out = resample_to_16k(input, 44'100);
    ASSERT_EQ(out.size(), 160u);  // floor(441 / 2.75625)
    // 44,100 / 16,000 is 2.75625, so output 1 lies between inputs 2 and 3, at 0.75625 of the way.
    EXPECT_EQ(out[1], s[2] + (s[3] - s[2]) * 0.75625f);
  }
  {
    // Below 16 kHz the pick runs into the last sample, which is then repeated.
    const std::vector<float> input{0.1f, 0.2f, 0.6f};
    const std::vector<float> s = smoothed(input);
    // Each output advances half an input, so three inputs give six outputs. Output 1 falls midway
    // between inputs 0 and 1, output 4 on input 2, and output 5 at 2.5, where there is no right
    // neighbour left.
    const std::vector<float> out = resample_to_16k(input, 8'000);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1], s[0] + (s[1] - s[0]) * 0.5f);
    EXPECT_EQ(out[4], s[2]);
    EXPECT_EQ(out[5], s[2]);
  }
  EXPECT_TRUE(resample_to_16k({}, 48'000).empty());
}

TEST(VadProcessorTest, CreationRefusesRateZeroAndLogsItsSettings) {
  // Must exist before the processors are created, because the settings are logged during creation.
  CaptureSink sink;
  auto bad = ContinuousVadProcessor::create_with_source(0, 500, std::make_unique<ScriptedSource>(std::vector<float>{}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to create VAD session: \"input sample rate must not be 0\"");

  auto good = ContinuousVadProcessor::create_with_source(48'000, 500,
                                                         std::make_unique<ScriptedSource>(std::vector<float>{}));
  ASSERT_TRUE(good);
  EXPECT_TRUE(sink.contains(Level::info, kLogTarget,
                            "VAD processor created: input=48000Hz, vad=16000Hz, chunk_size=480 samples"));
}

TEST(VadProcessorTest, SpeechEndWithoutSamplesFallsBackToTheProcessorsCopy) {
  auto [processor, detector] = scripted();
  detector->at[0] = {SpeechStart{0.0}};
  // An end without samples makes the processor use the audio it collected itself. Transitions are
  // handled before their frame is appended, so frame 0 is included and frame 3 is not: three
  // frames, matching the 90 ms.
  detector->at[3] = {SpeechEnd{0.0, 90.0, {}}};
  detector->at[4] = {SpeechEnd{90.0, 120.0, {}}};  // nothing held: no segment
  const std::vector<float> input = ramp(5 * kFrameSamples);
  auto segments = processor.process_audio(input);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 1u);
  // Frames 0 to 2 were appended while the run was open.
  EXPECT_EQ((*segments)[0].samples, std::vector<float>(input.begin(), input.begin() + 3 * kFrameSamples));
  EXPECT_EQ((*segments)[0].end_timestamp_ms, 90.0);
  EXPECT_FALSE(processor.in_speech());
}

TEST(VadProcessorTest, AFailedFrameKeepsTheSegmentsOfTheCallForTheNextOne) {
  CaptureSink sink;
  auto [processor, detector] = scripted();
  detector->at[0] = {SpeechStart{0.0}};
  detector->at[1] = {SpeechEnd{0.0, 60.0, {0.1f, 0.2f, 0.3f}}};
  detector->fail_at = 2;
  // Frames 0 and 1 succeed, frame 2 fails and stops the call, and frame 3 is left in the buffer.
  auto failed = processor.process_audio(ramp(4 * kFrameSamples));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "VAD processing failed: \"boom\"");
  // The failed frame is gone; the one after it waits.
  EXPECT_EQ(processor.processed_samples(), 2 * kFrameSamples);
  EXPECT_EQ(processor.buffered_samples(), kFrameSamples);
  EXPECT_TRUE(sink.contains(Level::info, kLogTarget, "VAD: Completed speech segment: 60ms duration, 3 samples"));

  // The segment finished before the failure is not lost with it.
  detector->fail_at.reset();
  // A call without new audio still runs the frame left waiting, then hands out the queued segment.
  auto next = processor.process_audio({});
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  auto flushed = processor.flush();
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->empty());
}

TEST(VadProcessorTest, FlushWithNothingOpenAnswersExactlyTheQueue) {
  auto [processor, detector] = scripted();
  detector->at[0] = {SpeechStart{0.0}, SpeechEnd{0.0, 30.0, {0.5f}}};
  // process_chunk leaves a finished segment in the queue, while process_audio hands it out. The
  // first flush must therefore return it, and the second must find nothing.
  ASSERT_TRUE(processor.process_chunk(ramp(kFrameSamples)));  // queued, not handed out
  auto flushed = processor.flush();
  ASSERT_TRUE(flushed);
  ASSERT_EQ(flushed->size(), 1u);
  EXPECT_EQ((*flushed)[0].samples, std::vector<float>{0.5f});
  EXPECT_EQ(detector->frames.size(), 1u);  // nothing buffered: no padded frame
  auto again = processor.flush();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(VadProcessorTest, FlushPadsThePartialFrameAndEndsOpenSpeechAtTheRealEnd) {
  CaptureSink sink(Level::debug);
  std::vector<std::vector<float>> frames;
  // 40 speech values outlast the 21 frames used up to the flush, so the zero-padded frame also
  // scores as speech and cannot end the run by itself. The 19 values left serve the audio sent
  // after the flush.
  auto processor = with_probabilities(kVadSampleRate, std::vector<float>(40, 0.9f), &frames);
  const std::vector<float> input = ramp(20 * kFrameSamples + 100);
  auto during = processor.process_audio(input);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->empty());
  ASSERT_TRUE(processor.in_speech());

  auto flushed = processor.flush();
  ASSERT_TRUE(flushed);
  ASSERT_EQ(frames.size(), 21u);
  EXPECT_EQ(frames.back(), [&] {
    std::vector<float> last(input.end() - 100, input.end());
    last.resize(kFrameSamples, 0.0f);
    return last;
  }());
  ASSERT_EQ(flushed->size(), 1u);
  const SpeechSegment& segment = (*flushed)[0];
  EXPECT_EQ(segment.start_timestamp_ms, 0.0);
  // 20 frames and 100 samples are 9,700 samples, or 606.25 ms at 16 samples per millisecond.
  EXPECT_EQ(segment.end_timestamp_ms, 9'700 / 16.0);  // before the 380 zeros
  EXPECT_EQ(segment.samples, input);
  EXPECT_FALSE(processor.in_speech());
  // Confirmed at frame 8, counted before that frame.
  EXPECT_TRUE(sink.contains(Level::debug, kLogTarget, "VAD transitions at sample 3840: 1 transitions"));
  EXPECT_TRUE(sink.contains(Level::debug, kLogTarget, "VAD: Speech started at 0ms"));
  // The processor's own copy begins with frame 8, where the start was reported: 12 frames of 480
  // are 5,760 samples. The segment still has all 9,700, because it is taken from the detector's
  // active speech, which reaches back to the start of the run.
  EXPECT_TRUE(sink.contains(Level::debug, kLogTarget,
                            "VAD flush: in_speech=true, current_speech_len=5760, buffer_len=100, speech_segments_queued=0"));
  EXPECT_TRUE(sink.contains(
      Level::debug, kLogTarget,
      "VAD flush: Force-ending speech - start=0ms, end=606.25ms, duration=606.25ms, samples=9700"));

  // Audio after the flush never hands the same speech out again.
  auto later = processor.process_audio(std::vector<float>(60 * kFrameSamples, 0.01f));
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);  // frames 21 to 39 are speech again
  EXPECT_EQ((*later)[0].start_timestamp_ms, segment.end_timestamp_ms);
}

TEST(VadProcessorTest, FlushInvariantErrorsAreReportedAndTheQueueSurvives) {
  {
    // A run said to start after everything processed.
    auto [processor, detector] = scripted();
    // The end queues a segment, then the start opens a run at 60 ms, which is sample 960, although
    // only 480 samples have been processed.
    detector->at[0] = {SpeechEnd{0.0, 10.0, {0.5f}}, SpeechStart{60.0}};
    ASSERT_TRUE(processor.process_chunk(ramp(kFrameSamples)));
    auto flushed = processor.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), "VAD flush invariant violated: active speech interval [960, 480) is empty or reversed");
    // The run is abandoned at the processed position even though the flush fails. That is why the
    // second flush succeeds and can deliver the queue.
    EXPECT_EQ(detector->abandoned, 480u);
    auto again = processor.flush();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);  // the segment queued before the error
  }
  {
    auto [processor, detector] = scripted();
    detector->at[0] = {SpeechStart{0.0}};
    // Two frames put the open run at [0, 960), so a detector holding 100 samples contradicts it.
    // The flush reports this instead of returning a segment whose samples do not fit its times.
    detector->active.assign(100, 0.1f);
    ASSERT_TRUE(processor.process_audio(ramp(2 * kFrameSamples)));
    auto flushed = processor.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(),
              "VAD flush invariant violated: Silero active speech buffer has 100 samples, but [0, 960) requires 960");
  }
}

TEST(VadProcessorTest, FramesMustBeWhole) {
  auto [processor, detector] = scripted();
  // process_audio cuts whole frames itself, but process_chunk takes the frame as given. A wrong
  // length is refused before the detector sees it.
  auto result = processor.process_chunk(std::vector<float>(100));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "VAD processing failed: \"a frame must hold 480 samples, not 100\"");
  EXPECT_TRUE(detector->frames.empty());
}

TEST(VadProcessorTest, LongSpeechLeavesInConsecutiveParts) {
  // 70 s of speech at 48 kHz in 600 ms windows, then silence.
  const std::size_t speech_frames = 70 * 1000 / 30;
  // 70,000 / 30 is cut to 2,333 frames of speech, which is 69,990 ms. The source answers silence
  // after that.
  auto processor = with_probabilities(48'000, std::vector<float>(speech_frames, 0.95f));
  std::vector<SpeechSegment> segments;
  const std::vector<float> window = ramp(28'800);
  // 125 windows of 20 frames are 2,500 frames, so 167 silent ones follow the speech. Those 5 s let
  // the last segment end inside the loop, before the flush.
  for (int i = 0; i < 125; ++i) {
    auto out = processor.process_audio(window);
    ASSERT_TRUE(out) << out.error();
    for (auto& s : *out) segments.push_back(std::move(s));
  }
  auto rest = processor.flush();
  ASSERT_TRUE(rest);
  for (auto& s : *rest) segments.push_back(std::move(s));

  // With the closing pad the speech lasts 70,390 ms, and parts of at most 30 s need three
  // segments.
  ASSERT_EQ(segments.size(), 3u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_LE(segments[i].samples.size(), kMaxSegmentSamples);
    EXPECT_EQ(segments[i].samples.size(),
              static_cast<std::size_t>((segments[i].end_timestamp_ms - segments[i].start_timestamp_ms) * 16.0));
    if (i > 0) {
      EXPECT_EQ(segments[i].start_timestamp_ms, segments[i - 1].end_timestamp_ms);
    }
    total += segments[i].samples.size();
  }
  EXPECT_EQ(segments.front().start_timestamp_ms, 0.0);
  EXPECT_EQ(segments.back().end_timestamp_ms, speech_frames * 30.0 + 400.0);
  // 6,400 samples are the 400 ms pad after the speech. The exact total, together with the matching
  // part borders, shows that no sample is lost or repeated at a cut.
  EXPECT_EQ(total, speech_frames * kFrameSamples + 6'400);
}

}  // namespace
}  // namespace app_lib::audio::vad
