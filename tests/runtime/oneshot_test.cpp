/*
 * Tests the one-value channel: a value sent from another thread arrives, a dropped sender ends the
 * wait with nullopt, and a dropped receiver makes send return the value. Sending is done on an
 * rvalue sender, as it uses the sender up.
 */
#include "runtime/oneshot.h"

#include "runtime/runtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace app_lib::runtime {
namespace {

using namespace testing;

TEST(Oneshot, DeliversTheValueFromAnotherThread) {
  auto rt = Runtime::multi_thread();
  auto [tx, rx] = oneshot<std::string>();
  // The lambda is mutable because send needs to move from the captured sender.
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(std::move(tx).send("done")); });
  EXPECT_EQ(rt.block_on(rx.recv()), "done");
  sender.join();
  // After its single value is taken, the channel reports closed, not empty.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(Oneshot, SenderDroppedUnsentEndsTheWait) {
  auto rt = Runtime::current_thread();
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
  {
    // Dropped while the receiver already waits.
    auto [tx, rx] = oneshot<int>();
    auto sender = std::make_unique<OneshotSender<int>>(std::move(tx));
    // The outer optional stays unset while the task waits; the inner one holds what recv returned.
    std::optional<std::optional<int>> got;
    auto task = rt.spawn([](OneshotReceiver<int>& rx, std::optional<std::optional<int>>& out) -> awaitable<void> {
      out = co_await rx.recv();
    }(rx, got));
    rt.block_on(yield(3));
    // Shows the task has not finished, so the reset below is what ends its wait.
    EXPECT_FALSE(got);
    sender.reset();
    rt.block_on(task.finished());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
  }
}

TEST(Oneshot, SendHandsTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto result = std::move(tx).send(std::make_unique<int>(3));
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().value, 3);
}

}  // namespace
}  // namespace app_lib::runtime
