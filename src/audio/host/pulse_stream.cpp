#include "audio/host/pulse_stream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/host/frame_ring.h"
#include "audio/host/pulse_connection.h"
#include "common/log.h"

namespace app_lib::audio::host::pulse {

namespace {

namespace log = common::log;

constexpr std::string_view kLogTarget = "app_lib::audio::host::pulse";

std::expected<pa_sample_format_t, std::string> wire_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    default: return std::unexpected(std::string(kConfigNotSupportedText));
  }
}

std::string backend_failure(std::string_view reason) {
  return std::string("A backend-specific error has occurred: the audio server stream failed: ") + std::string(reason);
}

// What a record and a playback stream share: their own connection, the
// state watch that turns a failure into the error callback, and corking.
class StreamCore {
 public:
  StreamCore(std::unique_ptr<Connection> connection, SampleFormat format, std::uint16_t channels,
             ErrorCallback on_error)
      : connection_(std::move(connection)),
        format_(format),
        channels_(channels),
        frame_bytes_(sample_format_bytes(format) * channels),
        on_error_(std::move(on_error)) {}

  virtual ~StreamCore() { close(); }
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

 protected:
  // Before anything the callbacks use goes away: the derived streams call
  // this first in their destructors.
  void close() {
    if (!connection_) return;
    if (stream_) {
      Connection::Lock lock(*connection_);
      closing_ = true;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Stops the device thread: no callback of ours runs after this.
    connection_.reset();
  }

  // With the lock held: a new stream in the request's format, its state watched.
  std::expected<pa_buffer_attr, std::string> create_locked(const char* name, const StreamRequest& request) {
    auto wire = wire_format(request.sample_format);
    if (!wire) return std::unexpected(wire.error());
    const pa_sample_spec spec{*wire, request.sample_rate, static_cast<std::uint8_t>(request.channels)};
    if (request.channels == 0 || request.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return std::unexpected(std::string(kConfigNotSupportedText));
    }
    stream_ = pa_stream_new(connection_->context(), name, &spec, nullptr);
    if (!stream_) return std::unexpected("Failed to open the audio stream: " + connection_->error_text_locked());
    pa_stream_set_state_callback(stream_, &StreamCore::on_state, this);
    const std::uint32_t frames = std::max<std::uint32_t>(1, request.buffer_frames.value_or(kDefaultBufferFrames));
    const auto bytes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{frames} * frame_bytes_, std::uint64_t{UINT32_MAX / 2}));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // One buffer per callback: fragsize for records, tlength for playback.
    attr.fragsize = bytes;
    attr.tlength = bytes;
    return attr;
  }

  // With the lock held, after the connect call: waits until the stream is ready.
  std::expected<void, std::string> await_ready_locked() {
    connection_->wait_locked([this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(connect_failure());
    connected_ = true;
    return {};
  }

  std::string connect_failure() const {
    const int error = pa_context_errno(connection_->context());
    if (error == PA_ERR_NOENTITY || error == PA_ERR_KILLED) return std::string(kDeviceGoneText);
    if (error == 0) return "Failed to open the audio stream: the audio server did not answer in time";
    return "Failed to open the audio stream: " + error_text(error);
  }

  std::expected<void, std::string> cork(bool paused) {
    Connection::Lock lock(*connection_);
    if (failed_) return std::unexpected(failure_text_);
    // Set before asking the server, so nothing arriving after pause() is delivered.
    playing_ = !paused;
    struct Outcome {
      bool success = false;
    };
    Outcome outcome;
    const bool in_thread = connection_->in_loop_thread();
    pa_operation* op = pa_stream_cork(
        stream_, paused ? 1 : 0,
        in_thread ? nullptr
                  : +[](pa_stream*, int success, void* data) { static_cast<Outcome*>(data)->success = success != 0; },
        in_thread ? nullptr : &outcome);
    if (!op) return std::unexpected(backend_failure(connection_->error_text_locked()));
    if (in_thread) {
      // Called from our own callback: the loop cannot wait on itself.
      pa_operation_unref(op);
      return {};
    }
    if (!connection_->wait_operation_locked(op) || !outcome.success) {
      if (failed_) return std::unexpected(failure_text_);
      return std::unexpected(backend_failure(connection_->error_text_locked()));
    }
    return {};
  }

  static void on_state(pa_stream* stream, void* self_ptr) {
    auto* self = static_cast<StreamCore*>(self_ptr);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    if (pa_stream_get_state(stream) != PA_STREAM_FAILED || self->closing_ || !self->connected_ || self->failed_) {
      return;
    }
    self->failed_ = true;
    self->playing_ = false;
    StreamError error;
    const pa_context_state_t context_state = pa_context_get_state(self->connection_->context());
    const int code = pa_context_errno(self->connection_->context());
    if (PA_CONTEXT_IS_GOOD(context_state) && (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY)) {
      error.kind = StreamError::Kind::device_gone;
      error.text = std::string(kDeviceGoneText);
    } else {
      error.kind = StreamError::Kind::backend;
      error.text = backend_failure(PA_CONTEXT_IS_GOOD(context_state) ? error_text(code)
                                                                    : "the connection to the audio server was lost");
    }
    self->failure_text_ = error.text;
    self->report_error(error);
  }

  // On the loop's thread, lock held.
  virtual void report_error(const StreamError& error) {
    if (on_error_) on_error_(error);
  }

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  SampleFormat format_;
  std::uint16_t channels_;
  std::size_t frame_bytes_;
  ErrorCallback on_error_;
  // Guarded by the main loop's lock.
  bool playing_ = false;
  bool connected_ = false;
  bool closing_ = false;
  bool failed_ = false;
  std::string failure_text_;
};

// Buffers an input stream's ring holds at least, for streams asking for
// large buffers.
constexpr std::size_t kRingMinBuffers = 16;
// A backlog beyond all reason is not allocated.
constexpr std::uint64_t kMaxRingBytes = std::uint64_t{64} << 20;
// At most this many requested buffers go to the data callback at once, so a
// thread that fell behind catches up in fewer, larger calls.
constexpr std::size_t kCatchUpBuffers = 4;
// How long closing an input stream keeps processing what is still in its
// ring; what is left after that is dropped and counted, so that a stalled
// processing thread cannot hold the close.
constexpr std::chrono::milliseconds kDrainPatience{300};

class RecordStream final : public InputStream, private StreamCore {
 public:
  RecordStream(std::unique_ptr<Connection> connection, const StreamRequest& request, std::string source,
               DataCallback on_data, ErrorCallback on_error, std::chrono::milliseconds backlog,
               std::function<void()> before_each_buffer)
      : StreamCore(std::move(connection), request.sample_format, request.channels, {}),
        source_(std::move(source)),
        rate_(request.sample_rate),
        buffer_frames_(std::max<std::uint32_t>(1, request.buffer_frames.value_or(kDefaultBufferFrames))),
        ring_(frame_bytes_, ring_frames(request.sample_rate, backlog)),
        carry_(frame_bytes_),
        on_data_(std::move(on_data)),
        on_stream_error_(std::move(on_error)),
        before_each_buffer_(std::move(before_each_buffer)) {}

  ~RecordStream() override {
    // The server's thread goes first, so nothing is written into the ring
    // any more; then the processing thread works off what is left and ends.
    close();
    stop_processing();
  }

  std::expected<void, std::string> connect(const StreamRequest& request) {
    {
      Connection::Lock lock(*connection_);
      auto attr = create_locked("capture", request);
      if (!attr) return std::unexpected(attr.error());
      pa_stream_set_read_callback(stream_, &RecordStream::on_read, this);
      // Stay on this device: its loss is reported, never papered over by a move.
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                        PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, source_.c_str(), &*attr, flags) < 0) {
        return std::unexpected(connect_failure());
      }
      if (auto ready = await_ready_locked(); !ready) return ready;
    }
    processor_ = std::thread([this] { process(); });
    return {};
  }

  std::expected<void, std::string> play() override { return cork(false); }
  std::expected<void, std::string> pause() override { return cork(true); }

 private:
  std::size_t ring_frames(std::uint32_t rate, std::chrono::milliseconds backlog) const {
    const auto ms = static_cast<std::uint64_t>(std::clamp<std::int64_t>(backlog.count(), 0, 3'600'000));
    const std::uint64_t wanted =
        std::max(std::uint64_t{rate} * ms / 1000, std::uint64_t{buffer_frames_} * kRingMinBuffers);
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kMaxRingBytes / frame_bytes_));
  }

  // On the server's thread with its lock held: copies and wakes, nothing more.
  static void on_read(pa_stream* stream, std::size_t, void* self_ptr) {
    auto* self = static_cast<RecordStream*>(self_ptr);
    bool wrote = false;
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      // A null pointer with a length is a hole in the recording: nothing to deliver.
      if (data && self->playing_) {
        self->enqueue(static_cast<const unsigned char*>(data), bytes);
        wrote = true;
      }
      pa_stream_drop(stream);
    }
    if (wrote) self->wake();
  }

  // Whole frames into the ring; a frame split across two reads waits in `carry_`.
  void enqueue(const unsigned char* data, std::size_t bytes) {
    if (carry_bytes_ > 0) {
      const std::size_t take = std::min(bytes, frame_bytes_ - carry_bytes_);
      std::memcpy(carry_.data() + carry_bytes_, data, take);
      carry_bytes_ += take;
      data += take;
      bytes -= take;
      if (carry_bytes_ < frame_bytes_) return;
      ring_.push(carry_.data(), 1);
      carry_bytes_ = 0;
    }
    const std::size_t frames = bytes / frame_bytes_;
    if (frames > 0) ring_.push(data, frames);
    const std::size_t rest = bytes - frames * frame_bytes_;
    if (rest > 0) {
      std::memcpy(carry_.data(), data + frames * frame_bytes_, rest);
      carry_bytes_ = rest;
    }
  }

  void wake() {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
  }

  // The stream's failure goes the way of its audio: after what was read before it.
  void report_error(const StreamError& error) override {
    pending_error_ = error;
    error_posted_.store(true, std::memory_order_release);
    wake();
  }

  // The processing thread: hands the ring's frames to the data callback.
  void process() {
    pthread_setname_np(pthread_self(), "audio-process");
    const std::size_t chunk_frames = std::min(std::size_t{buffer_frames_} * kCatchUpBuffers, ring_.capacity());
    // 8-byte words: aligned for every sample type.
    std::vector<std::uint64_t> chunk((chunk_frames * frame_bytes_ + 7) / 8);
    auto* out = reinterpret_cast<unsigned char*>(chunk.data());
    for (;;) {
      const std::uint32_t seen = wake_.load(std::memory_order_acquire);
      bool delivered = false;
      while (const std::size_t frames = ring_.pop(out, chunk_frames)) {
        deliver(out, frames);
        delivered = true;
        if (stopping_.load(std::memory_order_acquire)) break;
      }
      if (stopping_.load(std::memory_order_acquire)) break;
      if (!delivered) {
        // Caught up: a burst of drops has ended, and is told once.
        report_drops();
        post_error();
        wake_.wait(seen, std::memory_order_acquire);
      }
    }
    drain(out, chunk_frames);
  }

  // After the server's thread ended: what it read is still processed, up
  // to a bound in time from the close. No buffer is started that would
  // likely overrun it, judged by the one before (a buffer that was held up
  // when the close came is no guide).
  void drain(unsigned char* out, std::size_t chunk_frames) {
    const auto deadline = stop_requested_ + kDrainPatience;
    last_cost_ = {};
    for (;;) {
      if (std::chrono::steady_clock::now() + last_cost_ > deadline) break;
      const std::size_t frames = ring_.pop(out, chunk_frames);
      if (frames == 0) break;
      deliver(out, frames);
    }
    report_drops();
    const std::size_t left = ring_.size();
    if (left > 0) {
      log::warn(kLogTarget, "Audio processing did not keep up on {}: {} frames ({} ms) left unprocessed at stop",
                source_, left, frames_to_ms(left));
    }
    post_error();
  }

  void deliver(const unsigned char* data, std::size_t frames) {
    const auto started = std::chrono::steady_clock::now();
    if (before_each_buffer_) before_each_buffer_();
    if (on_data_) {
      InputBuffer buffer;
      buffer.format = format_;
      buffer.channels = channels_;
      buffer.frames = frames;
      buffer.data = data;
      on_data_(buffer);
    }
    last_cost_ = std::chrono::steady_clock::now() - started;
  }

  void report_drops() {
    const std::uint64_t dropped = ring_.dropped();
    if (dropped == reported_drops_) return;
    const std::uint64_t burst = dropped - reported_drops_;
    reported_drops_ = dropped;
    log::warn(kLogTarget, "Audio processing fell behind on {}: dropped the oldest {} frames ({} ms)", source_, burst,
              frames_to_ms(burst));
  }

  void post_error() {
    if (error_delivered_ || !error_posted_.load(std::memory_order_acquire)) return;
    error_delivered_ = true;
    if (on_stream_error_) on_stream_error_(pending_error_);
  }

  std::uint64_t frames_to_ms(std::uint64_t frames) const { return rate_ == 0 ? 0 : frames * 1000 / rate_; }

  void stop_processing() {
    if (!processor_.joinable()) return;
    stop_requested_ = std::chrono::steady_clock::now();
    stopping_.store(true, std::memory_order_release);
    wake();
    processor_.join();
  }

  std::string source_;
  std::uint32_t rate_;
  std::uint32_t buffer_frames_;
  FrameRing ring_;
  // A partial frame between two reads; the server's thread only.
  std::vector<unsigned char> carry_;
  std::size_t carry_bytes_ = 0;
  DataCallback on_data_;
  ErrorCallback on_stream_error_;
  std::function<void()> before_each_buffer_;
  std::atomic<std::uint32_t> wake_{0};
  // Set before `stopping_`.
  std::chrono::steady_clock::time_point stop_requested_;
  std::atomic<bool> stopping_{false};
  // Written once on the server's thread before `error_posted_` is set.
  StreamError pending_error_;
  std::atomic<bool> error_posted_{false};
  // The processing thread only.
  bool error_delivered_ = false;
  std::chrono::steady_clock::duration last_cost_{};
  std::uint64_t reported_drops_ = 0;
  std::thread processor_;
};

class PlaybackStream final : public OutputStream, private StreamCore {
 public:
  PlaybackStream(std::unique_ptr<Connection> connection, SampleFormat format, std::uint16_t channels,
                 OutputCallback on_data, ErrorCallback on_error)
      : StreamCore(std::move(connection), format, channels, std::move(on_error)), on_data_(std::move(on_data)) {}
  ~PlaybackStream() override { close(); }

  std::expected<void, std::string> connect(const std::string& sink, const StreamRequest& request) {
    Connection::Lock lock(*connection_);
    auto attr = create_locked("playback", request);
    if (!attr) return std::unexpected(attr.error());
    pa_stream_set_write_callback(stream_, &PlaybackStream::on_write, this);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, sink.c_str(), &*attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(connect_failure());
    }
    return await_ready_locked();
  }

  std::expected<void, std::string> play() override { return cork(false); }
  std::expected<void, std::string> pause() override { return cork(true); }

 private:
  // On the loop's thread: fills what the server asks for in the server's own buffer.
  static void on_write(pa_stream* stream, std::size_t wanted, void* self_ptr) {
    auto* self = static_cast<PlaybackStream*>(self_ptr);
    while (wanted >= self->frame_bytes_) {
      void* data = nullptr;
      std::size_t bytes = wanted;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) break;
      const std::size_t frames = bytes / self->frame_bytes_;
      if (frames == 0) {
        pa_stream_cancel_write(stream);
        break;
      }
      bytes = frames * self->frame_bytes_;
      // The server fills its buffer before play(): with silence, not the callback's sound.
      if (self->playing_ && self->on_data_) {
        self->on_data_(OutputBuffer{self->format_, self->channels_, frames, data});
      } else {
        std::memset(data, 0, bytes);
      }
      if (pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      wanted -= std::min(wanted, bytes);
    }
  }

  OutputCallback on_data_;
};

}  // namespace

std::expected<std::unique_ptr<InputStream>, std::string> open_record_stream(const PulseOptions& options,
                                                                            const std::string& source,
                                                                            const StreamRequest& request,
                                                                            DataCallback on_data,
                                                                            ErrorCallback on_error) {
  if (!wire_format(request.sample_format) || request.channels == 0 || request.sample_rate == 0) {
    return std::unexpected(std::string(kConfigNotSupportedText));
  }
  auto connection = Connection::open(options, "audio-input");
  if (!connection) return std::unexpected(connection.error());
  auto stream = std::make_unique<RecordStream>(std::move(*connection), request, source, std::move(on_data),
                                               std::move(on_error), options.input_backlog, options.before_each_buffer);
  if (auto connected = stream->connect(request); !connected) return std::unexpected(connected.error());
  return stream;
}

std::expected<std::unique_ptr<OutputStream>, std::string> open_playback_stream(const PulseOptions& options,
                                                                              const std::string& sink,
                                                                              const StreamRequest& request,
                                                                              OutputCallback on_data,
                                                                              ErrorCallback on_error) {
  if (!wire_format(request.sample_format) || request.channels == 0 || request.sample_rate == 0) {
    return std::unexpected(std::string(kConfigNotSupportedText));
  }
  auto connection = Connection::open(options, "audio-output");
  if (!connection) return std::unexpected(connection.error());
  auto stream = std::make_unique<PlaybackStream>(std::move(*connection), request.sample_format, request.channels,
                                                 std::move(on_data), std::move(on_error));
  if (auto connected = stream->connect(sink, request); !connected) return std::unexpected(connected.error());
  return stream;
}

}  // namespace app_lib::audio::host::pulse
