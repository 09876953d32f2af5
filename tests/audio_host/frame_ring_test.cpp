// The frame ring between an audio server's callback and the processing
// thread: order, wrap-around, dropping the oldest frames when full, and a
// producer that overruns a stalled consumer on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/host/frame_ring.h"

namespace {

using app_lib::audio::host::FrameRing;

// Frames of two 16-bit samples, so a frame is never a single byte.
struct Frame {
  std::uint16_t left;
  std::uint16_t right;
};

std::vector<Frame> frames(std::uint16_t from, std::uint16_t count) {
  std::vector<Frame> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    out.push_back({static_cast<std::uint16_t>(from + i), static_cast<std::uint16_t>(~(from + i))});
  }
  return out;
}

std::size_t push(FrameRing& ring, const std::vector<Frame>& f) {
  return ring.push(reinterpret_cast<const unsigned char*>(f.data()), f.size());
}

std::vector<std::uint16_t> pop(FrameRing& ring, std::size_t max) {
  std::vector<Frame> out(max);
  out.resize(ring.pop(reinterpret_cast<unsigned char*>(out.data()), max));
  std::vector<std::uint16_t> ids;
  for (const Frame& f : out) {
    EXPECT_EQ(f.right, static_cast<std::uint16_t>(~f.left)) << "torn frame";
    ids.push_back(f.left);
  }
  return ids;
}

TEST(FrameRing, KeepsOrderAcrossTheWrap) {
  FrameRing ring(sizeof(Frame), 5);
  EXPECT_EQ(push(ring, frames(1, 3)), 0u);
  EXPECT_EQ(pop(ring, 2), (std::vector<std::uint16_t>{1, 2}));
  // 3 is still there; 4..7 wrap past the end of the storage.
  EXPECT_EQ(push(ring, frames(4, 4)), 0u);
  EXPECT_EQ(ring.size(), 5u);
  EXPECT_EQ(pop(ring, 10), (std::vector<std::uint16_t>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(pop(ring, 10).empty());
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(FrameRing, WhenFullTheOldestFramesGive) {
  struct Case {
    const char* what;
    std::uint16_t first_push, second_push;
    std::size_t dropped;
    std::vector<std::uint16_t> left;
  };
  const Case cases[] = {
      {"exactly full", 2, 3, 0, {1, 2, 101, 102, 103}},
      {"one over", 3, 3, 1, {2, 3, 101, 102, 103}},
      {"all old ones", 4, 5, 4, {101, 102, 103, 104, 105}},
      {"more than fits at once", 2, 7, 4, {103, 104, 105, 106, 107}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameRing ring(sizeof(Frame), 5);
    EXPECT_EQ(push(ring, frames(1, c.first_push)), 0u);
    EXPECT_EQ(push(ring, frames(101, c.second_push)), c.dropped);
    EXPECT_EQ(ring.dropped(), c.dropped);
    EXPECT_EQ(pop(ring, 10), c.left);
  }
}

// The producer never waits for a consumer that stalls now and then: what
// the consumer gets is always whole frames, in order, and together with
// the dropped count accounts for every frame written.
TEST(FrameRing, AProducerOverrunningASlowConsumerLosesOnlyWhatItCounts) {
  constexpr std::uint32_t kTotal = 200'000;
  FrameRing ring(sizeof(std::uint32_t) * 2, 257);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<std::uint32_t> block;
    for (std::uint32_t next = 0; next < kTotal;) {
      block.clear();
      const std::uint32_t n = std::min<std::uint32_t>(1 + next % 61, kTotal - next);
      for (std::uint32_t i = 0; i < n; ++i, ++next) {
        block.push_back(next);
        block.push_back(~next);
      }
      ring.push(reinterpret_cast<const unsigned char*>(block.data()), n);
    }
    done.store(true);
  });
  std::vector<std::uint32_t> buffer(2 * 100);
  std::uint64_t received = 0;
  std::int64_t last = -1;
  std::uint32_t round = 0;
  for (;;) {
    const bool finished = done.load();
    const std::size_t n = ring.pop(reinterpret_cast<unsigned char*>(buffer.data()), 1 + round % 100);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(buffer[2 * i + 1], ~buffer[2 * i]) << "torn frame";
      ASSERT_GT(static_cast<std::int64_t>(buffer[2 * i]), last) << "out of order";
      // Within one pop the frames are consecutive: drops fall between pops.
      if (i > 0) {
        ASSERT_EQ(buffer[2 * i], buffer[2 * i - 2] + 1);
      }
      last = buffer[2 * i];
    }
    received += n;
    if (n == 0 && finished) break;
    // A stall now and then lets the producer lap the consumer.
    if (++round % 64 == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(last, kTotal - 1);
  EXPECT_EQ(received + ring.dropped(), kTotal);
}

}  // namespace
