/*
 * Holds the live state of a recording, shared between threads: flags and error counters are
 * atomics, while times, devices, sender and callback are guarded by separate mutexes. Audio chunks
 * pass through it to whichever sender is set, and are dropped during a pause. Errors are counted
 * here and can end the recording through stop_recording(), which releases the sender and devices;
 * cleanup() also clears times, counts and callback. Old senders, devices and callbacks are swapped
 * out under the lock and released after it.
 */
#include "audio/recording_state.h"

#include <utility>

#include "common/log.h"

namespace app_lib::audio::recording_state {

namespace log = app_lib::common::log;

namespace {

// Both limits count from the last start_recording() or cleanup(). The tenth recoverable error
// stops the recording; the total also includes non-recoverable ones, each of which stops it by
// itself.
constexpr std::uint32_t kMaxRecoverableErrors = 10;
constexpr std::uint32_t kMaxTotalErrors = 15;

struct ErrorInfo {
  std::string_view name;
  std::string_view message;
  bool recoverable;
};

// Indexed by the numeric value of AudioError, with no bounds check, so the rows must stay in the
// enum's order and a new error kind needs its row here.
constexpr ErrorInfo kErrors[] = {
    {"DeviceDisconnected", "Audio device was disconnected", true},
    {"StreamFailed", "Audio stream encountered an error", true},
    {"ProcessingFailed", "Audio processing failed", true},
    {"TranscriptionFailed", "Speech transcription failed", true},
    {"ChannelClosed", "Audio channel was closed unexpectedly", false},
    {"InitializationFailed", "Failed to initialize audio system", false},
    {"ConfigurationError", "Audio configuration error", false},
    {"PermissionDenied", "Microphone permission denied", false},
    {"BufferOverflow", "Audio buffer overflow", true},
    {"SampleRateUnsupported", "Audio sample rate not supported", false},
};

const ErrorInfo& info_of(AudioError kind) noexcept { return kErrors[static_cast<std::size_t>(kind)]; }

// Whole seconds plus the nanoseconds beyond them; an injected clock that
// steps backwards reads as no time at all rather than negative time.
double seconds(MonotonicClock::duration elapsed) {
  if (elapsed < MonotonicClock::duration::zero()) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

MonotonicClock::duration since(MonotonicClock::time_point now, MonotonicClock::time_point then) {
  return now > then ? now - then : MonotonicClock::duration::zero();
}

}  // namespace

std::string_view error_name(AudioError kind) noexcept { return info_of(kind).name; }
std::string_view error_message(AudioError kind) noexcept { return info_of(kind).message; }
bool is_recoverable(AudioError kind) noexcept { return info_of(kind).recoverable; }

std::shared_ptr<RecordingState> RecordingState::create(MonotonicNow clock) {
  return std::shared_ptr<RecordingState>(new RecordingState(std::move(clock)));
}

RecordingState::RecordingState(MonotonicNow clock) : clock_(std::move(clock)) {}

// An empty clock_ means the real monotonic clock; an injected one replaces it for the times below.
// It is called while mutexes are held, so it must not call back into this state.
MonotonicClock::time_point RecordingState::now() const { return clock_ ? clock_() : MonotonicClock::now(); }

void RecordingState::start_recording() {
  is_recording_.store(true);
  {
    std::lock_guard lock(recording_start_mutex_);
    recording_start_ = now();
  }
  error_count_.store(0);
  recoverable_error_count_.store(0);
  std::lock_guard lock(last_error_mutex_);
  last_error_.reset();
}

// Can run more than once for a session, as report_error() and cleanup() call it too; a repeat
// finds the slots already empty. Each mutex is let go before the next is taken, so this never
// holds two.
void RecordingState::stop_recording() {
  is_recording_.store(false);
  is_paused_.store(false);
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  // Released outside the locks: dropping the last sender wakes the pipeline.
  std::optional<AudioSender> sender;
  {
    std::lock_guard lock(sender_mutex_);
    sender.swap(audio_sender_);
  }
  sender.reset();
  AudioDevicePtr microphone;
  {
    std::lock_guard lock(microphone_mutex_);
    microphone.swap(microphone_device_);
  }
  AudioDevicePtr system;
  {
    std::lock_guard lock(system_mutex_);
    system.swap(system_device_);
  }
  log::info(kLogTarget, "Recording stopped, device references cleared");
}

std::expected<void, std::string> RecordingState::pause_recording() {
  if (!is_recording_.load()) return std::unexpected(std::string("Cannot pause when not recording"));
  if (is_paused_.load()) return std::unexpected(std::string("Recording is already paused"));
  // The flag goes up before the start time is set. A reader in between sees a pause without a
  // start, which get_current_pause_duration() answers with nullopt and
  // get_active_recording_duration() counts as zero.
  is_paused_.store(true);
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_ = now();
  }
  log::info(kLogTarget, "Recording paused");
  return {};
}

std::expected<void, std::string> RecordingState::resume_recording() {
  if (!is_recording_.load()) return std::unexpected(std::string("Cannot resume when not recording"));
  if (!is_paused_.load()) return std::unexpected(std::string("Recording is not paused"));
  {
    std::lock_guard pause_lock(pause_start_mutex_);
    // Taking the start time out leaves none behind, so one pause is added once. Paused at 10 s and
    // resumed at 14 s adds 4 s to the total.
    const std::optional<MonotonicClock::time_point> started = std::exchange(pause_start_, std::nullopt);
    if (started) {
      const MonotonicClock::duration paused = since(now(), *started);
      {
        std::lock_guard total_lock(total_pause_mutex_);
        total_pause_duration_ += paused;
      }
      log::info(kLogTarget, "Recording resumed after pause of {:.2f}s", seconds(paused));
    }
  }
  is_paused_.store(false);
  return {};
}

std::expected<void, std::string> RecordingState::send_audio_chunk(AudioChunk chunk) {
  // A chunk that arrives during a pause is dropped and reported as success, so the caller doesn't
  // take a pause for an error.
  if (is_paused_.load()) return {};
  // Held across the send, so stop_recording() can't take the sender away midway; chunks after that
  // get kNoSender.
  std::lock_guard lock(sender_mutex_);
  if (!audio_sender_) return std::unexpected(std::string(kNoSender));
  if (!audio_sender_->send(std::move(chunk))) return std::unexpected(std::string(kSendFailed));
  return {};
}

void RecordingState::set_audio_sender(AudioSender sender) {
  // Starts as the new sender and holds the old one after the swap; it is declared outside the
  // locked block so the old one is released unlocked.
  std::optional<AudioSender> previous(std::move(sender));
  {
    std::lock_guard lock(sender_mutex_);
    previous.swap(audio_sender_);
  }
}

void RecordingState::set_error_callback(ErrorCallback callback) {
  {
    std::lock_guard lock(callback_mutex_);
    error_callback_.swap(callback);
  }
  // `callback` now holds the previous one, released here, outside the lock.
}

AudioDevicePtr RecordingState::get_microphone_device() const {
  std::lock_guard lock(microphone_mutex_);
  return microphone_device_;
}

AudioDevicePtr RecordingState::get_system_device() const {
  std::lock_guard lock(system_mutex_);
  return system_device_;
}

void RecordingState::set_microphone_device(AudioDevicePtr device) {
  std::lock_guard lock(microphone_mutex_);
  microphone_device_.swap(device);
}

void RecordingState::set_system_device(AudioDevicePtr device) {
  std::lock_guard lock(system_mutex_);
  system_device_.swap(device);
}

std::optional<double> RecordingState::get_recording_duration() const {
  std::lock_guard lock(recording_start_mutex_);
  if (!recording_start_) return std::nullopt;
  return seconds(since(now(), *recording_start_));
}

double RecordingState::get_total_pause_duration() const {
  std::lock_guard lock(total_pause_mutex_);
  return seconds(total_pause_duration_);
}

std::optional<double> RecordingState::get_current_pause_duration() const {
  if (!is_paused_.load()) return std::nullopt;
  std::lock_guard lock(pause_start_mutex_);
  if (!pause_start_) return std::nullopt;
  return seconds(since(now(), *pause_start_));
}

std::optional<double> RecordingState::get_active_recording_duration() const {
  std::lock_guard start_lock(recording_start_mutex_);
  if (!recording_start_) return std::nullopt;
  // One clock reading serves both spans, so they end at the same instant. Started at 0 s, now 60
  // s, 10 s of finished pauses and a pause open since 55 s: 60 - 10 - 5 = 45 s.
  const MonotonicClock::time_point at = now();
  const double total = seconds(since(at, *recording_start_));
  double paused_total = 0.0;
  {
    std::lock_guard total_lock(total_pause_mutex_);
    paused_total = seconds(total_pause_duration_);
  }
  // Taken after the total's lock is released: resume holds pause_start while
  // it takes the total's, so holding both here could deadlock.
  double current_pause = 0.0;
  if (is_paused_.load()) {
    std::lock_guard pause_lock(pause_start_mutex_);
    if (pause_start_) current_pause = seconds(since(at, *pause_start_));
  }
  return total - paused_total - current_pause;
}

void RecordingState::report_error(AudioError kind) {
  const std::uint32_t total = error_count_.fetch_add(1) + 1;
  if (is_recoverable(kind)) {
    const std::uint32_t recoverable = recoverable_error_count_.fetch_add(1) + 1;
    log::warn(kLogTarget, "Recoverable audio error ({}): {}", recoverable, kind);
    if (recoverable >= kMaxRecoverableErrors) {
      log::error(kLogTarget, "Too many recoverable errors ({}), stopping recording", recoverable);
      stop_recording();
    }
  } else {
    log::error(kLogTarget, "Non-recoverable audio error: {}", kind);
    stop_recording();
  }
  {
    // Recorded after the stop that a fatal error causes and before the callback, so the callback
    // finds last_error() up to date.
    std::lock_guard lock(last_error_mutex_);
    last_error_ = kind;
  }
  {
    // The callback runs with this mutex held; set_error_callback() and cleanup() take the same
    // one, so it must not call either.
    std::lock_guard lock(callback_mutex_);
    if (error_callback_) error_callback_(kind);
  }
  if (total >= kMaxTotalErrors) {
    log::error(kLogTarget, "Too many total audio errors ({}), stopping recording", total);
    stop_recording();
  }
}

void RecordingState::cleanup() {
  stop_recording();
  // The stop released devices and sender already; nothing is left to drop here.
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_.reset();
  }
  ErrorCallback callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback.swap(error_callback_);
  }
  // Destroyed with no lock held, as whatever it captured is released here.
  callback = nullptr;
  {
    std::lock_guard lock(recording_start_mutex_);
    recording_start_.reset();
  }
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_.reset();
  }
  {
    std::lock_guard lock(total_pause_mutex_);
    total_pause_duration_ = MonotonicClock::duration::zero();
  }
  error_count_.store(0);
  recoverable_error_count_.store(0);
}

std::optional<AudioError> RecordingState::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

}  // namespace app_lib::audio::recording_state
