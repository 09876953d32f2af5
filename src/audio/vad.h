#pragma once
// Voice-activity segmentation of a recording's mixed audio.
//
// Contract:
// - ContinuousVadProcessor::create(input_rate, redemption_ms) builds a processor
//   over the Silero VAD model (embedded in the binary; nothing is downloaded).
//   The pipeline uses create(48000, 500).
// - process_audio(window) brings the window to 16 kHz, runs every whole 30 ms
//   frame through the detector and answers the speech segments that ended in
//   this call (often none). Partial frames wait for the next call.
// - flush() runs the last partial frame (zero-padded), ends a run still open
//   and answers every queued segment. Call it after the last audio.
// - Segments are whole utterances at 16 kHz, times in ms since creation on the
//   detector's 16 kHz clock. A run of speech never grows past
//   kMaxSegmentSamples: longer speech comes out as consecutive segments that
//   meet exactly (no sample lost or repeated), cut at the quietest frame near
//   the limit.
// - Errors are texts. One processor belongs to one task; it takes no locks.
// - create_with_source() takes any SpeechProbabilitySource (tests script the
//   probabilities; the pipeline's tests can use it to fake the model).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::audio::vad {

inline constexpr std::string_view kLogTarget = "app_lib::audio::vad";

inline constexpr std::uint32_t kVadSampleRate = 16'000;
// One detector frame: 30 ms at 16 kHz.
inline constexpr std::size_t kFrameSamples = 480;
// The longest segment handed on: 30 s, the longest piece the transcription
// side sends to the speech worker in one request.
inline constexpr std::size_t kMaxSegmentSamples = 480'000;

struct SpeechSegment {
  std::vector<float> samples;  // 16 kHz mono
  double start_timestamp_ms = 0.0;
  double end_timestamp_ms = 0.0;
};

// Speech probability of each 30 ms frame, frames given in stream order.
class SpeechProbabilitySource {
 public:
  virtual ~SpeechProbabilitySource() = default;
  // frame holds exactly kFrameSamples samples at 16 kHz.
  virtual std::expected<float, std::string> probability(std::span<const float> frame) = 0;
};

// The Silero VAD v5 model on ONNX Runtime.
std::expected<std::unique_ptr<SpeechProbabilitySource>, std::string> make_silero_source();

class Detector;

class ContinuousVadProcessor {
 public:
  // Error: "Failed to create VAD session: {error}".
  static std::expected<ContinuousVadProcessor, std::string> create(std::uint32_t input_sample_rate,
                                                                   std::uint32_t redemption_time_ms);
  static std::expected<ContinuousVadProcessor, std::string> create_with_source(
      std::uint32_t input_sample_rate, std::uint32_t redemption_time_ms,
      std::unique_ptr<SpeechProbabilitySource> source);
  // Over any detector (audio/vad/detector.h); for tests of the processor.
  static ContinuousVadProcessor create_with_detector(std::uint32_t input_sample_rate,
                                                     std::unique_ptr<Detector> detector);

  ContinuousVadProcessor(ContinuousVadProcessor&&) noexcept;
  ContinuousVadProcessor& operator=(ContinuousVadProcessor&&) noexcept;
  ~ContinuousVadProcessor();

  // Samples at the input rate.
  std::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples);
  // Exactly one frame (kFrameSamples) at 16 kHz. Error: "VAD processing failed: {error}".
  std::expected<void, std::string> process_chunk(std::span<const float> frame);
  std::expected<std::vector<SpeechSegment>, std::string> flush();

  // For tests and diagnostics.
  std::uint64_t processed_samples() const noexcept { return processed_samples_; }
  std::size_t buffered_samples() const noexcept { return buffer_.size(); }
  bool in_speech() const noexcept { return in_speech_; }

 private:
  ContinuousVadProcessor(std::unique_ptr<Detector> detector, std::uint32_t input_sample_rate);
  void abandon_open_run(std::uint64_t end_sample);

  std::unique_ptr<Detector> detector_;
  std::vector<float> buffer_;
  std::deque<SpeechSegment> speech_segments_;
  std::vector<float> current_speech_;
  std::size_t chunk_size_ = kFrameSamples;
  std::uint64_t processed_samples_ = 0;
  std::uint64_t speech_start_sample_ = 0;
  std::uint32_t input_sample_rate_ = 0;
  bool in_speech_ = false;
  bool start_logged_ = false;
};

// The conversion of one window to 16 kHz (five-sample mean, then a linear
// pick); nothing carries over between calls. At 16 kHz the input is copied.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_sample_rate);

}  // namespace app_lib::audio::vad
