/*
 * Takes the raw buffers of one capture stream and turns them into numbered, timestamped mono
 * chunks for the recording state. Creation decides which steps a stream gets: a converter if its
 * rate is not 48 kHz, a filter and a normaliser if it is not system audio. Each buffer then passes
 * through mix-down, metering, conversion, filtering and normalising in that order, since the later
 * steps are built for mono at 48 kHz. The state that lasts between buffers sits in one shared
 * block, with a mutex for each stateful part and an atomic chunk counter. Stream errors take a
 * separate path that sorts them by their text.
 */
#include "audio/capture/audio_capture.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/devices/configuration.h"
#include "audio/devices/device_detection.h"
#include "audio/live_levels.h"
#include "common/log.h"

namespace app_lib::audio::capture {

namespace log = common::log;
using audio_processing::HighPassFilter;
using audio_processing::LoudnessNormalizer;
using audio_processing::SincInterpolation;
using audio_processing::SincParameters;
using audio_processing::SincResampler;
using device_detection::InputDeviceKind;

namespace {

constexpr std::string_view kTarget = kPipelineLogTarget;

double rms_of(std::span<const float> samples) {
  // Keeps an empty buffer from dividing zero by zero, which would put NaN in the logged figures.
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (const float x : samples) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace

// Picks filter length and interpolation from 48000 / device_rate, spending more work the more
// samples must be invented. 16000 Hz gives 3.0 and 24000 Hz gives 2.0, both the longest filter;
// 32000 Hz gives 1.5, the middle one; 44100 Hz gives about 1.09, the small upsampling case; 96000
// Hz gives 0.5 and falls through to the shortest filter. The tests run from the highest ratio
// down, so their order matters.
ConverterChoice converter_choice(std::uint32_t device_rate) {
  const double r = static_cast<double>(kPipelineSampleRate) / static_cast<double>(device_rate);
  SincParameters p;
  p.f_cutoff = 0.95;
  p.window = audio_processing::WindowFunction::BlackmanHarris2;
  if (r >= 2.0) {
    p.sinc_len = 512, p.oversampling_factor = 512, p.interpolation = SincInterpolation::Cubic;
    return {p, "High-quality upsampling (sinc_len=512, Cubic interpolation)"};
  }
  if (r >= 1.5) {
    p.sinc_len = 384, p.oversampling_factor = 384, p.interpolation = SincInterpolation::Cubic;
    return {p, "Moderate upsampling (sinc_len=384, Cubic)"};
  }
  if (r > 1.0) {
    p.sinc_len = 256, p.oversampling_factor = 256, p.interpolation = SincInterpolation::Linear;
    return {p, "Small upsampling (sinc_len=256, Linear)"};
  }
  p.sinc_len = 128, p.oversampling_factor = 256, p.interpolation = SincInterpolation::Linear;
  return {p, "Real-time downsampling (sinc_len=128, Linear)"};
}

// Everything the copies of one AudioCapture have in common. The plain fields are written only in
// create, before the block is shared, and are read without a lock afterwards. The optional parts
// are also filled only there; an empty one means its step is skipped or, for the converter,
// replaced by one-shot conversion.
struct AudioCapture::Shared {
  AudioDevicePtr device;
  std::string name;
  std::shared_ptr<RecordingState> state;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  DeviceType device_type = DeviceType::Microphone;
  bool needs_resampling = false;

  std::atomic<std::uint64_t> chunk_counter{0};
  // Lock order: input before converter.
  mutable std::mutex input_mutex;
  // Mono samples at the device rate that have not yet filled a 512-sample chunk.
  std::vector<float> input;
  mutable std::mutex converter_mutex;
  std::optional<SincResampler> converter;
  mutable std::mutex filter_mutex;
  std::optional<HighPassFilter> filter;
  mutable std::mutex normalizer_mutex;
  std::optional<LoudnessNormalizer> normalizer;
};

AudioCapture AudioCapture::create(AudioDevicePtr device, std::shared_ptr<RecordingState> state,
                                  std::uint32_t sample_rate, std::uint16_t channels, DeviceType device_type) {
  auto shared = std::make_shared<Shared>();
  // The name must be copied before the next statement moves the device pointer away.
  shared->name = device ? device->name : std::string();
  shared->device = std::move(device);
  shared->state = std::move(state);
  shared->sample_rate = sample_rate;
  // A count of 0 is treated as mono, which also meets audio_to_mono's need for at least one
  // channel.
  shared->channels = std::max<std::uint16_t>(channels, 1);
  shared->device_type = device_type;
  shared->needs_resampling = sample_rate != kPipelineSampleRate;
  const std::string& name = shared->name;

  const InputDeviceKind kind = InputDeviceKind::detect(name, static_cast<std::uint32_t>(kConverterChunkSize), sample_rate);
  // A rate of 0 is replaced by 48000 to keep the ratio finite. The resulting choice goes unused
  // for such a device, because no converter is created for it below.
  const ConverterChoice choice = converter_choice(sample_rate == 0 ? kPipelineSampleRate : sample_rate);
  if (shared->needs_resampling) {
    log::warn(kTarget, "⚠️ SAMPLE RATE MISMATCH DETECTED ⚠️");
    log::warn(kTarget, "🔄 [{}] Audio device '{}' ({}) reports {} Hz (pipeline expects {} Hz)", device_type, name, kind,
              sample_rate, kPipelineSampleRate);
    log::warn(kTarget, "🔄 Automatic resampling will be applied: {} Hz → {} Hz", sample_rate, kPipelineSampleRate);
    log::info(kTarget, "   Resampling strategy: {}", choice.strategy);
  } else {
    log::info(kTarget, "✅ [{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)", device_type, name, kind,
              sample_rate);
  }

  if (device_type == DeviceType::System) {
    log::info(kTarget, "ℹ️ System audio '{}' captured raw (no enhancement)", name);
  } else {
    log::info(kTarget,
              "ℹ️ RNNoise noise suppression DISABLED for microphone '{}' (flag: RNNOISE_APPLY_ENABLED=false)", name);
    log::info(kTarget, "   Whisper handles noise well internally - RNNoise is optional");
    // Built for the pipeline rate, not the device rate, because filtering comes after conversion.
    shared->filter.emplace(static_cast<float>(kPipelineSampleRate), audio_processing::kHighPassCutoffHz);
    log::info(kTarget, "✅ High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", name);
    if (auto normalizer = LoudnessNormalizer::create(1, kPipelineSampleRate)) {
      shared->normalizer.emplace(std::move(*normalizer));
      log::info(kTarget, "✅ EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)", name);
    } else {
      log::warn(kTarget, "⚠️ Failed to create normalizer for microphone: {}, normalization disabled",
                normalizer.error());
    }
  }

  if (shared->needs_resampling) {
    // A device rate of 0 differs from 48000 and so counts as needing conversion; it is turned into
    // an error here without calling the converter's factory.
    auto converter = sample_rate == 0
                         ? std::expected<SincResampler, std::string>(std::unexpect, "the device reports no sample rate")
                         : SincResampler::create(sample_rate, kPipelineSampleRate, choice.parameters,
                                                 kConverterChunkSize);
    if (converter) {
      shared->converter.emplace(std::move(*converter));
      log::info(kTarget, "✅ Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})", name,
                sample_rate, kPipelineSampleRate, kConverterChunkSize);
      log::info(kTarget, "   Buffering enabled for variable-size chunks (e.g., 320, 512, 1024, etc.)");
    } else {
      log::warn(kTarget, "⚠️ Failed to create persistent resampler: {}, will use fallback", converter.error());
    }
  }
  // Room for 1024 samples: the largest remainder, 511, plus a new buffer of up to 513 fits without
  // reallocating.
  shared->input.reserve(2 * kConverterChunkSize);
  return AudioCapture(std::move(shared));
}

// Handles one device buffer from start to finish on the calling thread. Nothing is metered,
// buffered or counted while the state is not recording.
void AudioCapture::process_audio_data(std::span<const float> samples) const {
  Shared& s = *shared_;
  if (!s.state->is_recording()) return;

  std::vector<float> mono = s.channels > 1 ? audio_processing::audio_to_mono(samples, s.channels)
                                           : std::vector<float>(samples.begin(), samples.end());
  // Metered before conversion, filtering and gain, so the live levels show what the device
  // delivered.
  live_levels::record(s.device_type, mono);

  if (s.needs_resampling) {
    const double input_rms = rms_of(mono);
    std::vector<float> output;
    bool converter_ran = false;
    {
      // Both locks are held from the append to the erase, so that concurrent calls cannot
      // interleave their samples or feed the converter out of order.
      std::unique_lock input_lock(s.input_mutex);
      std::unique_lock converter_lock(s.converter_mutex);
      if (s.converter) {
        converter_ran = true;
        s.input.insert(s.input.end(), mono.begin(), mono.end());
        // An early return sends no chunk and uses no number. With 320-sample buffers the first
        // waits; the second makes 640, converts 512 and leaves 128; the third makes 448 and waits
        // again.
        if (s.input.size() < kConverterChunkSize) return;  // wait for a whole chunk
        std::size_t taken = 0;
        while (s.input.size() - taken >= kConverterChunkSize) {
          const std::span<const float> chunk(s.input.data() + taken, kConverterChunkSize);
          // Advanced before the conversion, so a chunk that fails is also erased below and is not
          // tried again.
          taken += kConverterChunkSize;
          auto converted = s.converter->process(chunk);
          if (!converted) {
            log::warn(kTarget, "⚠️ Persistent resampler processing failed: {}", converted.error());
            break;
          }
          output.insert(output.end(), converted->begin(), converted->end());
        }
        s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(taken));
      }
    }
    // Without a persistent converter each buffer is converted on its own, with no filter history
    // carried over from the one before.
    if (!converter_ran || output.empty()) output = audio_processing::resample_audio(mono, s.sample_rate, kPipelineSampleRate);
    if (!output.empty()) {
      const std::size_t input_count = mono.size();
      mono = std::move(output);
      const std::uint64_t counter = s.chunk_counter.load(std::memory_order_acquire);
      if (counter % 100 == 0) {
        const double ratio = static_cast<double>(kPipelineSampleRate) / static_cast<double>(s.sample_rate);
        const double output_rms = rms_of(mono);
        // Compares this buffer's level with that of the converted output, which may also hold
        // samples kept from earlier buffers, so the percentage is a rough indication. Silent input
        // counts as 100.
        const double preserved = input_rms > 0.0 ? output_rms / input_rms * 100.0 : 100.0;
        std::size_t left = 0;
        // Only tries the lock, so that a log line does not hold up audio; if another thread has
        // it, the backlog is printed as 0.
        if (std::unique_lock lock(s.input_mutex, std::try_to_lock); lock.owns_lock()) left = s.input.size();
        log::info(kTarget, "🔄 [{}] Persistent buffered resampler: {}Hz → {}Hz (ratio: {:.2f}x)", s.device_type,
                  s.sample_rate, kPipelineSampleRate, ratio);
        log::info(kTarget, "\t   Chunk {}: {} → {} samples, RMS preservation: {:.1f}%, buffer: {}", counter,
                  input_count, mono.size(), preserved, left);
      }
    }
  }

  // The high-pass runs first so that low rumble does not count towards the loudness from which the
  // normaliser derives its gain. Each part carries state between buffers and is used under its own
  // lock.
  if (s.device_type == DeviceType::Microphone) {
    {
      std::lock_guard lock(s.filter_mutex);
      if (s.filter) mono = s.filter->process(mono);
    }
    {
      std::lock_guard lock(s.normalizer_mutex);
      if (s.normalizer) {
        mono = s.normalizer->normalize_loudness(mono);
        if (!mono.empty() && s.chunk_counter.load(std::memory_order_acquire) % 200 == 0 &&
            log::enabled(log::Level::debug)) {
          float peak = 0.0f;
          for (const float x : mono) peak = std::max(peak, std::abs(x));
          log::debug(kTarget, "🎤 After normalization chunk {}: RMS={:.4f}, Peak={:.4f}",
                     s.chunk_counter.load(std::memory_order_acquire), rms_of(mono), peak);
        }
      }
    }
  }

  // The number is taken before sending, so a chunk that is refused leaves a gap in the ids the
  // receiver sees.
  const std::uint64_t chunk_id = s.chunk_counter.fetch_add(1, std::memory_order_acq_rel);
  const double timestamp = s.state->get_recording_duration().value_or(0.0);
  recording_state::AudioChunk chunk{std::move(mono), timestamp, chunk_id,
                                    s.needs_resampling ? kPipelineSampleRate : s.sample_rate, s.device_type};
  auto sent = s.state->send_audio_chunk(std::move(chunk));
  if (sent) {
    // The size logged is that of the raw interleaved input, not of the chunk, whose samples have
    // been moved away by now.
    log::debug(kTarget, "Sent audio chunk {} ({} samples)", chunk_id, samples.size());
    return;
  }
  // A pipeline that is not ready drops the chunk without reporting an error. The case is
  // recognised by its wording alone, so changing that text in the sender would turn it into a
  // reported failure.
  if (sent.error().find("Audio pipeline not ready") != std::string::npos) {
    log::debug(kTarget, "Audio pipeline not ready yet, skipping chunk {}", chunk_id);
    return;
  }
  log::warn(kTarget, "Failed to send audio chunk: {}", sent.error());
  s.state->report_error(recording_state::AudioError::ProcessingFailed);
}

// Sorts a stream error by phrases in its lower-cased text, and the first match wins. "Stream
// failed: device disconnected" is therefore a disconnect rather than a general stream failure.
// Text that matches nothing is logged as unknown and still reported as StreamFailed.
void AudioCapture::handle_stream_error(std::string_view error) const {
  const Shared& s = *shared_;
  log::error(kTarget, "Audio stream error for {}: {}", s.name, error);
  std::string lower(error);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  using recording_state::AudioError;
  AudioError kind = AudioError::StreamFailed;
  if (has("device is no longer available") || has("device not found") || has("device disconnected") ||
      has("no such device") || has("device unavailable") || has("device removed")) {
    log::warn(kTarget, "🔌 Device disconnect detected for: {}", s.name);
    kind = AudioError::DeviceDisconnected;
  } else if (has("permission") || has("access denied")) {
    kind = AudioError::PermissionDenied;
  } else if (has("channel closed")) {
    kind = AudioError::ChannelClosed;
  } else if (has("stream") && has("failed")) {
    kind = AudioError::StreamFailed;
  } else {
    log::warn(kTarget, "Unknown audio error: {}", error);
  }
  s.state->report_error(kind);
}

std::uint64_t AudioCapture::chunk_count() const noexcept { return shared_->chunk_counter.load(); }

// May wait for a running conversion, since process_audio_data keeps this lock while it converts.
std::size_t AudioCapture::converter_backlog() const {
  std::lock_guard lock(shared_->input_mutex);
  return shared_->input.size();
}

bool AudioCapture::has_converter() const {
  std::lock_guard lock(shared_->converter_mutex);
  return shared_->converter.has_value();
}

bool AudioCapture::has_filter() const {
  std::lock_guard lock(shared_->filter_mutex);
  return shared_->filter.has_value();
}

bool AudioCapture::has_normalizer() const {
  std::lock_guard lock(shared_->normalizer_mutex);
  return shared_->normalizer.has_value();
}

}  // namespace app_lib::audio::capture
