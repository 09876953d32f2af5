#pragma once
// A bounded single-producer, single-consumer ring of whole audio frames,
// lock-free on both sides. It stands between an audio server's callback
// (the producer, which must never wait) and the thread that processes the
// audio (the consumer). When what the producer writes does not fit, the
// oldest unread frames make room and are counted as dropped: after a stall
// the consumer goes on with the newest audio.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace app_lib::audio::host {

class FrameRing {
 public:
  // `frame_bytes` and `capacity_frames` are at least 1.
  FrameRing(std::size_t frame_bytes, std::size_t capacity_frames);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // Producer only. Stores `frames` whole frames from `data`; answers how
  // many frames were dropped to make room (older ones, or the head of
  // `data` itself when it alone exceeds the capacity).
  std::size_t push(const unsigned char* data, std::size_t frames) noexcept;

  // Consumer only. Moves up to `max_frames` of the oldest frames into
  // `out` (room for that many frames); answers how many.
  std::size_t pop(unsigned char* out, std::size_t max_frames) noexcept;

  // Frames waiting; exact only when the other side is idle.
  std::size_t size() const noexcept;
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t frame_bytes() const noexcept { return frame_bytes_; }
  // Every frame dropped since construction.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  void store(std::uint64_t position, const unsigned char* data, std::size_t frames) noexcept;
  void load(std::uint64_t position, unsigned char* out, std::size_t frames) const noexcept;

  const std::size_t frame_bytes_;
  const std::size_t capacity_;
  // Atomic bytes: after a drop the producer may overwrite frames the
  // consumer is still copying; the consumer then finds the read position
  // moved and throws its copy away.
  std::unique_ptr<std::atomic<unsigned char>[]> bytes_;
  // Frame positions since construction. The producer alone moves `head_`;
  // both move `tail_`, the producer only to drop.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace app_lib::audio::host
