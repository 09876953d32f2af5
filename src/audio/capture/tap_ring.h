#pragma once
// The hand-over between the system-audio tap's device callback (one
// producer) and the task that drains it (one consumer): a lock-free ring of
// float samples, the consumer's wake-up handle, the overflow streak and the
// termination flag.
//
// store() is the callback's side: it keeps what fits and drops the rest of
// that callback; from the eleventh consecutive callback that cannot store
// everything the ring asks to terminate. poll() is the consumer's side: the
// next sample, pending (the waker runs once samples arrive) or ended (only
// after termination was asked for and every stored sample was taken).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace app_lib::audio::capture::core_audio {

inline constexpr std::size_t kTapRingCapacity = 131'072;
// Consecutive overflowing callbacks tolerated before the stream ends.
inline constexpr std::uint32_t kOverflowStreakLimit = 10;

using Waker = std::function<void()>;

struct WakerState {
  std::mutex mutex;
  Waker waker;
  bool notified = false;
};

// Single producer, single consumer; each end publishes its position with
// release order and reads the other's with acquire order.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity);
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Producer: stores the first samples that fit; answers how many.
  std::size_t write(std::span<const float> samples) noexcept;
  // Consumer: the oldest sample, false when empty.
  bool pop(float& out) noexcept;
  // Either side, a snapshot.
  std::size_t size() const noexcept;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::vector<float> data_;
  std::size_t capacity_;
  alignas(64) std::atomic<std::uint64_t> write_position_{0};
  std::uint64_t cached_read_ = 0;  // producer's view
  alignas(64) std::atomic<std::uint64_t> read_position_{0};
  std::uint64_t cached_write_ = 0;  // consumer's view
};

enum class PollState : unsigned char { sample, pending, ended };

struct Poll {
  PollState state = PollState::pending;
  float sample = 0.0f;
};

class TapRing {
 public:
  explicit TapRing(std::size_t capacity = kTapRingCapacity);

  // The callback's side (process_audio_data).
  void store(std::span<const float> samples);
  // The consumer's side; `waker` is kept for the next wake-up when the ring is empty.
  Poll poll(const Waker& waker);

  // Sets the termination flag (never cleared) and, when `wake`, wakes a waiting consumer.
  void request_termination(bool wake);

  bool terminate_requested() const noexcept { return terminate_requested_.load(); }
  std::uint32_t overflow_streak() const noexcept { return overflow_streak_.load(); }
  std::size_t buffered() const noexcept { return ring_.size(); }

 private:
  void wake_consumer();

  SampleRing ring_;
  WakerState waker_state_;
  std::atomic<std::uint32_t> overflow_streak_{0};
  std::atomic<bool> terminate_requested_{false};
};

}  // namespace app_lib::audio::capture::core_audio
