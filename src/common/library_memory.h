#pragma once
// Routes the heaps of libcurl and OpenSSL through the wiping allocator, so
// API keys, prompts and fetched bodies held in their buffers are zeroed on
// release like ours. Both libraries take their memory functions only before
// their first allocation: call route() first thing in main (the application,
// the harness) and before any HTTP client or TLS use; later calls are free
// and answer the first outcome.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace app_lib::common::library_memory {

// Fails when either library allocated before it was asked (the routing
// would then cover only part of its heap): "OpenSSL allocated before its
// memory functions were set" or "libcurl ...".
std::expected<void, std::string> route();

// Allocations and releases made through the hooks so far.
struct Counts {
  std::uint64_t curl_allocations = 0;
  std::uint64_t curl_releases = 0;
  std::uint64_t openssl_allocations = 0;
  std::uint64_t openssl_releases = 0;
};
Counts counts() noexcept;

// Lets a test look at each block the hooks release: once as it is (`wiped`
// false) and once after it was zeroed, still before it goes back to the
// system (`wiped` true). Null turns it off. Not for production use.
enum class Library { curl, openssl };
using ReleaseObserver = void (*)(Library library, const void* block, std::size_t size, bool wiped);
void set_release_observer(ReleaseObserver observer) noexcept;

}  // namespace app_lib::common::library_memory
