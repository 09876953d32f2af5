// A thread leaves text on its stack the way a formatter's inline buffer
// does, then parks; its stack, read through /proc/self/mem, still holds the
// text unless the thread cleared what lay below its frame first. The text
// exists in plain form nowhere else: the test keeps it reversed and builds
// the plain form for the search on the heap.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "confidential_security/stack_scrub.h"

namespace {

constexpr std::string_view kReversed = "z4019egatseviecnoc3egdelwonk7";

// A fixed array of a called function, as formatters and serialisers keep,
// deep enough that the parking calls after it do not reach its start.
[[gnu::noinline]] void leave_on_stack(std::string_view reversed) {
  char buffer[16384];
  for (std::size_t i = 0; i < reversed.size(); ++i) buffer[i] = reversed[reversed.size() - 1 - i];
  asm volatile("" : : "r"(buffer) : "memory");
}

struct Parked {
  bool scrub = false;
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool release = false;
  std::uintptr_t low = 0;   // the stack's lowest address
  std::uintptr_t high = 0;  // the parked frame
};

void* park(void* arg) {
  auto& parked = *static_cast<Parked*>(arg);
  pthread_attr_t attr;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    (void)pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  leave_on_stack(kReversed);
  if (parked.scrub) confidential_security::scrub_stack();
  std::unique_lock lock(parked.mutex);
  parked.low = reinterpret_cast<std::uintptr_t>(base);
  parked.high = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  parked.ready = true;
  parked.changed.notify_all();
  parked.changed.wait(lock, [&] { return parked.release; });
  return nullptr;
}

// Whether the parked thread's stack below its frame holds the plain text.
bool stack_holds_text(std::size_t stack_size, bool scrub) {
  Parked parked;
  parked.scrub = scrub;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, park, &parked);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    ADD_FAILURE() << "cannot start a thread";
    return false;
  }
  std::vector<char> bytes;
  {
    std::unique_lock lock(parked.mutex);
    parked.changed.wait(lock, [&] { return parked.ready; });
    bytes.resize(parked.high - parked.low);
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(parked.low));
    ::close(mem);
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size()));
    parked.release = true;
    parked.changed.notify_all();
  }
  pthread_join(thread, nullptr);
  const std::string text(kReversed.rbegin(), kReversed.rend());
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(StackScrub, ClearsWhatCalledFunctionsLeftOnTheStack) {
  struct Case {
    const char* name;
    std::size_t stack_size;  // 0: the default
    bool scrub;
    bool held;
  };
  const Case cases[] = {
      {"left alone, the text stays", 0, false, true},
      {"cleared", 0, true, false},
      // Smaller than the cleared window: only what the stack holds is cleared.
      {"cleared on a small stack", 64 * 1024, true, false},
      {"cleared on a stack just above the margin", 48 * 1024, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(stack_holds_text(c.stack_size, c.scrub), c.held) << c.name;
}

}  // namespace
