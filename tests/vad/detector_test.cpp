// The detector's state machine under scripted per-frame probabilities. Every
// sample holds its own index on the 16 kHz clock, so a segment's samples show
// exactly which stretch of the stream it carries.
#include "audio/vad/detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace app_lib::audio::vad {
namespace {

constexpr float kSpeech = 0.9f;
constexpr float kSilence = 0.1f;
constexpr float kNeutral = 0.4f;  // between the two thresholds

struct Event {
  std::size_t frame;  // index of the frame that reported it
  Transition transition;
};

class Script {
 public:
  explicit Script(DetectorConfig config = {}) : detector_(config) {}

  // Feeds `count` frames of probability p; answers the transitions seen.
  std::vector<Event> feed(float p, std::size_t count = 1) {
    std::vector<Event> seen;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<float> frame(kFrameSamples);
      for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<float>(next_sample_ + k);
      next_sample_ += frame.size();
      for (Transition& t : detector_.advance(frame, p)) seen.push_back({frame_index_, std::move(t)});
      ++frame_index_;
    }
    all_.insert(all_.end(), seen.begin(), seen.end());
    return seen;
  }

  SpeechDetector& detector() { return detector_; }
  const std::vector<Event>& all() const { return all_; }

 private:
  SpeechDetector detector_;
  std::uint64_t next_sample_ = 0;
  std::size_t frame_index_ = 0;
  std::vector<Event> all_;
};

const SpeechStart& as_start(const Event& e) { return std::get<SpeechStart>(e.transition); }
const SpeechEnd& as_end(const Event& e) { return std::get<SpeechEnd>(e.transition); }

// The samples are exactly the stream's samples [start, end).
void expect_carries(const SpeechEnd& end) {
  const auto first = static_cast<std::uint64_t>(end.start_ms * 16.0);
  const auto last = static_cast<std::uint64_t>(end.end_ms * 16.0);
  ASSERT_EQ(end.samples.size(), last - first);
  for (std::size_t i = 0; i < end.samples.size(); ++i) {
    ASSERT_EQ(end.samples[i], static_cast<float>(first + i)) << "at " << i;
  }
}

TEST(SpeechDetectorTest, OnsetIsPaddedAndReportedOnceTheRunIsConfirmed) {
  Script s;
  EXPECT_TRUE(s.feed(kSilence, 20).empty());
  // The run opens at frame 20 (sample 9,600) and has lasted longer than
  // 250 ms at the end of frame 28 (4,320 samples).
  const auto onset = s.feed(kSpeech, 20);
  ASSERT_EQ(onset.size(), 1u);
  EXPECT_EQ(onset[0].frame, 28u);
  EXPECT_EQ(as_start(onset[0]).start_ms, 300.0);  // 600 ms less the 300 ms pad

  // Silence from frame 40 (sample 19,200) must last longer than 500 ms:
  // frame 56 ends 8,160 samples later. The end is 400 ms after the silence began.
  const auto end = s.feed(kSilence, 30);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].frame, 56u);
  EXPECT_EQ(as_end(end[0]).start_ms, 300.0);
  EXPECT_EQ(as_end(end[0]).end_ms, 1600.0);
  expect_carries(as_end(end[0]));
  EXPECT_TRUE(s.detector().active_speech().empty());
}

TEST(SpeechDetectorTest, PrePadStopsAtTheStreamStart) {
  Script s;
  s.feed(kSilence, 2);
  const auto onset = s.feed(kSpeech, 10);
  ASSERT_EQ(onset.size(), 1u);
  EXPECT_EQ(as_start(onset[0]).start_ms, 0.0);
}

TEST(SpeechDetectorTest, MinimumSpeechTime) {
  struct Case {
    std::size_t speech_frames;
    bool reported;
  };
  // 8 frames last 240 ms, 9 frames 270 ms: only "longer than 250 ms" counts.
  for (const Case c : {Case{1, false}, Case{8, false}, Case{9, true}}) {
    Script s;
    s.feed(kSilence, 20);
    s.feed(kSpeech, c.speech_frames);
    s.feed(kSilence, 40);
    EXPECT_EQ(s.all().size(), c.reported ? 2u : 0u) << c.speech_frames << " frames";
  }
}

TEST(SpeechDetectorTest, UnconfirmedRunDropsOnSilenceButNotOnNeutralFrames) {
  Script dropped;
  dropped.feed(kSilence, 20);
  dropped.feed(kSpeech, 5);
  dropped.feed(kSilence, 1);
  dropped.feed(kSpeech, 5);  // a new run: 5 frames again, still unconfirmed
  EXPECT_TRUE(dropped.all().empty());
  EXPECT_EQ(dropped.detector().active_speech().size(), 4800u + 5 * kFrameSamples);  // pad + 5 frames

  Script kept;
  kept.feed(kSpeech, 5);
  kept.feed(kNeutral, 5);  // 300 ms since the run opened
  ASSERT_EQ(kept.all().size(), 1u);
  EXPECT_EQ(kept.all()[0].frame, 8u);
}

TEST(SpeechDetectorTest, HangOverKeepsTheRunAcrossShortSilences) {
  Script s;
  s.feed(kSpeech, 20);
  s.feed(kSilence, 16);  // 480 ms: not longer than the redemption time
  s.feed(kSpeech, 5);
  s.feed(kSilence, 16);
  EXPECT_EQ(s.all().size(), 1u);  // only the start

  // Neutral frames neither end nor reset a silence already begun: 10 silent
  // and 7 neutral frames make 510 ms.
  s.feed(kSpeech, 1);
  s.feed(kSilence, 10);
  EXPECT_EQ(s.all().size(), 1u);
  const auto end = s.feed(kNeutral, 7);
  ASSERT_EQ(end.size(), 1u);
  const SpeechEnd& done = as_end(end[0]);
  // The silence began after 20+16+5+16+1 = 58 frames.
  EXPECT_EQ(done.end_ms, 58 * 30.0 + 400.0);
  expect_carries(done);
}

TEST(SpeechDetectorTest, RedemptionTimeIsTheArgument) {
  DetectorConfig config;
  config.redemption_time_ms = 100;
  Script s(config);
  s.feed(kSpeech, 20);
  // 120 ms > 100 ms after four frames; the 400 ms pad is cut to what was seen.
  const auto end = s.feed(kSilence, 4);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].frame, 23u);
  EXPECT_EQ(as_end(end[0]).end_ms, 24 * 30.0);
  expect_carries(as_end(end[0]));
}

TEST(SpeechDetectorTest, NextRunIsNotPaddedIntoThePreviousOne) {
  Script s;
  s.feed(kSpeech, 20);
  s.feed(kSilence, 17);  // ends at 20*30 + 400 = 1,000 ms (frame 36)
  ASSERT_EQ(s.all().size(), 2u);
  s.feed(kSpeech, 10);  // opens at frame 37 = 1,110 ms; the pad would reach 810 ms
  ASSERT_EQ(s.all().size(), 3u);
  EXPECT_EQ(as_start(s.all()[2]).start_ms, 1000.0);
}

TEST(SpeechDetectorTest, LongRunIsCutAtTheQuietestFrameNearTheLimit) {
  DetectorConfig config;
  config.max_segment_samples = 48'000;  // 3 s
  config.split_search_samples = 16'000;  // 1 s
  Script s(config);
  s.feed(kSpeech, 50);     // frames 0..49, run starts at 0
  s.feed(0.6f, 1);         // frame 50: ends at sample 24,480, before the search span
  s.feed(kSpeech, 30);     // frames 51..80
  s.feed(0.55f, 1);        // frame 81: ends at sample 39,360, inside [32,000, 48,000]
  s.feed(0.7f, 1);         // frame 82
  const auto cut = s.feed(kSpeech, 17);  // frame 99 ends at 48,000: the limit
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].frame, 99u);
  EXPECT_EQ(cut[1].frame, 99u);
  EXPECT_EQ(as_end(cut[0]).start_ms, 0.0);
  EXPECT_EQ(as_end(cut[0]).end_ms, 39'360 / 16.0);
  expect_carries(as_end(cut[0]));
  EXPECT_EQ(as_start(cut[1]).start_ms, 39'360 / 16.0);
  // The run goes on from the cut.
  EXPECT_EQ(s.detector().active_speech().size(), 48'000u - 39'360u);
  EXPECT_EQ(s.detector().active_speech().front(), 39'360.0f);
}

TEST(SpeechDetectorTest, LongRunReachingTheLimitInSilenceEndsThere) {
  DetectorConfig config;
  config.max_segment_samples = 48'000;
  Script s(config);
  s.feed(kSpeech, 90);
  s.feed(kSilence, 15);  // silence from sample 43,200; the limit falls in it
  ASSERT_EQ(s.all().size(), 2u);
  const SpeechEnd& done = as_end(s.all()[1]);
  EXPECT_EQ(done.end_ms, 48'000 / 16.0);  // 43,200 + 6,400 cut to the limit
  expect_carries(done);
  EXPECT_TRUE(s.detector().active_speech().empty());
}

// Whatever the probabilities, segments never exceed the limit, never overlap,
// and carry exactly the samples their times name; a long speaker is handed
// on in parts that meet without a gap.
TEST(SpeechDetectorTest, SegmentsStayWithinTheLimitAndCarryTheirSamples) {
  DetectorConfig config;
  config.max_segment_samples = 24'000;
  config.split_search_samples = 8'000;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> probability(0.0f, 1.0f);
  Script s(config);
  for (int block = 0; block < 200; ++block) {
    const float p = probability(random);
    s.feed(p < 0.3f ? kSilence : (p < 0.4f ? kNeutral : p), 1 + random() % 40);
  }
  double previous_end = 0.0;
  bool open = false;
  double open_start = 0.0;
  std::size_t ends = 0;
  for (const Event& e : s.all()) {
    if (const auto* start = std::get_if<SpeechStart>(&e.transition)) {
      ASSERT_FALSE(open);
      ASSERT_GE(start->start_ms, previous_end);
      open = true;
      open_start = start->start_ms;
      continue;
    }
    const SpeechEnd& end = as_end(e);
    ASSERT_TRUE(open);
    ASSERT_EQ(end.start_ms, open_start);
    ASSERT_LE(end.samples.size(), config.max_segment_samples);
    ASSERT_GT(end.samples.size(), 0u);
    expect_carries(end);
    previous_end = end.end_ms;
    open = false;
    ++ends;
  }
  EXPECT_GT(ends, 5u);

  // Two minutes of unbroken speech at the real limit: 30 s parts that meet.
  Script talker;
  talker.feed(kSpeech, 4000);
  talker.feed(kSilence, 20);
  std::vector<const SpeechEnd*> parts;
  for (const Event& e : talker.all()) {
    if (const auto* end = std::get_if<SpeechEnd>(&e.transition)) parts.push_back(end);
  }
  ASSERT_EQ(parts.size(), 5u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i]->samples.size(), kMaxSegmentSamples);
    if (i > 0) {
      EXPECT_EQ(parts[i]->start_ms, parts[i - 1]->end_ms);
    }
  }
  EXPECT_EQ(parts.front()->start_ms, 0.0);
  EXPECT_EQ(parts.back()->end_ms, 4000 * 30.0 + 400.0);
}

class FailingSource : public SpeechProbabilitySource {
 public:
  std::expected<float, std::string> probability(std::span<const float>) override {
    return std::unexpected(std::string("model unavailable"));
  }
};

TEST(SpeechDetectorTest, SourceErrorsPassThroughAndLeaveTheClockAlone) {
  SpeechDetector detector({}, std::make_unique<FailingSource>());
  const std::vector<float> frame(kFrameSamples);
  auto result = detector.process_frame(frame);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "model unavailable");
  EXPECT_EQ(detector.samples_seen(), 0u);
}

}  // namespace
}  // namespace app_lib::audio::vad
