/*
 * Turns a stream of mono float audio at any non-zero rate into timed speech segments at 16 kHz.
 * Incoming samples are resampled if needed, gathered in a buffer and cut into fixed frames, and
 * each frame goes to the detector, whose start and end transitions decide when a segment is
 * queued. Samples short of a full frame wait for the next call, so the end of a stream needs a
 * flush, which pads the last frame and closes speech that is still open. Segment times count from
 * the first processed sample, and the open-run state here must change together with the
 * detector's.
 */
#include "audio/vad.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <utility>
#include <variant>

#include "audio/vad/detector.h"
#include "common/debug_text.h"
#include "common/log.h"

namespace app_lib::audio::vad {
namespace log = common::log;

namespace {

// Beyond this many samples of open speech (62.5 s) a warning is logged.
constexpr std::size_t kLargeSpeechBuffer = 1'000'000;
// Half-width of the smoothing mean: rate / (rate * 0.4), truncated, kept
// within [1, 5]; that is 2 for every rate.
constexpr std::size_t kSmoothingHalfWidth = 2;

}  // namespace

// A rate of 0 is passed through like 16 kHz, which also keeps the ratio below from being 0 and
// dividing the output count. Every call is converted on its own, starting again at position 0.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t input_sample_rate) {
  if (input_sample_rate == kVadSampleRate || input_sample_rate == 0) {
    return std::vector<float>(samples.begin(), samples.end());
  }
  const std::size_t n = samples.size();
  const double ratio = static_cast<double>(input_sample_rate) / kVadSampleRate;

  // A plain moving mean, cut to the buffer at both ends, as the only
  // anti-aliasing: nothing carries over from one window to the next.
  std::vector<float> smoothed(n);
  // With no samples the loop never runs, so n - 1 is not evaluated for n = 0. At i = 0 the mean
  // covers samples 0 to 2 and divides by 3; away from the ends it covers five.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = i >= kSmoothingHalfWidth ? i - kSmoothingHalfWidth : 0;
    const std::size_t to = std::min(n - 1, i + kSmoothingHalfWidth);
    float sum = 0.0f;
    for (std::size_t k = from; k <= to; ++k) sum += samples[k];
    smoothed[i] = sum / static_cast<float>(to - from + 1);
  }

  // The count rounds down: 441 samples at 44100 Hz have ratio 2.75625 and give 160. Output 1 then
  // sits at position 2.75625, so it is smoothed[2] plus 0.75625 of the step to smoothed[3].
  const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio));
  std::vector<float> out;
  out.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    const double position = ratio * static_cast<double>(j);
    const auto k = static_cast<std::size_t>(std::floor(position));
    if (k + 1 < n) {
      const auto fraction = static_cast<float>(position - static_cast<double>(k));
      out.push_back(smoothed[k] + (smoothed[k + 1] - smoothed[k]) * fraction);
    } else if (k + 1 == n) {
      // Reached when upsampling, where the last position can fall past the final sample. At 8000
      // Hz, 80 samples give 160 outputs and output 159 sits at 79.5, with no right neighbour, so
      // sample 79 is repeated.
      out.push_back(smoothed[k]);
    }
  }
  log::debug(kLogTarget, "Resampled from {} samples ({}Hz) to {} samples (16kHz) with anti-aliasing", n,
             input_sample_rate, out.size());
  return out;
}

ContinuousVadProcessor::ContinuousVadProcessor(std::unique_ptr<Detector> detector,
                                               std::uint32_t input_sample_rate)
    : detector_(std::move(detector)), input_sample_rate_(input_sample_rate) {
  buffer_.reserve(2 * kFrameSamples);
}

// Defaulted here, where the detector header is included, because destroying the owned detector
// needs its complete type.
ContinuousVadProcessor::ContinuousVadProcessor(ContinuousVadProcessor&&) noexcept = default;
ContinuousVadProcessor& ContinuousVadProcessor::operator=(ContinuousVadProcessor&&) noexcept = default;
ContinuousVadProcessor::~ContinuousVadProcessor() = default;

std::expected<ContinuousVadProcessor, std::string> ContinuousVadProcessor::create(std::uint32_t input_sample_rate,
                                                                                  std::uint32_t redemption_time_ms) {
  return create_with_source(input_sample_rate, redemption_time_ms, nullptr);
}

// A null source selects the Silero one. The rate is checked first, so a rate of 0 fails before any
// model source is made.
std::expected<ContinuousVadProcessor, std::string> ContinuousVadProcessor::create_with_source(
    std::uint32_t input_sample_rate, std::uint32_t redemption_time_ms,
    std::unique_ptr<SpeechProbabilitySource> source) {
  log::debug(kLogTarget,
             "Creating VAD session with: sample_rate={}Hz, redemption={}ms, min_speech=250ms, input_rate={}Hz",
             kVadSampleRate, redemption_time_ms, input_sample_rate);
  if (input_sample_rate == 0) {
    return std::unexpected(
        std::format("Failed to create VAD session: {}", common::debug_text("input sample rate must not be 0")));
  }
  if (!source) {
    auto silero = make_silero_source();
    if (!silero) {
      return std::unexpected(std::format("Failed to create VAD session: {}", common::debug_text(silero.error())));
    }
    source = std::move(*silero);
  }
  DetectorConfig config;
  config.redemption_time_ms = redemption_time_ms;
  auto detector = std::make_unique<SpeechDetector>(config, std::move(source));
  log::info(kLogTarget, "VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples", input_sample_rate,
            kVadSampleRate, kFrameSamples);
  return ContinuousVadProcessor(std::move(detector), input_sample_rate);
}

// Takes the detector as given and, unlike the other factories, does not refuse a rate of 0; such
// audio is then used unconverted.
ContinuousVadProcessor ContinuousVadProcessor::create_with_detector(std::uint32_t input_sample_rate,
                                                                    std::unique_ptr<Detector> detector) {
  return ContinuousVadProcessor(std::move(detector), input_sample_rate);
}

// Returns the segments completed during this call, oldest first. The queue is emptied only after a
// frame succeeds, so a call too short to fill a frame returns nothing and leaves queued segments
// in place.
std::expected<std::vector<SpeechSegment>, std::string> ContinuousVadProcessor::process_audio(
    std::span<const float> samples) {
  if (input_sample_rate_ == kVadSampleRate) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  } else {
    const std::vector<float> converted = resample_to_16k(samples, input_sample_rate_);
    buffer_.insert(buffer_.end(), converted.begin(), converted.end());
  }

  std::vector<SpeechSegment> result;
  std::size_t consumed = 0;
  while (buffer_.size() - consumed >= chunk_size_) {
    const std::span<const float> frame(buffer_.data() + consumed, chunk_size_);
    // Counted before the frame is processed, so a failing frame is dropped with those before it
    // and not tried again. The buffer is erased only after the loop or on error, since the frame
    // is a view into it.
    consumed += chunk_size_;
    auto done = process_chunk(frame);
    if (!done) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
      // Segments finished earlier in this call go back to the queue, oldest
      // first, and leave with the next call rather than with the error.
      for (auto it = result.rbegin(); it != result.rend(); ++it) speech_segments_.push_front(std::move(*it));
      return std::unexpected(std::move(done.error()));
    }
    while (!speech_segments_.empty()) {
      result.push_back(std::move(speech_segments_.front()));
      speech_segments_.pop_front();
    }
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return result;
}

// Transitions are applied before the frame is stored: the frame that starts speech is kept whole
// in current_speech_, while the one that ends it is not added. A frame that fails leaves the
// speech state and the sample count as they were.
std::expected<void, std::string> ContinuousVadProcessor::process_chunk(std::span<const float> frame) {
  if (current_speech_.size() > kLargeSpeechBuffer) {
    log::warn(kLogTarget, "VAD: Accumulated speech buffer is large: {} samples ({:.1f}s) - possible memory issue",
              current_speech_.size(), static_cast<double>(current_speech_.size()) / kVadSampleRate);
  }
  if (frame.size() != chunk_size_) {
    return std::unexpected(std::format(
        "VAD processing failed: {}",
        common::debug_text(std::format("a frame must hold {} samples, not {}", chunk_size_, frame.size()))));
  }
  auto transitions = detector_->process_frame(frame);
  if (!transitions) {
    return std::unexpected(std::format("VAD processing failed: {}", common::debug_text(transitions.error())));
  }
  if (!transitions->empty()) {
    log::debug(kLogTarget, "VAD transitions at sample {}: {} transitions", processed_samples_, transitions->size());
  }
  for (Transition& transition : *transitions) {
    if (const auto* start = std::get_if<SpeechStart>(&transition)) {
      if (!start_logged_) {
        log::debug(kLogTarget, "VAD: Speech started at {}ms", start->start_ms);
        start_logged_ = true;
      }
      in_speech_ = true;
      // 16 samples make one millisecond at 16 kHz, so a start at 250 ms becomes sample 4000. Flush
      // measures the open run from this position.
      speech_start_sample_ = static_cast<std::uint64_t>(start->start_ms * 16.0);
      current_speech_.clear();
      continue;
    }
    auto& end = std::get<SpeechEnd>(transition);
    const double duration = end.end_ms - end.start_ms;
    if (start_logged_) {
      log::debug(kLogTarget, "VAD: Speech ended at {}ms (duration: {}ms)", end.end_ms, duration);
      start_logged_ = false;
    }
    in_speech_ = false;
    std::vector<float> segment_samples = std::move(end.samples);
    // The detector's own samples take precedence; the frames gathered here stand in only when it
    // supplies none. If both are empty, no segment is queued.
    if (segment_samples.empty()) segment_samples = current_speech_;
    if (!segment_samples.empty()) {
      log::info(kLogTarget, "VAD: Completed speech segment: {}ms duration, {} samples",
                static_cast<std::uint64_t>(duration), segment_samples.size());
      speech_segments_.push_back(SpeechSegment{std::move(segment_samples), end.start_ms, end.end_ms});
      current_speech_.clear();
    }
  }
  if (in_speech_) current_speech_.insert(current_speech_.end(), frame.begin(), frame.end());
  processed_samples_ += frame.size();
  return {};
}

// Drops the open run on both sides, detector and processor, but leaves queued segments alone.
void ContinuousVadProcessor::abandon_open_run(std::uint64_t end_sample) {
  // The detector would otherwise keep the run open and, should audio ever
  // follow, hand the same speech out a second time.
  detector_->abandon_run(end_sample);
  current_speech_.clear();
  in_speech_ = false;
  start_logged_ = false;
}

std::expected<std::vector<SpeechSegment>, std::string> ContinuousVadProcessor::flush() {
  log::debug(kLogTarget, "VAD flush: in_speech={}, current_speech_len={}, buffer_len={}, speech_segments_queued={}",
             in_speech_, current_speech_.size(), buffer_.size(), speech_segments_.size());
  // Taken before padding, because process_chunk adds a whole frame to the count. With 16000
  // samples processed and 100 buffered, the end is 16100, whatever silence is appended.
  const std::uint64_t end_sample = processed_samples_ + buffer_.size();

  if (!buffer_.empty()) {
    std::vector<float> last(std::move(buffer_));
    buffer_.clear();
    // process_chunk accepts only full frames, so the tail is filled up with zeros. If it fails,
    // the tail is gone but queued segments remain for a later call.
    last.resize(chunk_size_, 0.0f);
    if (auto done = process_chunk(last); !done) return std::unexpected(std::move(done.error()));
  }

  // Skipped when the padded frame already ended the speech, as that segment has then been queued
  // in the normal way.
  if (in_speech_ && !current_speech_.empty()) {
    const std::uint64_t start_sample = speech_start_sample_;
    // On either invariant error the open run is given up, so that a later
    // flush still hands out the segments already queued.
    if (start_sample >= end_sample) {
      abandon_open_run(end_sample);
      return std::unexpected(std::format(
          "VAD flush invariant violated: active speech interval [{}, {}) is empty or reversed", start_sample,
          end_sample));
    }
    // The check above keeps this unsigned subtraction from wrapping. A run from 4000 to 16100
    // needs 12100 samples; the detector may hold more, since it has also seen the padding.
    const std::uint64_t needed = end_sample - start_sample;
    const std::span<const float> held = detector_->active_speech();
    if (held.size() < needed) {
      // Read before the run is abandoned, because held is a view of the detector's samples and the
      // message still needs the size.
      const std::size_t held_size = held.size();
      abandon_open_run(end_sample);
      return std::unexpected(std::format(
          "VAD flush invariant violated: Silero active speech buffer has {} samples, but [{}, {}) requires {}",
          held_size, start_sample, end_sample, needed));
    }
    const double start_ms = static_cast<double>(start_sample) / kVadSampleRate * 1000.0;
    const double end_ms = static_cast<double>(end_sample) / kVadSampleRate * 1000.0;
    log::debug(kLogTarget, "VAD flush: Force-ending speech - start={}ms, end={}ms, duration={}ms, samples={}",
               start_ms, end_ms, end_ms - start_ms, needed);
    // Copies just the needed samples, leaving out trailing padding, and must come before the run
    // is abandoned. For samples 4000 to 16100 the times are 250 ms and 1006.25 ms.
    speech_segments_.push_back(SpeechSegment{
        std::vector<float>(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(needed)), start_ms, end_ms});
    abandon_open_run(end_sample);
  }

  // Hands out everything queued in order, including segments kept back by an earlier error, with
  // the force-ended one last.
  std::vector<SpeechSegment> result;
  result.reserve(speech_segments_.size());
  while (!speech_segments_.empty()) {
    result.push_back(std::move(speech_segments_.front()));
    speech_segments_.pop_front();
  }
  return result;
}

}  // namespace app_lib::audio::vad
