/*
 * Tests LockedBytes, a buffer that lives in its own mapped and locked pages, for its contents, its
 * cleanup and its error texts. Most tests pass in kObservedOps, whose functions log each call in
 * an Observed record, forward it to the system's operations and can be told to fail. The fixture
 * owns that record and publishes it through a global pointer, so the hooks work only while a
 * fixture test is running. Comparing the logged maps, locks and unmaps then shows whether what was
 * mapped was locked and given back.
 */
#include "confidential_security/locked_bytes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace confidential_security {
namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Real memory calls, observed: what was mapped and locked, and what the
// mapping held at the moment it was given back.
struct Observed {
  std::optional<long> page_size;  // unset: ask the system
  bool fail_map = false;
  bool fail_lock = false;
  std::vector<std::pair<void*, std::size_t>> maps, locks, unmaps;
  std::vector<unsigned char> bytes_at_unmap;
};
// The hooks have no parameter for test state, so they find the current record here. Null outside a
// fixture test.
Observed* observed = nullptr;

long observed_page_size() {
  return observed->page_size.value_or(system_locked_memory_ops().page_size());
}
void* observed_map(std::size_t length) {
  // A simulated failure is not logged, so maps lists only calls that reached the system.
  if (observed->fail_map) return MAP_FAILED;
  void* region = system_locked_memory_ops().map(length);
  observed->maps.emplace_back(region, length);
  return region;
}
int observed_lock(void* addr, std::size_t length) {
  // Logged before the outcome is decided, so a refused lock still appears in locks.
  observed->locks.emplace_back(addr, length);
  return observed->fail_lock ? -1 : system_locked_memory_ops().lock(addr, length);
}
void observed_unlock_and_unmap(void* addr, std::size_t length) {
  observed->unmaps.emplace_back(addr, length);
  const auto* bytes = static_cast<const unsigned char*>(addr);
  // The copy has to come before the real unmap, since reading the region afterwards would fault.
  observed->bytes_at_unmap.assign(bytes, bytes + length);
  system_locked_memory_ops().unlock_and_unmap(addr, length);
}
constexpr LockedMemoryOps kObservedOps{observed_page_size, observed_map, observed_lock, observed_unlock_and_unmap};

// mincore fails with ENOMEM when the range holds unmapped pages; any other outcome counts as
// mapped. It writes one byte per page, so two pages need two bytes and the vector has three.
bool is_mapped(void* addr, std::size_t length) {
  std::vector<unsigned char> residency(length / kPage + 1);
  return mincore(addr, length, residency.data()) == 0 || errno != ENOMEM;
}

class LockedBytesTest : public ::testing::Test {
 protected:
  void SetUp() override { observed = &state_; }
  void TearDown() override { observed = nullptr; }
  Observed state_;
};

TEST_F(LockedBytesTest, EmptyInputMapsAndLocksExactlyOnePage) {
  {
    auto locked = LockedBytes::create(std::string_view{}, kObservedOps);
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ(locked->size(), 0u);
    EXPECT_EQ(locked->mapped_size(), kPage);
    EXPECT_TRUE(locked->view().empty());
    ASSERT_EQ(state_.maps.size(), 1u);
    EXPECT_EQ(state_.maps[0].second, kPage);
    EXPECT_EQ(state_.locks, state_.maps);
  }
  // Pairs of address and length are compared, so the release must cover exactly the region that
  // was mapped.
  EXPECT_EQ(state_.unmaps, state_.maps);
}

TEST_F(LockedBytesTest, ContentsRoundTripOverWholePages) {
  for (const std::size_t length : {std::size_t{1}, kPage - 1, kPage, kPage + 1, 3 * kPage}) {
    SCOPED_TRACE(length);
    std::string input(length, '\0');
    for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<char>('a' + i % 26);
    auto locked = LockedBytes::create(input);
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ(locked->view(), input);
    EXPECT_EQ(locked->size(), length);
    // Rounds up to whole pages: with 4096-byte pages, 4097 bytes give (4097 + 4095) / 4096 = 2
    // pages, or 8192 bytes.
    EXPECT_EQ(locked->mapped_size(), (length + kPage - 1) / kPage * kPage);
    // The tail of the last page stays zero.
    const auto* region = static_cast<const unsigned char*>(locked->data());
    for (std::size_t i = length; i < locked->mapped_size(); ++i) ASSERT_EQ(region[i], 0) << "byte " << i;
  }
}

TEST_F(LockedBytesTest, ReleaseWipesTheWholeMappingBeforeUnmapping) {
  void* region = nullptr;
  {
    // Ten bytes over a page take two pages. The nonzero fill makes the zeros captured at unmap
    // proof of a wipe.
    auto locked = LockedBytes::create(std::string(kPage + 10, 's'), kObservedOps);
    ASSERT_TRUE(locked.has_value()) << locked.error();
    region = const_cast<void*>(locked->data());
  }
  EXPECT_EQ(state_.bytes_at_unmap, std::vector<unsigned char>(2 * kPage, 0));
  EXPECT_FALSE(is_mapped(region, 2 * kPage));
}

TEST_F(LockedBytesTest, MovedBufferIsReleasedOnce) {
  {
    auto locked = LockedBytes::create(std::string_view("passphrase"), kObservedOps);
    ASSERT_TRUE(locked.has_value()) << locked.error();
    LockedBytes owner = std::move(*locked);
    EXPECT_EQ(owner.view(), "passphrase");
    // The moved-from object must read as empty, because its destructor still runs at the end of
    // the scope.
    EXPECT_EQ(locked->size(), 0u);
    LockedBytes second = std::move(owner);
    EXPECT_EQ(second.view(), "passphrase");
  }
  EXPECT_EQ(state_.unmaps.size(), 1u);
}

TEST_F(LockedBytesTest, LockFailureUnmapsAndReportsTheLimitText) {
  state_.fail_lock = true;
  auto locked = LockedBytes::create(std::string_view("transcript"), kObservedOps);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(),
            "Cannot lock sensitive memory. Meeting processing is unavailable until the OS memory-lock limit allows "
            "it.");
  ASSERT_EQ(state_.maps.size(), 1u);
  // By now the region is mapped, so the failing create has to give it back itself; no object
  // exists to do it later.
  EXPECT_EQ(state_.unmaps, state_.maps);
  EXPECT_FALSE(is_mapped(state_.maps[0].first, state_.maps[0].second));
}

TEST_F(LockedBytesTest, MapFailureReportsItsTextWithoutLocking) {
  state_.fail_map = true;
  auto locked = LockedBytes::create(std::string_view("x"), kObservedOps);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), "Cannot allocate protected memory");
  EXPECT_TRUE(state_.locks.empty());
}

TEST_F(LockedBytesTest, PageSizeOutsideOneByteToOneMebibyteIsRefused) {
  for (const long page : {0L, -1L, 1024L * 1024 + 1, 4L * 1024 * 1024}) {
    SCOPED_TRACE(page);
    state_.page_size = page;
    auto locked = LockedBytes::create(std::string_view("x"), kObservedOps);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), "Cannot determine memory page size");
  }
  EXPECT_TRUE(state_.maps.empty());

  // The upper bound is inclusive. One byte then takes a whole 1 MiB page, which is really mapped
  // and locked, so the memory-lock limit must allow that much.
  state_.page_size = 1024 * 1024;
  auto largest = LockedBytes::create(std::string_view("x"), kObservedOps);
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->mapped_size(), 1024u * 1024);
}

}  // namespace
}  // namespace confidential_security
