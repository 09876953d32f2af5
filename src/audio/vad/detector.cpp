#include "audio/vad/detector.h"

#include <algorithm>
#include <utility>

namespace app_lib::audio::vad {
namespace {

std::uint64_t ms_to_samples(std::uint32_t ms) noexcept {
  return static_cast<std::uint64_t>(ms) * kVadSampleRate / 1000;
}

}  // namespace

SpeechDetector::SpeechDetector(DetectorConfig config, std::unique_ptr<SpeechProbabilitySource> source)
    : config_(config),
      source_(std::move(source)),
      pre_pad_samples_(ms_to_samples(config.pre_speech_pad_ms)),
      post_pad_samples_(ms_to_samples(config.post_speech_pad_ms)),
      redemption_samples_(ms_to_samples(config.redemption_time_ms)),
      min_speech_samples_(ms_to_samples(config.min_speech_time_ms)) {
  // A limit below one frame could never be met by a cut at a frame's end.
  config_.max_segment_samples = std::max<std::size_t>(config_.max_segment_samples, 2 * kFrameSamples);
  history_.reserve(pre_pad_samples_ + kFrameSamples);
}

std::expected<std::vector<Transition>, std::string> SpeechDetector::process_frame(std::span<const float> frame) {
  if (!source_) return std::unexpected(std::string("no speech probability source"));
  auto probability = source_->probability(frame);
  if (!probability) return std::unexpected(std::move(probability.error()));
  return advance(frame, *probability);
}

std::vector<Transition> SpeechDetector::advance(std::span<const float> frame, float probability) {
  std::vector<Transition> out;
  const std::uint64_t frame_start = samples_seen_;
  const std::uint64_t frame_end = frame_start + frame.size();
  const bool speech = probability > config_.positive_speech_threshold;
  const bool silence = probability < config_.negative_speech_threshold;

  if (state_ == State::idle && speech) {
    open_run(frame_start);
  } else if (state_ == State::tentative && silence) {
    close_run();
  }

  if (state_ != State::idle) {
    run_.insert(run_.end(), frame.begin(), frame.end());
    scored_frames_.push_back({frame_end, probability});
  }
  remember(frame);
  samples_seen_ = frame_end;

  if (state_ == State::tentative && frame_end - opening_frame_sample_ > min_speech_samples_) {
    state_ = State::confirmed;
    out.emplace_back(SpeechStart{samples_to_ms(run_start_sample_)});
  }

  if (state_ == State::confirmed) {
    if (speech) {
      silence_start_sample_.reset();
    } else if (silence && !silence_start_sample_) {
      silence_start_sample_ = frame_start;
    }
    const bool too_long = frame_end - run_start_sample_ >= config_.max_segment_samples;
    if (silence_start_sample_ && (frame_end - *silence_start_sample_ > redemption_samples_ || too_long)) {
      // A run that reaches the limit during a silence ends there as if the
      // silence had lasted: the rest is silence the next run may pad into.
      const std::uint64_t end = std::min({*silence_start_sample_ + post_pad_samples_, frame_end,
                                          run_start_sample_ + config_.max_segment_samples});
      SpeechEnd done{samples_to_ms(run_start_sample_), samples_to_ms(end), {}};
      done.samples.assign(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(end - run_start_sample_));
      out.emplace_back(std::move(done));
      previous_end_sample_ = end;
      close_run();
    } else if (too_long) {
      split_run(frame_start, out);
    }
  }
  return out;
}

void SpeechDetector::open_run(std::uint64_t frame_start) {
  const std::uint64_t padded = frame_start > pre_pad_samples_ ? frame_start - pre_pad_samples_ : 0;
  run_start_sample_ = std::max(padded, previous_end_sample_);
  opening_frame_sample_ = frame_start;
  state_ = State::tentative;
  silence_start_sample_.reset();
  scored_frames_.clear();
  // history_ ends at frame_start and holds at most the pre-pad.
  const auto lead =
      static_cast<std::size_t>(std::min<std::uint64_t>(frame_start - run_start_sample_, history_.size()));
  run_start_sample_ = frame_start - lead;
  run_.assign(history_.end() - static_cast<std::ptrdiff_t>(lead), history_.end());
}

void SpeechDetector::abandon_run(std::uint64_t end_sample) {
  if (state_ == State::idle) return;
  previous_end_sample_ = std::max(previous_end_sample_, end_sample);
  close_run();
}

void SpeechDetector::close_run() {
  state_ = State::idle;
  run_.clear();
  scored_frames_.clear();
  silence_start_sample_.reset();
}

void SpeechDetector::split_run(std::uint64_t frame_start, std::vector<Transition>& out) {
  // The cut never falls at the end of the newest frame, so the run that goes
  // on always holds at least that frame: a flush right after a cut then
  // still finds speech after the run's start.
  const std::uint64_t limit = std::min(run_start_sample_ + config_.max_segment_samples, frame_start);
  const std::uint64_t search_from = limit > config_.split_search_samples ? limit - config_.split_search_samples : 0;
  // The quietest scored frame ending inside [search_from, limit]; on a tie the
  // later one, so that parts stay long.
  std::optional<ScoredFrame> best;
  for (const ScoredFrame& scored : scored_frames_) {
    if (scored.end_sample <= run_start_sample_ || scored.end_sample > limit) continue;
    if (scored.end_sample < search_from) {
      if (!best || scored.end_sample > best->end_sample) best = scored;  // fallback: nearest below the span
      continue;
    }
    if (!best || best->end_sample < search_from || scored.probability <= best->probability) best = scored;
  }
  // Without a scored frame to cut after (only with a limit of a few frames),
  // cut where the newest frame begins.
  const std::uint64_t cut = best ? best->end_sample : frame_start;
  const auto keep = static_cast<std::ptrdiff_t>(cut - run_start_sample_);

  SpeechEnd part{samples_to_ms(run_start_sample_), samples_to_ms(cut), {}};
  part.samples.assign(run_.begin(), run_.begin() + keep);
  out.emplace_back(std::move(part));
  out.emplace_back(SpeechStart{samples_to_ms(cut)});

  run_.erase(run_.begin(), run_.begin() + keep);
  run_start_sample_ = cut;
  previous_end_sample_ = cut;
  std::erase_if(scored_frames_, [cut](const ScoredFrame& scored) { return scored.end_sample <= cut; });
}

void SpeechDetector::remember(std::span<const float> frame) {
  history_.insert(history_.end(), frame.begin(), frame.end());
  if (history_.size() > pre_pad_samples_) {
    history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(pre_pad_samples_));
  }
}

}  // namespace app_lib::audio::vad
