#pragma once
// The speech detector: turns one speech probability per 30 ms frame into
// speech-start and speech-end reports. A pure state machine over the
// probabilities (advance); process_frame asks the probability source first.
//
// A frame above the positive threshold opens a run, dated the pre-speech pad
// earlier (never before 0, never before the end of the previous run). A
// frame below the negative threshold before the run has lasted longer than
// the minimum speech time drops it unreported; once it has, the start is
// reported. A confirmed run ends when silence (from a frame below the
// negative threshold until a frame above the positive one) has lasted longer
// than the redemption time; the end is dated the post-speech pad after the
// silence began. A confirmed run that reaches the segment limit is cut at the
// quietest frame among those ending in the last split-search span before the
// limit (never at the end of the newest frame): an end at the cut and a start at the same sample are reported
// together; a run that reaches the limit during a silence just ends there,
// as if the silence had lasted. All times count 16 kHz samples since creation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/vad.h"

namespace app_lib::audio::vad {

struct DetectorConfig {
  float positive_speech_threshold = 0.5f;
  float negative_speech_threshold = 0.35f;
  std::uint32_t pre_speech_pad_ms = 300;
  std::uint32_t post_speech_pad_ms = 400;
  std::uint32_t redemption_time_ms = 500;
  std::uint32_t min_speech_time_ms = 250;
  std::size_t max_segment_samples = kMaxSegmentSamples;
  // How far back from the limit a cut may go looking for a quiet frame.
  std::size_t split_search_samples = 3 * kVadSampleRate;
};

struct SpeechStart {
  double start_ms = 0.0;
};

struct SpeechEnd {
  double start_ms = 0.0;
  double end_ms = 0.0;
  std::vector<float> samples;
};

using Transition = std::variant<SpeechStart, SpeechEnd>;

// What the processor needs of a detector; tests can script transitions.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::expected<std::vector<Transition>, std::string> process_frame(std::span<const float> frame) = 0;
  // The samples of the run held open, from its start to the last sample given.
  virtual std::span<const float> active_speech() const noexcept = 0;
  // Closes the open run without a report, as its owner has ended it at
  // end_sample itself; a later run never starts before that sample.
  virtual void abandon_run(std::uint64_t end_sample) = 0;
};

class SpeechDetector final : public Detector {
 public:
  explicit SpeechDetector(DetectorConfig config, std::unique_ptr<SpeechProbabilitySource> source = nullptr);

  // Scores the frame with the source, then advances. Source errors pass
  // through unchanged and leave the detector as it was.
  std::expected<std::vector<Transition>, std::string> process_frame(std::span<const float> frame) override;

  // Advances by one frame of any length whose probability is given.
  std::vector<Transition> advance(std::span<const float> frame, float probability);

  void abandon_run(std::uint64_t end_sample) override;
  // Confirmed or not; empty when there is none.
  std::span<const float> active_speech() const noexcept override { return run_; }
  bool run_confirmed() const noexcept { return state_ == State::confirmed; }
  std::uint64_t samples_seen() const noexcept { return samples_seen_; }
  const DetectorConfig& config() const noexcept { return config_; }

 private:
  enum class State { idle, tentative, confirmed };
  struct ScoredFrame {
    std::uint64_t end_sample;
    float probability;
  };

  void open_run(std::uint64_t frame_start);
  void close_run();
  void split_run(std::uint64_t frame_start, std::vector<Transition>& out);
  void remember(std::span<const float> frame);

  DetectorConfig config_;
  std::unique_ptr<SpeechProbabilitySource> source_;
  std::uint64_t pre_pad_samples_;
  std::uint64_t post_pad_samples_;
  std::uint64_t redemption_samples_;
  std::uint64_t min_speech_samples_;

  State state_ = State::idle;
  std::uint64_t samples_seen_ = 0;
  // The last pre-pad samples, for dating a run's start early.
  std::vector<float> history_;
  std::uint64_t previous_end_sample_ = 0;
  std::uint64_t run_start_sample_ = 0;
  std::uint64_t opening_frame_sample_ = 0;
  std::vector<float> run_;
  std::optional<std::uint64_t> silence_start_sample_;
  std::vector<ScoredFrame> scored_frames_;
};

inline double samples_to_ms(std::uint64_t samples) noexcept {
  return static_cast<double>(samples) * 1000.0 / kVadSampleRate;
}

}  // namespace app_lib::audio::vad
