/*
 * Gives libcurl and OpenSSL their memory functions: thin hooks tag each call with its library and
 * pass it to allocate, reallocate or release, which count it and leave the memory work to
 * wipe_alloc and wipe_dealloc. route installs the hooks once per process, OpenSSL before libcurl,
 * then uses a throwaway curl handle to see whether libcurl really calls them. That check reads the
 * same counters that counts() reports.
 */
#include "common/library_memory.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "confidential_security/wiping_allocator.h"

namespace app_lib::common::library_memory {

namespace {

using confidential_security::wipe_alloc;
using confidential_security::wipe_dealloc;

constexpr std::size_t kAlignment = confidential_security::kMallocAlignment;

// Allocations are counted before their outcome is known and null releases are not counted, so the
// difference between a pair is not an exact number of live blocks.
std::atomic<std::uint64_t> curl_allocations{0};
std::atomic<std::uint64_t> curl_releases{0};
std::atomic<std::uint64_t> openssl_allocations{0};
std::atomic<std::uint64_t> openssl_releases{0};
std::atomic<ReleaseObserver> observer{nullptr};

// Neither library passes the size to free or realloc: the whole usable
// block is wiped, which covers what was asked for.
void release(Library library, void* block) noexcept {
  if (block == nullptr) return;
  (library == Library::curl ? curl_releases : openssl_releases).fetch_add(1, std::memory_order_relaxed);
  const std::size_t size = malloc_usable_size(block);
  // Read once, so that both calls below reach the same observer even if another thread swaps it in
  // between.
  const ReleaseObserver watch = observer.load(std::memory_order_acquire);
  if (watch == nullptr) return wipe_dealloc(block, size, kAlignment);
  watch(library, block, size, false);
  ::explicit_bzero(block, size);
  watch(library, block, size, true);
  // Size 0, as the whole block is already zeroed.
  wipe_dealloc(block, 0, kAlignment);
}

// A zero-byte request still gets an address of its own.
void* allocate(Library library, std::size_t size, bool zeroed) noexcept {
  (library == Library::curl ? curl_allocations : openssl_allocations).fetch_add(1, std::memory_order_relaxed);
  return wipe_alloc(size == 0 ? 1 : size, kAlignment, zeroed);
}

// Always moves, so the old block is wiped whole.
void* reallocate(Library library, void* block, std::size_t size) noexcept {
  if (block == nullptr) return allocate(library, size, false);
  void* fresh = allocate(library, size, false);
  // As with plain realloc, a failure leaves the old block intact and still owned by the caller.
  if (fresh == nullptr) return nullptr;
  // Shrinking to 50 bytes copies 50; growing copies the old block's whole usable size. Size 0
  // copies nothing, releases the old block and returns a fresh one-byte block.
  const std::size_t kept = std::min(malloc_usable_size(block), size);
  if (kept != 0) ::memcpy(fresh, block, kept);
  release(library, block);
  return fresh;
}

void* curl_malloc(std::size_t size) { return allocate(Library::curl, size, false); }
void curl_free(void* block) { release(Library::curl, block); }
void* curl_realloc(void* block, std::size_t size) { return reallocate(Library::curl, block, size); }
char* curl_strdup(const char* text) {
  // The terminating NUL is copied too: "abc" takes 4 bytes.
  const std::size_t size = ::strlen(text) + 1;
  auto* copy = static_cast<char*>(allocate(Library::curl, size, false));
  if (copy != nullptr) ::memcpy(copy, text, size);
  return copy;
}
void* curl_calloc(std::size_t count, std::size_t size) {
  // Refuses a product that would wrap: with 64-bit sizes, 2^61 items of 16 bytes would come out as
  // 0. The first test avoids dividing by zero.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return allocate(Library::curl, count * size, true);
}

void* openssl_malloc(std::size_t size, const char*, int) { return allocate(Library::openssl, size, false); }
void* openssl_realloc(void* block, std::size_t size, const char*, int) {
  return reallocate(Library::openssl, block, size);
}
void openssl_free(void* block, const char*, int) { release(Library::openssl, block); }

std::expected<void, std::string> route_once() {
  // OpenSSL first: libcurl's own start-up already allocates through OpenSSL.
  if (CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) != 1) {
    return std::unexpected(std::string("OpenSSL allocated before its memory functions were set"));
  }
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free, curl_realloc, curl_strdup, curl_calloc) !=
      CURLE_OK) {
    return std::unexpected(std::string("libcurl could not start"));
  }
  // An earlier curl_global_init makes the call above succeed without
  // taking the functions; one handle shows whether they are in use.
  const std::uint64_t before = curl_allocations.load();
  // Creating a handle allocates memory, so the curl counter must rise if the hooks are in use.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(std::string("libcurl could not start"));
  curl_easy_cleanup(probe);
  if (curl_allocations.load() == before) {
    return std::unexpected(std::string("libcurl allocated before its memory functions were set"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> route() {
  // The static runs route_once a single time even with concurrent callers, and keeps a failure as
  // well: there is no second attempt.
  static const std::expected<void, std::string> outcome = route_once();
  return outcome;
}

Counts counts() noexcept {
  // Four separate loads, not one snapshot: other threads may allocate between them.
  return Counts{curl_allocations.load(), curl_releases.load(), openssl_allocations.load(),
                openssl_releases.load()};
}

void set_release_observer(ReleaseObserver watch) noexcept { observer.store(watch, std::memory_order_release); }

}  // namespace app_lib::common::library_memory
