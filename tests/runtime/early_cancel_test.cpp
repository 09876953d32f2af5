// A coroutine that turned off throwing on cancellation and is cancelled
// before it reaches a wait: the wait ends at once with operation_aborted
// instead of parking where no cancellation can reach it any more.
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app_lib::runtime {
namespace {

using namespace testing;

awaitable<void> cancel_self_then_wait(std::shared_ptr<asio::cancellation_signal> signal,
                                      std::function<awaitable<void>()> wait) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Dispatched onto this strand, so recorded before the next line runs.
  signal->emit(asio::cancellation_type::terminal);
  co_await wait();
}

TEST(EarlyCancel, AWaitAfterTheCancellationDoesNotPark) {
  auto [tx, rx] = channel<int>();
  auto rx_shared = std::make_shared<Receiver<int>>(std::move(rx));
  Notify notify;
  struct Case {
    std::string name;
    std::function<awaitable<void>()> wait;
  };
  const Case cases[] = {
      {"recv", [rx_shared]() -> awaitable<void> { co_await rx_shared->recv(); }},
      {"recv_for", [rx_shared]() -> awaitable<void> { co_await rx_shared->recv_for(std::chrono::hours(1)); }},
      {"notified", [&notify] { return notify.notified(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = Runtime::current_thread();
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(asio::make_strand(rt.executor()), cancel_self_then_wait(signal, c.wait),
                   asio::bind_cancellation_slot(signal->slot(), [&ended](std::exception_ptr e) { ended = e; }));
    rt.block_on(yield(8));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(is_cancellation(*ended));
    EXPECT_EQ(notify.waiting(), 0u);
  }
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx_shared->try_recv(), 1);
}

}  // namespace
}  // namespace app_lib::runtime
