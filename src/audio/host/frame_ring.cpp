/*
 * Passes fixed-size frames from one producer to one consumer without locks, dropping the oldest
 * when full. head_ and tail_ are running frame counts, so their difference is the fill and their
 * remainder by the capacity is the place in the buffer. push advances tail_ to make room and pop
 * advances it to claim what it copied, so a compare-exchange settles who got there first. The
 * bytes are atomic because both sides may touch the same one at once.
 */
#include "audio/host/frame_ring.h"

#include <algorithm>

namespace app_lib::audio::host {

// Zero sizes are raised to 1, so the remainder by the capacity is always defined.
FrameRing::FrameRing(std::size_t frame_bytes, std::size_t capacity_frames)
    : frame_bytes_(std::max<std::size_t>(1, frame_bytes)),
      capacity_(std::max<std::size_t>(1, capacity_frames)),
      bytes_(std::make_unique<std::atomic<unsigned char>[]>(frame_bytes_ * capacity_)) {}

std::size_t FrameRing::push(const unsigned char* data, std::size_t frames) noexcept {
  std::size_t dropped = 0;
  // Only the newest frames can fit: with a capacity of 4, pushing 6 skips the first 2.
  if (frames > capacity_) {
    dropped = frames - capacity_;
    data += dropped * frame_bytes_;
    frames = capacity_;
  }
  if (frames == 0) return dropped;
  // Relaxed is enough because push alone writes head_, which is also why only one thread may push.
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  std::uint64_t tail = tail_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t used = head - tail;
    if (used + frames <= capacity_) break;
    // With a capacity of 4, 3 frames held and 2 arriving, the excess is 1 and the oldest frame
    // goes.
    const std::uint64_t excess = used + frames - capacity_;
    // On failure the consumer took frames meanwhile: `tail` is reloaded and
    // the room worked out again.
    if (tail_.compare_exchange_weak(tail, tail + excess, std::memory_order_acq_rel, std::memory_order_acquire)) {
      dropped += static_cast<std::size_t>(excess);
      break;
    }
  }
  store(head, data, frames);
  // Published after the bytes, with release order, so a consumer that sees the new head also sees
  // the frames.
  head_.store(head + frames, std::memory_order_release);
  if (dropped > 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
  return dropped;
}

std::size_t FrameRing::pop(unsigned char* out, std::size_t max_frames) noexcept {
  std::uint64_t tail = tail_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    if (head <= tail) return 0;
    // The capacity bound matters when `tail` is stale and head_ has moved on by more than a full
    // ring.
    const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>({head - tail, max_frames, capacity_}));
    if (frames == 0) return 0;
    load(tail, out, frames);
    // Only valid if the producer did not drop (and so perhaps overwrite)
    // these frames while they were copied.
    if (tail_.compare_exchange_strong(tail, tail + frames, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return frames;
    }
  }
}

std::size_t FrameRing::size() const noexcept {
  // The two loads are not one snapshot, so the result is capped and may already be out of date
  // while the other side runs.
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  return head > tail ? static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, capacity_)) : 0;
}

void FrameRing::store(std::uint64_t position, const unsigned char* data, std::size_t frames) noexcept {
  const std::size_t total = capacity_ * frame_bytes_;
  // With a capacity of 4 and 8-byte frames, position 6 is slot 2, byte 16; the copy wraps at byte
  // 32.
  std::size_t at = static_cast<std::size_t>(position % capacity_) * frame_bytes_;
  for (std::size_t i = 0, n = frames * frame_bytes_; i < n; ++i) {
    bytes_[at].store(data[i], std::memory_order_relaxed);
    if (++at == total) at = 0;
  }
}

// What is copied here may mix old and new frames; it counts only once pop's exchange succeeds.
void FrameRing::load(std::uint64_t position, unsigned char* out, std::size_t frames) const noexcept {
  const std::size_t total = capacity_ * frame_bytes_;
  std::size_t at = static_cast<std::size_t>(position % capacity_) * frame_bytes_;
  for (std::size_t i = 0, n = frames * frame_bytes_; i < n; ++i) {
    out[i] = bytes_[at].load(std::memory_order_relaxed);
    if (++at == total) at = 0;
  }
}

}  // namespace app_lib::audio::host
