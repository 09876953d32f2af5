#pragma once
// Page-locked, never-swapped memory for the most sensitive bytes
// (passphrases, worker request frames, transcript segments). The mapping is
// wiped before it is unlocked and unmapped.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace confidential_security {

// System calls behind LockedBytes, replaceable so tests can make mlock fail.
struct LockedMemoryOps {
  long (*page_size)();
  void* (*map)(std::size_t length);  // MAP_FAILED on failure
  int (*lock)(void* addr, std::size_t length);
  void (*unlock_and_unmap)(void* addr, std::size_t length);
};
const LockedMemoryOps& system_locked_memory_ops();

class LockedBytes {
 public:
  static std::expected<LockedBytes, std::string> create(std::span<const std::byte> bytes,
                                                        const LockedMemoryOps& ops = system_locked_memory_ops());
  static std::expected<LockedBytes, std::string> create(std::string_view text,
                                                        const LockedMemoryOps& ops = system_locked_memory_ops());

  LockedBytes(LockedBytes&& other) noexcept;
  LockedBytes& operator=(LockedBytes&& other) noexcept;
  LockedBytes(const LockedBytes&) = delete;
  LockedBytes& operator=(const LockedBytes&) = delete;
  ~LockedBytes();

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(start_), length_}; }
  std::string_view view() const { return {static_cast<const char*>(start_), static_cast<std::size_t>(length_)}; }
  std::uint64_t size() const { return length_; }
  std::uint64_t mapped_size() const { return mapped_; }
  const void* data() const { return start_; }

 private:
  LockedBytes(void* start, std::uint64_t length, std::uint64_t mapped, const LockedMemoryOps* ops)
      : start_(start), length_(length), mapped_(mapped), ops_(ops) {}
  void release() noexcept;

  void* start_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t mapped_ = 0;
  const LockedMemoryOps* ops_ = nullptr;
};

inline constexpr std::string_view kPageSizeError = "Cannot determine memory page size";
inline constexpr std::string_view kMapError = "Cannot allocate protected memory";
inline constexpr std::string_view kLockError =
    "Cannot lock sensitive memory. Meeting processing is unavailable until the OS memory-lock limit allows it.";

// Zeroes memory with stores the compiler may not remove.
void wipe(void* data, std::size_t length) noexcept;

}  // namespace confidential_security
