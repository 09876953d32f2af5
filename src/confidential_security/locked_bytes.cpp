/*
 * Copies bytes into an anonymous mapping of their own that is locked before anything is written to
 * it. A LockedBytes object is the sole owner of its mapping, and moving hands that ownership on.
 * Destruction and move assignment both end in release(), which wipes, then unlocks and unmaps
 * through the same operations table that made the mapping.
 */
#include "confidential_security/locked_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace confidential_security {

// A zero length leaves `data` untouched, so it may then be null.
void wipe(void* data, std::size_t length) noexcept {
  if (length != 0) explicit_bzero(data, length);
}

namespace {
long sys_page_size() { return sysconf(_SC_PAGESIZE); }
void* sys_map(std::size_t length) {
  return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
}
int sys_lock(void* addr, std::size_t length) {
  if (mlock(addr, length) != 0) return -1;
  // Keep the bytes out of any core dump, whatever the dump handler is.
  madvise(addr, length, MADV_DONTDUMP);
  return 0;
}
void sys_unlock_and_unmap(void* addr, std::size_t length) {
  munlock(addr, length);
  munmap(addr, length);
}
constexpr LockedMemoryOps kSystemOps{sys_page_size, sys_map, sys_lock, sys_unlock_and_unmap};
}  // namespace

const LockedMemoryOps& system_locked_memory_ops() { return kSystemOps; }

std::expected<LockedBytes, std::string> LockedBytes::create(std::span<const std::byte> bytes,
                                                            const LockedMemoryOps& ops) {
  const long page = ops.page_size();
  // sysconf reports failure as -1; the lower bound also keeps the rounding below from dividing by
  // zero.
  if (page < 1 || page > 1024 * 1024) return std::unexpected(std::string(kPageSizeError));
  const std::uint64_t page_u = static_cast<std::uint64_t>(page);
  const std::uint64_t wanted = bytes.size() == 0 ? 1 : bytes.size();
  // Rounds up to whole pages. With 4096-byte pages, 5000 bytes map 8192, and an empty input counts
  // as 1 byte and maps 4096, since mmap refuses a zero length.
  const std::uint64_t mapped = (wanted + page_u - 1) / page_u * page_u;
  void* region = ops.map(mapped);
  if (region == MAP_FAILED || region == nullptr) return std::unexpected(std::string(kMapError));
  // Locked before the copy, so the bytes never sit in a page that could be swapped out.
  if (ops.lock(region, mapped) != 0) {
    ops.unlock_and_unmap(region, mapped);
    return std::unexpected(std::string(kLockError));
  }
  if (!bytes.empty()) std::memcpy(region, bytes.data(), bytes.size());
  return LockedBytes(region, bytes.size(), mapped, &ops);
}

std::expected<LockedBytes, std::string> LockedBytes::create(std::string_view text, const LockedMemoryOps& ops) {
  return create(std::as_bytes(std::span(text.data(), text.size())), ops);
}

// The source is left with a null start, which turns its own release() into a no-op.
LockedBytes::LockedBytes(LockedBytes&& other) noexcept
    : start_(std::exchange(other.start_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      ops_(other.ops_) {}

LockedBytes& LockedBytes::operator=(LockedBytes&& other) noexcept {
  if (this != &other) {
    // The old mapping must go first, while its address, size and operations are still held here.
    release();
    start_ = std::exchange(other.start_, nullptr);
    length_ = std::exchange(other.length_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    ops_ = other.ops_;
  }
  return *this;
}

LockedBytes::~LockedBytes() { release(); }

void LockedBytes::release() noexcept {
  if (start_ == nullptr) return;
  // Clears the full mapping, not just length_, and does so while the pages are still locked.
  wipe(start_, mapped_);
  ops_->unlock_and_unmap(start_, mapped_);
  start_ = nullptr;
  length_ = 0;
  mapped_ = 0;
}

}  // namespace confidential_security
