/*
 * Exercises CancellationToken: copies share one state, cancellation flows from a parent to its
 * descendants but not back, and a wait on the token can be raced against another operation. Where
 * tasks are involved, the test waits on finished() before it checks what they did.
 */
#include "runtime/cancellation.h"

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace app_lib::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

awaitable<void> wait_for_cancel(CancellationToken token, std::atomic<int>& woken) {
  co_await token.cancelled();
  ++woken;
}

TEST(CancellationToken, CancelWakesEveryWaiterAndSticks) {
  auto rt = Runtime::multi_thread();
  CancellationToken token;
  // Atomic because the waiters may resume on different worker threads.
  std::atomic<int> woken = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(rt.spawn(wait_for_cancel(token, woken)));
  EXPECT_FALSE(token.is_cancelled());

  CancellationToken copy = token;
  // No waiter is known to have parked yet, so cancelled() must complete whether it starts before
  // or after this call.
  EXPECT_TRUE(copy.cancel());
  for (auto& task : tasks) rt.block_on(task.finished());
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(token.is_cancelled());
  rt.block_on(token.cancelled());  // at once now
  EXPECT_FALSE(token.cancel());    // again: nothing more happens
}

TEST(CancellationToken, ChildFollowsItsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();

  // Cancelled before the parent, since afterwards the parent and child would be set anyway.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, StopsAnOperationRacedAgainstIt) {
  auto rt = Runtime::multi_thread();
  auto [tx, rx] = channel<int>();
  CancellationToken token;
  auto task = rt.spawn([](Receiver<int>& rx, CancellationToken token) -> awaitable<void> {
    auto result = co_await (rx.recv() || token.cancelled());
    // Index 1 is the right-hand operand, the token.
    EXPECT_EQ(result.index(), 1u);
  }(rx, token));
  token.cancel();
  rt.block_on(task.finished());
  // The abandoned receive must leave the receiver usable and must not swallow a later item.
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv(), 1);
}

}  // namespace
}  // namespace app_lib::runtime
