/*
 * Brings the default output's sound from the device thread to one consumer. create() only checks
 * the output and keeps a reference to it; stream() opens and starts the input stream and moves all
 * that must live with it into an Impl. After that the device callback writes to the ring in
 * TapShared while the consumer alternates poll() and, when nothing is there, woken(). A device
 * error or the release of the stream asks the ring to terminate, which is how the consumer learns
 * of the end.
 */
#include "audio/capture/core_audio.h"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <utility>
#include <vector>

#include "common/log.h"
#include "runtime/notify.h"

namespace app_lib::audio::capture::core_audio {

namespace log = common::log;

// What the device callback and the stream share; the callback holds its own
// reference, so nothing it touches goes away while it may still run.
struct TapShared {
  TapRing ring;
  // Atomic because the device callback and the consumer use it from different threads.
  std::atomic<std::uint32_t> current_sample_rate{0};
  // Plain, not atomic: stream() sets it before the callback exists, and afterwards it is only
  // read.
  std::uint32_t format_rate = 0;
};

// Kept behind a pointer, so moving a CoreAudioStream leaves these members in place and the
// teardown below runs once. `shared` must be set before an Impl is destroyed, since the destructor
// uses it unchecked.
struct CoreAudioStream::Impl {
  std::shared_ptr<TapShared> shared;
  std::shared_ptr<runtime::Notify> wakeups = std::make_shared<runtime::Notify>();
  Waker waker;
  std::unique_ptr<host::InputStream> device;
  host::DevicePtr output;

  ~Impl() {
    log::info(kLogTarget, "CoreAudioStream dropped, signaling termination");
    shared->ring.request_termination(false);
    if (device) {
      // Stop first, then close: closing waits for a callback still running.
      (void)device->pause();
      device.reset();
    }
  }
};

namespace {

// The device callback: the first channel of each float buffer into the ring.
void audio_proc(TapShared& shared, const host::InputBuffer& buffer) {
  // Reads first, so that an unchanged rate costs no write for each buffer.
  if (shared.current_sample_rate.load() != shared.format_rate) shared.current_sample_rate.store(shared.format_rate);
  // The format is checked before the bytes are viewed as floats; a buffer in another format,
  // without frames or without data is dropped whole.
  if (buffer.format != host::SampleFormat::F32 || buffer.frames == 0 || buffer.data == nullptr) return;
  const std::span<const float> samples = buffer.samples<float>();
  // One channel is already what the ring holds, so the buffer goes in without a copy made here.
  if (buffer.channels <= 1) {
    shared.ring.store(samples);
    return;
  }
  // Samples are interleaved by frame. With 2 channels and 3 frames the indexes read are 0, 2 and
  // 4, the left out ones being 1, 3 and 5. stream() asks for one channel, so this serves a device
  // that delivers more.
  std::vector<float> first(buffer.frames);
  for (std::size_t i = 0; i < buffer.frames; ++i) first[i] = samples[i * buffer.channels];
  shared.ring.store(first);
}

}  // namespace

std::expected<CoreAudioCapture, std::string> CoreAudioCapture::create() { return create(host::default_host()); }

// Starts no recording: it only questions the host and fails at the first missing answer, each time
// with its own prefix. The recording itself is opened by stream().
std::expected<CoreAudioCapture, std::string> CoreAudioCapture::create(std::shared_ptr<host::Host> host) {
  log::info(kLogTarget, "🎙️ CoreAudio: Starting Core Audio capture initialization...");
  log::info(kLogTarget, "🎙️ CoreAudio: Getting default output device...");
  // A null host and a host without a default output end in the same error.
  host::DevicePtr output = host ? host->default_output_device() : nullptr;
  if (!output) {
    const std::string status = "no default output device";
    log::error(kLogTarget, "❌ CoreAudio: Failed to get default output device: {}", status);
    return std::unexpected("Failed to get default output device: " + status);
  }
  log::info(kLogTarget, "✅ CoreAudio: Got default output device");

  std::string uid = output->id();
  if (uid.empty()) {
    const std::string status = "the output has no identifier";
    log::error(kLogTarget, "❌ CoreAudio: Failed to get device UID: {}", status);
    return std::unexpected("Failed to get device UID: " + status);
  }
  // A missing name is no error, unlike a missing identifier; the name only serves for display.
  std::string name = output->name().value_or("Unknown");
  log::info(kLogTarget, "✅ CoreAudio: Default output device: '{}' (UID: {})", name, uid);

  // The output's monitor plays the part of a global mono tap.
  log::info(kLogTarget, "🎙️ CoreAudio: Creating process tap (global mono tap)...");
  if (!output->supports_output()) {
    const std::string status = "the device plays nothing that could be recorded";
    log::error(kLogTarget, "❌ CoreAudio: Failed to create process tap: {}", status);
    return std::unexpected("Failed to create process tap: " + status);
  }
  const std::string tap_uid = uid + ".monitor";
  if (auto format = output->default_output_config()) {
    log::info(kLogTarget, "✅ CoreAudio: Process tap created - UID: {}", tap_uid);
    log::info(kLogTarget, "📊 CoreAudio: Tap format - sample_rate: {} Hz, channels: {}", format->sample_rate, 1);
  } else {
    // Not fatal here: stream() asks for the format again and gives up there if it still fails.
    log::warn(kLogTarget, "⚠️ CoreAudio: Tap created but couldn't get format info: {}", format.error());
  }
  log::info(kLogTarget, "✅ CoreAudio: Aggregate device descriptor created");
  log::info(kLogTarget, "✅ CoreAudio: Core Audio capture initialized successfully!");

  CoreAudioCapture capture;
  capture.host_ = std::move(host);
  capture.output_ = std::move(output);
  capture.output_uid_ = std::move(uid);
  capture.output_name_ = std::move(name);
  return capture;
}

// Takes the capture by value, so a failed attempt uses it up as well and a retry starts again at
// create(). The shared state has to exist before the device is built, because both handlers refer
// to it.
std::expected<CoreAudioStream, std::string> CoreAudioCapture::stream(CoreAudioCapture capture) {
  log::info(kLogTarget, "🎙️ CoreAudio: Creating CoreAudioStream...");
  auto format = capture.output_->default_output_config();
  if (!format) {
    log::error(kLogTarget, "❌ CoreAudio: Failed to get tap ASBD: {}", format.error());
    return std::unexpected("Failed to get tap ASBD: " + format.error());
  }
  // A rate of zero is refused before it can reach the device request or a consumer that reads
  // current_sample_rate().
  if (format->sample_rate == 0) {
    log::error(kLogTarget, "❌ CoreAudio: Failed to create audio format");
    return std::unexpected(std::string("Failed to create audio format"));
  }
  log::info(kLogTarget, "✅ CoreAudio: Tap audio format: {} Hz, {} channels", format->sample_rate, 1);

  auto shared = std::make_shared<TapShared>();
  shared->format_rate = format->sample_rate;
  shared->current_sample_rate.store(format->sample_rate);
  log::info(kLogTarget, "✅ CoreAudio: Initial sample rate: {} Hz", format->sample_rate);

  log::info(kLogTarget, "🎙️ CoreAudio: Starting audio device...");
  log::info(kLogTarget, "🎙️ CoreAudio: Creating aggregate device...");
  // The error handler gets a weak reference: it can end a stream that is still there, but does not
  // keep the ring alive by itself.
  std::weak_ptr<TapShared> weak = shared;
  auto device = capture.output_->build_input_stream(
      host::StreamRequest{format->sample_rate, 1, host::SampleFormat::F32, std::nullopt},
      [shared](const host::InputBuffer& buffer) { audio_proc(*shared, buffer); },
      [weak](const host::StreamError& error) {
        // A monitor whose output went away delivers nothing more: end the
        // stream so its consumer finishes instead of waiting for ever.
        log::warn(kLogTarget, "⚠️ CoreAudio: Tap stream error: {}", error.text);
        if (auto alive = weak.lock()) alive->ring.request_termination(true);
      });
  if (!device) {
    log::error(kLogTarget, "❌ CoreAudio: Failed to create aggregate device: {}", device.error());
    return std::unexpected("Failed to create aggregate device: " + device.error());
  }
  log::info(kLogTarget, "✅ CoreAudio: Aggregate device created");
  log::info(kLogTarget, "🎙️ CoreAudio: Starting audio device...");
  // From here on the callback may run, before the Impl and its waker exist. It needs only the
  // shared state, so early samples go into the ring and wait for the first poll().
  if (auto played = (*device)->play(); !played) {
    // Closes the opened device before the error is reported, as no Impl has taken it over yet.
    device->reset();
    log::error(kLogTarget, "❌ CoreAudio: Failed to start device: {}", played.error());
    return std::unexpected("Failed to start device: " + played.error());
  }
  log::info(kLogTarget, "✅ CoreAudio: Audio device started successfully!");
  log::info(kLogTarget, "📊 CoreAudio: Aggregate device sample_rate: {} Hz", format->sample_rate);
  log::info(kLogTarget, "✅ CoreAudio: CoreAudioStream created successfully!");

  auto impl = std::make_unique<CoreAudioStream::Impl>();
  impl->shared = std::move(shared);
  // The waker refers weakly to the Notify, so a wake-up that comes after the stream's release
  // finds nothing to notify and does nothing.
  impl->waker = [wakeups = std::weak_ptr<runtime::Notify>(impl->wakeups)] {
    if (auto n = wakeups.lock()) n->notify_one();
  };
  // With this move the Impl's destructor becomes responsible for pausing and closing the running
  // device.
  impl->device = std::move(*device);
  impl->output = std::move(capture.output_);
  return CoreAudioStream(std::move(impl));
}

CoreAudioStream::CoreAudioStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because the unique_ptr needs the complete Impl. A
// stream that was moved from has no Impl and may only be destroyed or assigned to.
CoreAudioStream::CoreAudioStream(CoreAudioStream&&) noexcept = default;
CoreAudioStream& CoreAudioStream::operator=(CoreAudioStream&&) noexcept = default;
CoreAudioStream::~CoreAudioStream() = default;

Poll CoreAudioStream::poll() { return impl_->shared->ring.poll(impl_->waker); }

boost::asio::awaitable<void> CoreAudioStream::woken() {
  // The coroutine's own reference keeps the Notify alive while it is suspended, even if the stream
  // is released meanwhile.
  std::shared_ptr<runtime::Notify> wakeups = impl_->wakeups;
  co_await wakeups->notified();
}

std::uint32_t CoreAudioStream::current_sample_rate() const noexcept {
  return impl_->shared->current_sample_rate.load(std::memory_order_acquire);
}

std::size_t CoreAudioStream::buffered() const noexcept { return impl_->shared->ring.buffered(); }

}  // namespace app_lib::audio::capture::core_audio
