// A coroutine's frame holds its locals, among them the characters of every
// short string it keeps (a string of up to 15 bytes stores them inside its
// own object). Frames come from the global operator new and go back through
// the global operator delete, which wipes them: once a coroutine that held
// text has ended, its frame's bytes no longer hold it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;

constexpr std::string_view kReversed = "z7155emarf3ecnetnes";

std::uintptr_t g_text_at = 0;

asio::awaitable<void> holds_text() {
  std::array<char, 32> text{};
  for (std::size_t i = 0; i < kReversed.size(); ++i) text[i] = kReversed[kReversed.size() - 1 - i];
  g_text_at = reinterpret_cast<std::uintptr_t>(text.data());
  asm volatile("" : : "r"(text.data()) : "memory");
  // A suspension keeps `text` in the frame rather than in registers.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  asm volatile("" : : "r"(text.data()) : "memory");
}

TEST(CoroutineFrame, AnEndedCoroutinesFrameNoLongerHoldsItsText) {
  {
    asio::io_context context;
    asio::co_spawn(context, holds_text(), asio::detached);
    context.run();
  }
  ASSERT_NE(g_text_at, 0u);
  // The frame's memory is read through the kernel: it is still mapped, only
  // given back to the allocator.
  std::array<char, 32> bytes{};
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mem, 0);
  ASSERT_EQ(::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(g_text_at)),
            static_cast<ssize_t>(bytes.size()));
  ::close(mem);
  const std::string text(kReversed.rbegin(), kReversed.rend());
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()), bytes.end());
}

}  // namespace
