/*
 * Moves float samples from a producing thread to a consuming one through two positions that only
 * grow, and pairs that with a wake-up handshake. store() writes first and wakes afterwards; poll()
 * pops, and on an empty ring registers its waker and pops again. Samples pass without a lock,
 * while the mutex guards just the waker and its notified flag. The overflow streak and the
 * termination flag are atomics beside them.
 */
#include "audio/capture/tap_ring.h"

#include <algorithm>
#include <utility>

#include "common/log.h"

namespace app_lib::audio::capture::core_audio {

namespace log = common::log;

namespace {
constexpr std::string_view kTarget = "app_lib::audio::capture::core_audio";
}

SampleRing::SampleRing(std::size_t capacity) : data_(capacity), capacity_(capacity) {}

std::size_t SampleRing::write(std::span<const float> samples) noexcept {
  const std::uint64_t write = write_position_.load(std::memory_order_relaxed);
  // An old copy of the read position can only understate the room, so the consumer's atomic is
  // loaded just when the batch seems not to fit.
  if (write - cached_read_ + samples.size() > capacity_) cached_read_ = read_position_.load(std::memory_order_acquire);
  const std::size_t room = capacity_ - static_cast<std::size_t>(write - cached_read_);
  const std::size_t n = std::min(room, samples.size());
  const std::size_t at = static_cast<std::size_t>(write % capacity_);
  // A batch that crosses the end is copied in two parts: with capacity 8, position 6 and n = 5,
  // two samples go to slots 6 and 7 and three to slots 0 to 2.
  const std::size_t first = std::min(n, capacity_ - at);
  std::copy_n(samples.data(), first, data_.data() + at);
  std::copy_n(samples.data() + first, n - first, data_.data());
  // Published after both copies, so a consumer that sees the new position also sees the samples
  // before it.
  write_position_.store(write + n, std::memory_order_release);
  return n;
}

bool SampleRing::pop(float& out) noexcept {
  const std::uint64_t read = read_position_.load(std::memory_order_relaxed);
  if (read == cached_write_) {
    cached_write_ = write_position_.load(std::memory_order_acquire);
    if (read == cached_write_) return false;
  }
  out = data_[static_cast<std::size_t>(read % capacity_)];
  // Frees the slot only after it has been read; earlier, the producer could overwrite it.
  read_position_.store(read + 1, std::memory_order_release);
  return true;
}

std::size_t SampleRing::size() const noexcept {
  // The read position is loaded first: the write position loaded after it is at least as large, so
  // the unsigned difference cannot wrap.
  const std::uint64_t read = read_position_.load(std::memory_order_acquire);
  const std::uint64_t write = write_position_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(write - read);
}

TapRing::TapRing(std::size_t capacity) : ring_(capacity) {}

void TapRing::store(std::span<const float> samples) {
  const std::size_t written = ring_.write(samples);
  if (written < samples.size()) {
    // From the eleventh overflowing callback in a row the consumer cannot keep
    // up: end the stream once it has taken what is stored.
    if (overflow_streak_.fetch_add(1) >= kOverflowStreakLimit) {
      terminate_requested_.store(true);
      return;
    }
  } else {
    overflow_streak_.store(0);
  }
  if (written == 0) return;
  wake_consumer();
}

void TapRing::wake_consumer() {
  Waker waker;
  {
    std::lock_guard lock(waker_state_.mutex);
    // One wake-up is enough until poll() registers again and clears the flag.
    if (waker_state_.notified) return;
    waker_state_.notified = true;
    waker = std::exchange(waker_state_.waker, {});
  }
  // Runs after the lock is released, because a waker that polls at once would need the same mutex.
  if (waker) waker();
}

Poll TapRing::poll(const Waker& waker) {
  float sample = 0.0f;
  if (ring_.pop(sample)) return {PollState::sample, sample};
  if (!terminate_requested_.load()) {
    {
      std::lock_guard lock(waker_state_.mutex);
      waker_state_.notified = false;
      waker_state_.waker = waker;
    }
    // A store between the empty look and the registration found no waker to
    // wake: look again, or the consumer would sleep until the next callback.
    if (ring_.pop(sample)) return {PollState::sample, sample};
    return {PollState::pending, 0.0f};
  }
  log::warn(kTarget, "Stream terminating due to buffer pressure");
  // Samples stored between the empty look above and the flag check are still handed out before the
  // end is reported.
  if (ring_.pop(sample)) return {PollState::sample, sample};
  return {PollState::ended, 0.0f};
}

void TapRing::request_termination(bool wake) {
  terminate_requested_.store(true);
  if (!wake) return;
  Waker waker;
  {
    std::lock_guard lock(waker_state_.mutex);
    waker = std::exchange(waker_state_.waker, {});
    waker_state_.notified = true;
  }
  if (waker) waker();
}

}  // namespace app_lib::audio::capture::core_audio
