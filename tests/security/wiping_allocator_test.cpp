/*
 * Tests the wiping allocator at three levels. The core functions wipe_alloc, wipe_dealloc and
 * wipe_realloc run against fake system calls that log their arguments, can fail on demand and
 * capture a watched block's bytes just before release. ALLOCATOR is then used as the process uses
 * it, with no fakes. Where the build replaces the global operators new and delete, these are
 * checked for the same alignment limit and for their handling of the new handler.
 */
#include "confidential_security/wiping_allocator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace confidential_security {
namespace {

// Records every system call the core makes; allocations are real but filled
// with a marker so that clearing is visible, and a watched block's bytes are
// captured by free just before it is released.
struct SystemCall {
  std::string name;
  // The call's arguments in order, with 0 where it has no second one. free is logged as 0, 0, so
  // its pointer is not compared.
  std::size_t first = 0;
  std::size_t second = 0;
  bool operator==(const SystemCall&) const = default;
};

// Lets GoogleTest print readable calls when a comparison of logs fails.
std::ostream& operator<<(std::ostream& out, const SystemCall& call) {
  return out << call.name << "(" << call.first << ", " << call.second << ")";
}

constexpr unsigned char kFill = 0xAA;

struct FakeSystem {
  std::vector<SystemCall> calls;
  // Makes the three allocating fakes log the request and then report failure without allocating.
  bool fail = false;
  const void* watched = nullptr;
  std::size_t watched_size = 0;
  std::vector<unsigned char> bytes_at_free;
};

// The fakes are called with the system functions' own parameters, so they reach the test's state
// through this pointer. The fixture sets it; calling a fake outside a fixture test would
// dereference null.
FakeSystem* fake = nullptr;

void* fake_malloc(std::size_t size) {
  fake->calls.push_back({"malloc", size, 0});
  if (fake->fail) return nullptr;
  // malloc(0) may return null, which would look like a failure, so one byte is requested instead.
  // The log keeps the original size.
  void* block = std::malloc(size == 0 ? 1 : size);
  std::memset(block, kFill, size);
  return block;
}

void* fake_calloc(std::size_t count, std::size_t size) {
  fake->calls.push_back({"calloc", count, size});
  // Not filled with the marker, because callers rely on calloc's memory being zero already.
  return fake->fail ? nullptr : std::calloc(count, size);
}

int fake_posix_memalign(void** block, std::size_t align, std::size_t size) {
  fake->calls.push_back({"posix_memalign", align, size});
  // posix_memalign reports failure through its return value and not through errno, so the fake
  // does the same.
  if (fake->fail) return ENOMEM;
  const int error = posix_memalign(block, align, size);
  if (error == 0) std::memset(*block, kFill, size);
  return error;
}

void fake_free(void* block) {
  fake->calls.push_back({"free", 0, 0});
  // The bytes must be copied before std::free, after which reading the block is undefined.
  if (block == fake->watched) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    fake->bytes_at_free.assign(bytes, bytes + fake->watched_size);
  }
  std::free(block);
}

constexpr AllocatorSystemCalls kFakeCalls{fake_malloc, fake_calloc, fake_posix_memalign, fake_free};

class WipingCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &system_; }
  void TearDown() override { fake = nullptr; }

  // A real block of `size` bytes holding 0, 1, 2, ... that free will capture.
  unsigned char* watched_block(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    // Byte i holds i + 1, so in blocks of up to 255 bytes none starts as zero and a wiped byte
    // stands out.
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i + 1);
    system_.watched = block;
    system_.watched_size = size;
    return block;
  }

  FakeSystem system_;
};

struct Route {
  std::size_t size;
  std::size_t align;
  bool zeroed;
  SystemCall expected;
};

TEST_F(WipingCoreTest, RoutesEachRequestToTheSystemCallItsAlignmentNeeds) {
  // In these rows malloc and calloc serve alignments of 8 and 16 that do not exceed the size. The
  // rest go to posix_memalign: 32 and above, and small blocks such as 4 bytes aligned to 8. It
  // accepts only multiples of the pointer size, so alignments 1 and 4 are raised to 8.
  const Route routes[] = {
      {64, 16, false, {"malloc", 64, 0}},
      {16, 16, false, {"malloc", 16, 0}},
      {64, 8, true, {"calloc", 64, 1}},
      {16, 32, false, {"posix_memalign", 32, 16}},
      {4, 8, false, {"posix_memalign", 8, 4}},
      {1, 4, false, {"posix_memalign", 8, 1}},
      {0, 1, false, {"posix_memalign", 8, 0}},
      {100, 4096, false, {"posix_memalign", 4096, 100}},
      {24, 64, true, {"posix_memalign", 64, 24}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(::testing::Message() << "size " << route.size << " align " << route.align << " zeroed "
                                      << route.zeroed);
    system_.calls.clear();
    void* block = wipe_alloc(route.size, route.align, route.zeroed, kFakeCalls);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(system_.calls, std::vector<SystemCall>{route.expected});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % route.align, 0u);
    // In the last row the memory comes from posix_memalign filled with the marker, so zeros here
    // mean that wipe_alloc cleared it.
    if (route.zeroed) {
      const auto* bytes = static_cast<const unsigned char*>(block);
      EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + route.size), std::vector<unsigned char>(route.size, 0));
    }
    std::free(block);
  }
}

TEST_F(WipingCoreTest, AlignmentBeyondTwoToThe31FailsWithoutAnySystemCall) {
  constexpr std::size_t align = std::size_t{1} << 32;
  EXPECT_EQ(wipe_alloc(16, align, false, kFakeCalls), nullptr);
  EXPECT_EQ(wipe_alloc(std::size_t{1} << 40, align, true, kFakeCalls), nullptr);
  EXPECT_TRUE(system_.calls.empty());
}

TEST_F(WipingCoreTest, AlignmentOfExactlyTwoToThe31IsStillAskedFor) {
  // Failing on purpose keeps the test from really asking for a block aligned to 2 GiB; only the
  // logged request matters.
  system_.fail = true;
  EXPECT_EQ(wipe_alloc(64, std::size_t{1} << 31, false, kFakeCalls), nullptr);
  EXPECT_EQ(system_.calls, (std::vector<SystemCall>{{"posix_memalign", std::size_t{1} << 31, 64}}));
}

TEST_F(WipingCoreTest, SystemAllocatorFailureIsNull) {
  system_.fail = true;
  // The three requests take the malloc, calloc and posix_memalign routes in turn. Three logged
  // calls in total mean that none is retried.
  EXPECT_EQ(wipe_alloc(64, 8, false, kFakeCalls), nullptr);
  EXPECT_EQ(wipe_alloc(64, 8, true, kFakeCalls), nullptr);
  EXPECT_EQ(wipe_alloc(8, 64, true, kFakeCalls), nullptr);
  EXPECT_EQ(system_.calls.size(), 3u);
}

TEST_F(WipingCoreTest, FreeWipesExactlyTheBlocksSizeFirst) {
  unsigned char* block = watched_block(32);
  system_.watched_size = 32;  // capture past the wiped size too
  // The block has 32 bytes but is released as 24, so bytes 24 to 31 must still hold 25 to 32. A
  // wipe that ran past the given size would show there.
  wipe_dealloc(block, 24, 8, kFakeCalls);
  ASSERT_EQ(system_.bytes_at_free.size(), 32u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(system_.bytes_at_free[i], 0) << "byte " << i;
  for (std::size_t i = 24; i < 32; ++i) EXPECT_EQ(system_.bytes_at_free[i], i + 1) << "byte " << i;
  EXPECT_EQ(system_.calls, (std::vector<SystemCall>{{"free", 0, 0}}));
}

TEST_F(WipingCoreTest, FreeOfAZeroSizeBlockWritesNothing) {
  // The block really has one byte behind its size of zero. Marking and capturing that byte reveals
  // a stray write.
  unsigned char* block = watched_block(0);
  block[0] = kFill;
  system_.watched_size = 1;
  wipe_dealloc(block, 0, 1, kFakeCalls);
  EXPECT_EQ(system_.bytes_at_free, std::vector<unsigned char>{kFill});
  EXPECT_EQ(system_.calls, (std::vector<SystemCall>{{"free", 0, 0}}));
}

TEST_F(WipingCoreTest, FreeOfNullDoesNothing) {
  wipe_dealloc(nullptr, 16, 8, kFakeCalls);
  EXPECT_TRUE(system_.calls.empty());
}

TEST_F(WipingCoreTest, ShrinkingCopiesTheKeptPrefixAndWipesTheWholeOldBlock) {
  unsigned char* old_block = watched_block(100);
  // Even shrinking moves to a new block, since the 90 bytes cut off would otherwise stay behind
  // unwiped. The log shows the order: allocate first, free the old block last.
  auto* fresh = static_cast<unsigned char*>(wipe_realloc(old_block, 100, 8, 10, kFakeCalls));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old_block);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(fresh[i], i + 1);
  EXPECT_EQ(system_.bytes_at_free, std::vector<unsigned char>(100, 0));
  EXPECT_EQ(system_.calls, (std::vector<SystemCall>{{"malloc", 10, 0}, {"free", 0, 0}}));
  std::free(fresh);
}

TEST_F(WipingCoreTest, GrowingMovesToANewBlock) {
  unsigned char* old_block = watched_block(10);
  // The old block comes from plain malloc; the alignment of 64 is checked on the new one. Only the
  // 10 old bytes are copied, and the other 90 are left unchecked.
  auto* fresh = static_cast<unsigned char*>(wipe_realloc(old_block, 10, 64, 100, kFakeCalls));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fresh) % 64, 0u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(fresh[i], i + 1);
  EXPECT_EQ(system_.bytes_at_free, std::vector<unsigned char>(10, 0));
  EXPECT_EQ(system_.calls, (std::vector<SystemCall>{{"posix_memalign", 64, 100}, {"free", 0, 0}}));
  std::free(fresh);
}

TEST_F(WipingCoreTest, FailedReallocationLeavesTheOldBlockIntact) {
  unsigned char* old_block = watched_block(100);
  system_.fail = true;
  EXPECT_EQ(wipe_realloc(old_block, 100, 8, 10, kFakeCalls), nullptr);
  // No free is logged: on failure the caller still owns the old block, which is why the test
  // releases it.
  EXPECT_EQ(system_.calls, (std::vector<SystemCall>{{"malloc", 10, 0}}));
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(old_block[i], i + 1);
  std::free(old_block);
}

TEST_F(WipingCoreTest, ReallocationRefusesBadAlignmentsAndHugeSizesWithoutAnySystemCall) {
  // Sizes may go up to 2^63 minus the alignment. With alignment 8, 2^63 - 8 is accepted and 2^63 -
  // 7 refused. The alignments 24, 0 and 3 are refused because they are not powers of two.
  constexpr std::size_t limit = std::size_t{1} << 63;
  struct Refused {
    std::size_t align;
    std::size_t new_size;
  };
  const Refused cases[] = {{24, 16}, {0, 16}, {3, 16}, {8, limit - 8 + 1}, {4096, limit - 4096 + 1}, {8, SIZE_MAX}};
  unsigned char* old_block = watched_block(16);
  for (const Refused& refused : cases) {
    SCOPED_TRACE(::testing::Message() << "align " << refused.align << " size " << refused.new_size);
    EXPECT_EQ(wipe_realloc(old_block, 16, refused.align, refused.new_size, kFakeCalls), nullptr);
  }
  EXPECT_TRUE(system_.calls.empty());
  for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(old_block[i], i + 1);

  // The largest size allowed is asked of the system allocator.
  system_.fail = true;
  EXPECT_EQ(wipe_realloc(old_block, 16, 8, limit - 8, kFakeCalls), nullptr);
  EXPECT_EQ(system_.calls, (std::vector<SystemCall>{{"malloc", limit - 8, 0}}));
  std::free(old_block);
}

TEST(WipingAllocator, ProcessAllocatorServesAlignedZeroedAndMovedBlocks) {
  auto* block = static_cast<unsigned char*>(ALLOCATOR.allocate(100, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
  std::memset(block, 7, 100);
  // Size and alignment travel with every call: reallocate is given the old size of 100, and the
  // final deallocate the new size of 300 with the same alignment.
  auto* moved = static_cast<unsigned char*>(ALLOCATOR.reallocate(block, 100, 64, 300));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(moved) % 64, 0u);
  EXPECT_EQ(std::vector<unsigned char>(moved, moved + 100), std::vector<unsigned char>(100, 7));
  ALLOCATOR.deallocate(moved, 300, 64);

  auto* zeroed = static_cast<unsigned char*>(ALLOCATOR.allocate_zeroed(4000, 32));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(zeroed, zeroed + 4000), std::vector<unsigned char>(4000, 0));
  ALLOCATOR.deallocate(zeroed, 4000, 32);
}

#ifdef FENNELSTOW_WIPING_NEW
// This binary runs on the replaced global operators: they follow the
// allocator's rules, not the C++ library's.
TEST(GlobalOperatorNew, FollowsTheWipingAllocatorsRules) {
  const std::align_val_t too_aligned{std::size_t{1} << 32};
  // volatile forces the pointer to be stored and read back, so the compiler cannot settle the
  // comparison from what it assumes about operator new.
  void* volatile refused = ::operator new(16, too_aligned, std::nothrow);
  EXPECT_EQ(refused, nullptr);
  // The surrounding delete consumes the result and would release the block if new returned one;
  // when new throws, it is not reached.
  EXPECT_THROW(::operator delete(::operator new(16, too_aligned), too_aligned), std::bad_alloc);

  // Zero-size requests must still give distinct non-null pointers. One is released through the
  // sized delete and the other through the unsized one.
  void* volatile first = ::operator new(0);
  void* volatile second = ::operator new(0);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  ::operator delete(first, std::size_t{0});
  ::operator delete(second);

  void* volatile page_aligned = ::operator new[](10, std::align_val_t{4096});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page_aligned) % 4096, 0u);
  ::operator delete[](page_aligned, 10, std::align_val_t{4096});

  auto text = std::make_unique<std::string>(1000, 'x');
  // Growing from 1000 to 6000 characters makes the string take a larger buffer and release the old
  // one through the replaced operators.
  text->append(5000, 'y');
  EXPECT_EQ(text->size(), 6000u);
}

// A new handler is a plain function pointer, so the lambda cannot capture and has to count in a
// global.
int handler_calls = 0;

TEST(GlobalOperatorNew, ThrowingFormConsultsTheNewHandlerBeforeGivingUp) {
  handler_calls = 0;
  // operator new calls the handler and tries again for as long as one is installed, so this one
  // removes itself or the loop would not end. The first attempt fails, the handler runs once, the
  // second attempt fails with no handler left, and bad_alloc is thrown.
  std::set_new_handler([] {
    ++handler_calls;
    std::set_new_handler(nullptr);
  });
  EXPECT_THROW(::operator delete(::operator new(16, std::align_val_t{std::size_t{1} << 32})), std::bad_alloc);
  EXPECT_EQ(handler_calls, 1);
}
#else
TEST(GlobalOperatorNew, FollowsTheWipingAllocatorsRules) {
  GTEST_SKIP() << "sanitizer builds keep their runtime's operator new and delete";
}
#endif

}  // namespace
}  // namespace confidential_security
