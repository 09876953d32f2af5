/*
 * Mixes microphone and system audio into windows, cuts the mix into speech segments and sends
 * those on for transcription. Chunks arrive over a channel and are queued per source in
 * AudioMixerRingBuffer; each extracted pair of windows is mixed and given to the segmenter, whose
 * segments leave through the transcription channel. AudioPipelineManager owns the running task and
 * one sending end of the input channel. Stopping sends flush signals through that channel, drops
 * the sender and waits for the task to end.
 */
#include "audio/pipeline/pipeline.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "common/log.h"

namespace app_lib::audio::pipeline {

namespace log = common::log;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kClosedChannel = "sending on a closed channel";

// How the mixer's log names a device's buffering: (ideal, worst) latency.
std::string_view buffer_pair(InputDeviceKind kind) {
  // These texts only reach the log; the ring buffer is sized from kWindowMs and kWindowsBuffered,
  // whatever the device kind.
  switch (kind) {
    case InputDeviceKind::Wired: return "(20ms, 50ms)";
    case InputDeviceKind::Bluetooth: return "(80ms, 200ms)";
    default: return "(80ms, 180ms)";
  }
}

// Shared by every ring buffer in the process; it only paces the status log.
std::atomic<std::uint64_t> g_add_samples_calls{0};

// Lets the pipeline drive a ContinuousVadProcessor through the Segmenter interface, which tests or
// other callers can implement differently.
class ProcessorSegmenter final : public Segmenter {
 public:
  explicit ProcessorSegmenter(vad::ContinuousVadProcessor processor) : processor_(std::move(processor)) {}
  std::expected<std::vector<SpeechSegment>, std::string> process_audio(std::span<const float> samples) override {
    return processor_.process_audio(samples);
  }
  std::expected<std::vector<SpeechSegment>, std::string> flush() override { return processor_.flush(); }

 private:
  vad::ContinuousVadProcessor processor_;
};

// Suspends the coroutine without blocking its thread. A cancelled wait throws
// boost::system::system_error.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// The processor is created only when the factory is called, because the input rate is not known
// before. A creation error is handed back as the factory's own.
SegmenterFactory voice_activity_segmenter() {
  return [](std::uint32_t input_rate, std::uint32_t redemption_ms) -> std::expected<std::unique_ptr<Segmenter>, std::string> {
    auto processor = vad::ContinuousVadProcessor::create(input_rate, redemption_ms);
    if (!processor) return std::unexpected(std::move(processor.error()));
    return wrap_processor(std::move(*processor));
  };
}

std::unique_ptr<Segmenter> wrap_processor(vad::ContinuousVadProcessor processor) {
  return std::make_unique<ProcessorSegmenter>(std::move(processor));
}

// Flush signals travel in the same channel as audio, marked by ids counted down from the largest
// 64-bit value: n = 0 gives the maximum itself, n = 2 gives the maximum minus 2. They carry no
// samples.
AudioChunk flush_signal(std::uint64_t n) {
  return AudioChunk{{}, 0.0, std::numeric_limits<std::uint64_t>::max() - n, kSegmentSampleRate, DeviceType::Microphone};
}

// Ring buffers ---------------------------------------------------------------

void AudioMixerRingBuffer::Queue::append(std::span<const float> samples) {
  // The samples before head_ are already consumed and are erased only when the append would
  // otherwise outgrow the capacity, which saves moving data on each take. With capacity 100, 90
  // stored and head_ at 60, appending 20 first erases 60, keeps 30 and ends with 50.
  if (head_ > 0 && data_.size() + samples.size() > data_.capacity()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), samples.begin(), samples.end());
}

std::vector<float> AudioMixerRingBuffer::Queue::take(std::size_t n, std::size_t length) {
  // The result starts as silence, so positions from n to length stay zero. n must exceed neither
  // length nor the number of unread samples.
  std::vector<float> out(length, 0.0f);
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(head_), n, out.begin());
  drop(n);
  return out;
}

// Only the read position moves. Once everything is consumed the storage is cleared, and it keeps
// its capacity for the next append.
void AudioMixerRingBuffer::Queue::drop(std::size_t n) {
  head_ += n;
  if (head_ >= data_.size()) {
    data_.clear();
    head_ = 0;
  }
}

// The window length is cut down to whole samples. Members are initialised in declaration order, so
// window_size_ has to be declared before max_buffer_size_, and that before the two queues.
AudioMixerRingBuffer::AudioMixerRingBuffer(std::uint32_t sample_rate)
    : window_size_(static_cast<std::size_t>(static_cast<float>(sample_rate) * static_cast<float>(kWindowMs) / 1000.0f)),
      max_buffer_size_(window_size_ * kWindowsBuffered),
      mic_(max_buffer_size_),
      system_(max_buffer_size_) {}

void AudioMixerRingBuffer::add_samples(DeviceType source, std::vector<float> samples) {
  // Every 200th call across all buffers logs the fill levels, as they are before the new samples
  // are added.
  if ((g_add_samples_calls.fetch_add(1, std::memory_order_relaxed) + 1) % 200 == 0) {
    log::debug(kLogTarget, "📊 Ring buffer status: mic={} samples, sys={} samples (max={})", mic_.size(),
               system_.size(), max_buffer_size_);
  }
  (source == DeviceType::Microphone ? mic_ : system_).append(samples);
  // The oldest samples go first, so the newest audio survives. With a maximum of 1000 and 1200
  // unread, the first 200 are dropped. Each source is trimmed on its own, so an overflow on one
  // side removes nothing from the other.
  if (mic_.size() > max_buffer_size_) {
    const std::size_t excess = mic_.size() - max_buffer_size_;
    log::warn(kLogTarget, "⚠️ Microphone buffer overflow: {} > {} samples, dropping oldest {} samples", mic_.size(),
              max_buffer_size_, excess);
    mic_.drop(excess);
  }
  if (system_.size() > max_buffer_size_) {
    const std::size_t excess = system_.size() - max_buffer_size_;
    log::error(kLogTarget,
               "🔴 SYSTEM AUDIO BUFFER OVERFLOW: {} > {} samples, dropping {} samples - THIS CAUSES DISTORTION!",
               system_.size(), max_buffer_size_, excess);
    system_.drop(excess);
  }
}

std::optional<std::pair<std::vector<float>, std::vector<float>>> AudioMixerRingBuffer::extract_window() {
  if (!has_window()) return std::nullopt;
  // Each side gives up to one window, and a shorter side is filled with silence at its end. Both
  // results therefore have window_size_ samples, and the padded side is left empty.
  auto side = [this](Queue& queue) { return queue.take(std::min(queue.size(), window_size_), window_size_); };
  std::vector<float> mic = side(mic_);
  std::vector<float> system = side(system_);
  return std::pair{std::move(mic), std::move(system)};
}

std::vector<float> ProfessionalAudioMixer::mix_window(std::span<const float> microphone,
                                                      std::span<const float> system) const {
  // The result is as long as the longer input; the missing samples of the shorter one count as
  // silence.
  const std::size_t n = std::max(microphone.size(), system.size());
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float a = i < microphone.size() ? microphone[i] : 0.0f;
    const float b = i < system.size() ? system[i] : 0.0f;
    const float sum = a + b;
    // Sums beyond full scale are clipped to 1 with their sign kept: 0.75 + 0.75 = 1.5 becomes 1.0,
    // -1.5 becomes -1.0, while 0.5 + 0.25 stays 0.75.
    out[i] = std::abs(sum) > 1.0f ? sum / std::abs(sum) : sum;
  }
  return out;
}

// Pipeline -------------------------------------------------------------------

std::expected<AudioPipeline, std::string> AudioPipeline::create(runtime::Receiver<AudioChunk> input,
                                                                runtime::Sender<AudioChunk> transcription,
                                                                std::uint32_t sample_rate,
                                                                std::string_view microphone_name,
                                                                InputDeviceKind microphone_kind,
                                                                std::string_view system_name,
                                                                InputDeviceKind system_kind,
                                                                const SegmenterFactory& segmenter) {
  log::info(kLogTarget, "🎛️ AudioPipeline initializing with device characteristics:");
  log::info(kLogTarget, "   Mic: '{}' ({}) - Buffer: {}", microphone_name, microphone_kind, buffer_pair(microphone_kind));
  log::info(kLogTarget, "   System: '{}' ({}) - Buffer: {}", system_name, system_kind, buffer_pair(system_kind));
  // An empty factory selects the voice activity segmenter. Either one gets the rate of the
  // incoming audio and the same redemption time.
  auto made = segmenter ? segmenter(sample_rate, kRedemptionTimeMs) : voice_activity_segmenter()(sample_rate, kRedemptionTimeMs);
  if (!made) return std::unexpected(std::move(made.error()));  // both channel ends go with the arguments
  log::info(kLogTarget, "VAD-driven pipeline: segments dispatched per speech burst (redemption_time={}ms)",
            kRedemptionTimeMs);
  AudioMixerRingBuffer ring(sample_rate);
  log::info(kLogTarget, "🔊 Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)", kWindowMs,
            ring.window_size(), kWindowMs * kWindowsBuffered, ring.max_buffer_size());
  return AudioPipeline(std::move(*made), std::move(ring), std::move(input), std::move(transcription));
}

// The pipeline is taken by value so that the coroutine owns it; both channel ends and the
// segmenter live until the coroutine is destroyed.
boost::asio::awaitable<void> AudioPipeline::run(AudioPipeline pipeline) {
  log::info(kLogTarget, "VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
  for (;;) {
    auto next = co_await pipeline.input_.recv_for(50ms);
    if (next) {
      pipeline.handle_chunk(std::move(*next));
      continue;
    }
    // A quiet period is no reason to stop. Any other receive error means the senders are gone and
    // leads to the last flush.
    if (next.error() == runtime::RecvTimeoutError::timeout) continue;
    log::info(kLogTarget, "Audio pipeline: sender closed after processing {} chunks", pipeline.processed_chunks_);
    const AudioMixerRingBuffer& ring = pipeline.ring_buffer_;
    if (ring.microphone_samples() > 0 || ring.system_samples() > 0) {
      // Less than a window per source: not segmented, but never dropped unsaid.
      log::info(kLogTarget,
                "Audio pipeline: {} microphone and {} system samples (less than one window) left unprocessed at stop",
                ring.microphone_samples(), ring.system_samples());
    }
    (void)pipeline.flush_remaining_audio();
    log::info(kLogTarget, "VAD-driven audio pipeline ended");
    co_return;
  }
}

void AudioPipeline::handle_chunk(AudioChunk chunk) {
  // Checked before anything is counted or queued, so a signal is not taken for audio. It empties
  // the segmenter only; samples still waiting in the ring buffer stay there for later chunks to
  // complete.
  if (recording_state::is_flush_signal(chunk.chunk_id)) {
    log::info(kLogTarget, "📥 Received FLUSH signal #{} - flushing VAD processor",
              std::numeric_limits<std::uint64_t>::max() - chunk.chunk_id);
    (void)flush_remaining_audio();
    return;
  }
  ++processed_chunks_;
  ring_buffer_.add_samples(chunk.device_type, std::move(chunk.samples));
  // A chunk's length is independent of the window size, so one chunk may complete several windows
  // or none.
  while (ring_buffer_.has_window()) {
    auto windows = ring_buffer_.extract_window();
    if (!windows) break;
    const std::vector<float> mixed = mixer_.mix_window(windows->first, windows->second);
    auto segments = segmenter_->process_audio(mixed);
    if (!segments) {
      log::warn(kLogTarget, "⚠️ VAD error: {}", segments.error());
      // Only the window that failed is lost; the loop goes on with the next one.
      continue;
    }
    send_segments(std::move(*segments), SegmentKind::live);
  }
}

std::expected<void, std::string> AudioPipeline::flush_remaining_audio() {
  log::info(kLogTarget, "Flushing remaining audio from pipeline (processed {} chunks)", processed_chunks_);
  auto segments = segmenter_->flush();
  if (!segments) {
    log::warn(kLogTarget, "Failed to flush VAD processor: {}", segments.error());
    // A failed flush is logged and still answered as success, which is why both callers can ignore
    // the result.
    return {};
  }
  send_segments(std::move(*segments), SegmentKind::final);
  return {};
}

void AudioPipeline::send_segments(std::vector<SpeechSegment> segments, SegmentKind kind) {
  for (SpeechSegment& segment : segments) {
    const double duration = segment.end_timestamp_ms - segment.start_timestamp_ms;
    // Read before the samples are moved into the chunk, as the later log lines need it.
    const std::size_t n = segment.samples.size();
    // The sample count decides, not the duration computed from the timestamps, which is only
    // logged. A segment of exactly kMinSegmentSamples is sent.
    if (n < kMinSegmentSamples) {
      if (kind == SegmentKind::live) {
        log::debug(kLogTarget, "⏭️ Dropping short VAD segment: {:.1f}ms ({} samples < 800)", duration, n);
      } else {
        log::info(kLogTarget, "⏭️ Skipping short final segment: {:.1f}ms ({} samples < 800)", duration, n);
      }
      continue;
    }
    if (kind == SegmentKind::live) {
      log::info(kLogTarget, "📤 Sending VAD segment: {:.1f}ms, {} samples", duration, n);
    } else {
      log::info(kLogTarget, "📤 Sending final VAD segment to Whisper: {:.1f}ms duration, {} samples", duration, n);
    }
    // The start time changes from milliseconds to seconds, so 1500 ms becomes 1.5. The chunk is
    // labelled as microphone audio although its samples come from the mix of both sources.
    AudioChunk chunk{std::move(segment.samples), segment.start_timestamp_ms / 1000.0, segment_counter_,
                     kSegmentSampleRate, DeviceType::Microphone};
    if (auto sent = transcription_.send(std::move(chunk)); !sent) {
      if (kind == SegmentKind::live) {
        log::warn(kLogTarget, "Failed to send VAD segment: {}", kClosedChannel);
      } else {
        log::warn(kLogTarget, "Failed to send final VAD segment: {}", kClosedChannel);
      }
      // Skips the increment below, so ids are used up only by segments that were sent: if sending
      // number 7 fails, the next segment is tried as number 7 again.
      continue;
    }
    ++segment_counter_;
  }
}

// Manager --------------------------------------------------------------------

struct AudioPipelineManager::Outcome {
  // Guards both fields below, which the task writes at its end and the manager reads after waiting
  // for it.
  std::mutex mutex;
  bool completed = false;
  std::string failure;  // why the task did not complete
};

namespace {

// Runs the pipeline and records how it ended. Exceptions derived from std::exception are turned
// into text here instead of leaving the task, so the manager can log them when it stops. The
// outcome is shared because the task and the manager each need it for their own lifetime.
boost::asio::awaitable<void> supervised(AudioPipeline pipeline, std::shared_ptr<AudioPipelineManager::Outcome> outcome) {
  std::string failure;
  try {
    co_await AudioPipeline::run(std::move(pipeline));
    std::lock_guard lock(outcome->mutex);
    outcome->completed = true;
    co_return;
  } catch (const boost::system::system_error& error) {
    failure = error.code() == boost::asio::error::operation_aborted ? std::string("the pipeline task was cancelled")
                                                                     : std::string(error.what());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::lock_guard lock(outcome->mutex);
  outcome->failure = std::move(failure);
}

}  // namespace

std::expected<void, std::string> AudioPipelineManager::start(std::shared_ptr<RecordingState> state,
                                                             runtime::Sender<AudioChunk> transcription_sender,
                                                             std::uint32_t sample_rate,
                                                             std::string_view microphone_name,
                                                             InputDeviceKind microphone_kind,
                                                             std::string_view system_name,
                                                             InputDeviceKind system_kind) {
  log::info(kLogTarget, "🎙️ Starting pipeline with device info:");
  log::info(kLogTarget, "   Microphone: '{}' ({})", microphone_name, microphone_kind);
  log::info(kLogTarget, "   System Audio: '{}' ({})", system_name, system_kind);
  // The runtime from the options comes first, then the caller's. The check precedes any change to
  // the state, so a refused start leaves the recording untouched.
  std::optional<runtime::RuntimeHandle> runtime = options_.runtime ? options_.runtime : runtime::RuntimeHandle::current();
  if (!runtime) return std::unexpected(std::string("The audio pipeline needs an asynchronous runtime"));

  auto [input_sender, input_receiver] = runtime::channel<AudioChunk>();
  auto pipeline = AudioPipeline::create(std::move(input_receiver), std::move(transcription_sender), sample_rate,
                                        microphone_name, microphone_kind, system_name, system_kind, options_.segmenter);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  // Set only once the pipeline exists, so a failed creation does not leave the state with a sender
  // nobody reads from. The manager keeps its own sender for the flush signals, which is why this
  // one is not moved.
  state->set_audio_sender(input_sender);

  auto outcome = std::make_shared<Outcome>();
  runtime::TaskHandle handle = runtime->spawn(supervised(std::move(*pipeline), outcome));
  task_ = Running{std::move(handle), std::move(outcome)};
  input_sender_ = std::move(input_sender);
  log::info(kLogTarget, "Audio pipeline manager started with mixed audio recording");
  return {};
}

// Asks the pipeline to flush, closes the manager's end of the channel and waits for the task. A
// pipeline failure is only logged; the answer is success on every path, including when nothing was
// started.
boost::asio::awaitable<std::expected<void, std::string>> AudioPipelineManager::force_flush_and_stop() {
  log::info(kLogTarget, "🚀 Force flushing pipeline - processing ALL accumulated audio immediately");
  if (input_sender_) {
    if (auto sent = input_sender_->send(flush_signal(0)); !sent) {
      log::warn(kLogTarget, "Failed to send flush signal: {}", kClosedChannel);
    } else {
      log::info(kLogTarget, "📤 Sent flush signal to pipeline");
      // Gives the pipeline time to work on the first signal before three more follow, numbered 0
      // to 2. Repeated flushes do no harm to the queue, as each is handled like the first.
      co_await sleep_for(20ms);
      for (std::uint64_t n = 0; n < 3; ++n) (void)input_sender_->send(flush_signal(n));
      log::info(kLogTarget, "📤 Sent additional flush signals for reliability");
      co_await sleep_for(10ms);
    }
  }
  // Has to go before the wait below: run() ends only when its channel closes, and this sender
  // would hold it open. The sender given to the recording state is not released here.
  input_sender_.reset();

  // Taken out before the coroutine suspends, so a second call made during the wait finds no task
  // and returns at once.
  std::optional<Running> running = std::exchange(task_, std::nullopt);
  if (!running) co_return std::expected<void, std::string>{};
  co_await running->handle.finished();
  // Locked only after the last suspension, so the mutex is never held across a co_await.
  std::lock_guard lock(running->outcome->mutex);
  if (!running->outcome->completed) {
    // An empty text means the task ended without recording either a completion or a failure, which
    // is reported as a cancellation.
    const std::string failure =
        running->outcome->failure.empty() ? std::string("the pipeline task was cancelled") : running->outcome->failure;
    log::error(kLogTarget, "Pipeline task failed: {}", failure);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::audio::pipeline
