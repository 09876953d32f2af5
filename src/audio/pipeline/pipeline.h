#pragma once
// The audio pipeline of a recording: processed 48 kHz device chunks in,
// 16 kHz speech segments out.
//
// One task owns an AudioPipeline. It keeps a ring buffer per source, takes
// 600 ms windows from both side by side (a side that is behind contributes
// what it has, then silence), mixes each pair by summing with a hard clip to
// ±1, and feeds the mix to the voice-activity segmentation. Every completed
// segment of at least 800 samples goes out as an AudioChunk (16 kHz,
// numbered from 0, timestamp = segment start in seconds on the pipeline's
// own clock). Chunks whose id is one of the top eleven values are flush
// signals: the segmentation ends its open run and hands it out.
//
// The manager starts the task (installing the input sender in the
// recording state) and, at the end of a recording, sends the flush signals,
// lets go of its sender and waits for the task to end. The input closes
// once the recording state has released its sender too, which the stop
// flow does first. Log target: "app_lib::audio::pipeline".
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_chunk.h"
#include "audio/devices/device_detection.h"
#include "audio/recording_state.h"
#include "audio/vad.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace app_lib::audio::pipeline {

inline constexpr std::string_view kLogTarget = "app_lib::audio::pipeline";

inline constexpr std::uint32_t kWindowMs = 600;
inline constexpr std::size_t kWindowsBuffered = 8;
inline constexpr std::uint32_t kRedemptionTimeMs = 500;
// Segments shorter than 50 ms at 16 kHz are not worth transcribing.
inline constexpr std::size_t kMinSegmentSamples = 800;
inline constexpr std::uint32_t kSegmentSampleRate = 16'000;

using device_detection::InputDeviceKind;
using recording_state::AudioChunk;
using recording_state::DeviceType;
using recording_state::RecordingState;
using vad::SpeechSegment;

// The speech segmentation the pipeline feeds: the voice-activity processor,
// or a scripted stand-in in tests.
class Segmenter {
 public:
  virtual ~Segmenter() = default;
  virtual std::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples) = 0;
  virtual std::expected<std::vector<SpeechSegment>, std::string> flush() = 0;
};

using SegmenterFactory =
    std::function<std::expected<std::unique_ptr<Segmenter>, std::string>(std::uint32_t input_rate, std::uint32_t redemption_ms)>;

// ContinuousVadProcessor::create (the Silero model).
SegmenterFactory voice_activity_segmenter();
// A processor already made (for example over scripted probabilities).
std::unique_ptr<Segmenter> wrap_processor(vad::ContinuousVadProcessor processor);

// The buffering of one recording's two sources, side by side.
class AudioMixerRingBuffer {
 public:
  explicit AudioMixerRingBuffer(std::uint32_t sample_rate);

  void add_samples(DeviceType source, std::vector<float> samples);
  // Both windows, each exactly window_size() samples; none while neither
  // side holds a whole window.
  std::optional<std::pair<std::vector<float>, std::vector<float>>> extract_window();

  bool has_window() const noexcept { return mic_.size() >= window_size_ || system_.size() >= window_size_; }
  std::size_t window_size() const noexcept { return window_size_; }
  std::size_t max_buffer_size() const noexcept { return max_buffer_size_; }
  std::size_t microphone_samples() const noexcept { return mic_.size(); }
  std::size_t system_samples() const noexcept { return system_.size(); }

 private:
  // A first-in-first-out run of samples in one allocation.
  class Queue {
   public:
    explicit Queue(std::size_t capacity) { data_.reserve(capacity); }
    std::size_t size() const noexcept { return data_.size() - head_; }
    void append(std::span<const float> samples);
    // The first n samples (n <= size()), zero-filled to `length`.
    std::vector<float> take(std::size_t n, std::size_t length);
    void drop(std::size_t n);

   private:
    std::vector<float> data_;
    std::size_t head_ = 0;
  };

  std::size_t window_size_;
  std::size_t max_buffer_size_;
  Queue mic_;
  Queue system_;
};

struct ProfessionalAudioMixer {
  // As long as the longer input; each sum clipped to ±1.
  std::vector<float> mix_window(std::span<const float> microphone, std::span<const float> system) const;
};

class AudioPipeline {
 public:
  // Error: the segmentation's ("Failed to create VAD session: {error}"),
  // after releasing both channel ends. An empty factory takes the
  // voice-activity processor.
  static std::expected<AudioPipeline, std::string> create(runtime::Receiver<AudioChunk> input,
                                                          runtime::Sender<AudioChunk> transcription,
                                                          std::uint32_t sample_rate, std::string_view microphone_name,
                                                          InputDeviceKind microphone_kind,
                                                          std::string_view system_name, InputDeviceKind system_kind,
                                                          const SegmenterFactory& segmenter = {});

  AudioPipeline(AudioPipeline&&) noexcept = default;
  AudioPipeline& operator=(AudioPipeline&&) noexcept = default;

  // The task: runs until the input has closed and been drained, then makes
  // a last flush. Releasing the pipeline afterwards closes its output.
  static boost::asio::awaitable<void> run(AudioPipeline pipeline);

  // One chunk taken from the input: a flush signal, or audio to buffer, mix
  // and segment.
  void handle_chunk(AudioChunk chunk);
  // Ends the open speech run and sends what the segmentation hands out; the
  // ring buffers are not touched. Always succeeds.
  std::expected<void, std::string> flush_remaining_audio();

  std::uint64_t segment_counter() const noexcept { return segment_counter_; }
  std::uint64_t processed_chunks() const noexcept { return processed_chunks_; }
  const AudioMixerRingBuffer& ring_buffer() const noexcept { return ring_buffer_; }

 private:
  AudioPipeline(std::unique_ptr<Segmenter> segmenter, AudioMixerRingBuffer ring, runtime::Receiver<AudioChunk> input,
                runtime::Sender<AudioChunk> transcription)
      : segmenter_(std::move(segmenter)),
        ring_buffer_(std::move(ring)),
        input_(std::move(input)),
        transcription_(std::move(transcription)) {}

  enum class SegmentKind { live, final };
  void send_segments(std::vector<SpeechSegment> segments, SegmentKind kind);

  std::unique_ptr<Segmenter> segmenter_;
  AudioMixerRingBuffer ring_buffer_;
  ProfessionalAudioMixer mixer_;
  runtime::Receiver<AudioChunk> input_;
  runtime::Sender<AudioChunk> transcription_;
  std::uint64_t segment_counter_ = 0;
  std::uint64_t processed_chunks_ = 0;
};

struct PipelineOptions {
  // Empty: the voice-activity processor.
  SegmenterFactory segmenter = {};
  // Where the task runs; empty: the runtime of the calling thread.
  std::optional<runtime::RuntimeHandle> runtime = {};
};

class AudioPipelineManager {
 public:
  explicit AudioPipelineManager(PipelineOptions options = {}) : options_(std::move(options)) {}
  AudioPipelineManager(const AudioPipelineManager&) = delete;
  AudioPipelineManager& operator=(const AudioPipelineManager&) = delete;

  // Builds the pipeline, installs the input sender in `state` and spawns
  // the task. A task already running is let go (it runs on by itself).
  std::expected<void, std::string> start(std::shared_ptr<RecordingState> state,
                                         runtime::Sender<AudioChunk> transcription_sender, std::uint32_t sample_rate,
                                         std::string_view microphone_name, InputDeviceKind microphone_kind,
                                         std::string_view system_name, InputDeviceKind system_kind);

  // Sends the flush signals, lets go of the input and waits (without a
  // limit) for the task to end. Call after RecordingState::stop_recording,
  // or the input never closes.
  boost::asio::awaitable<std::expected<void, std::string>> force_flush_and_stop();

  bool is_running() const noexcept { return task_.has_value(); }

  struct Outcome;

 private:
  struct Running {
    runtime::TaskHandle handle;
    std::shared_ptr<Outcome> outcome;
  };

  PipelineOptions options_;
  std::optional<Running> task_;
  std::optional<runtime::Sender<AudioChunk>> input_sender_;
};

// The flush signal `n` (0 for the first id): empty, id 2^64 − 1 − n, 16 kHz.
AudioChunk flush_signal(std::uint64_t n);

}  // namespace app_lib::audio::pipeline
