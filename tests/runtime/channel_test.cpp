/*
 * Covers the channel's ordering, closing, timeout and cancellation rules. Senders queue values and
 * one receiver takes them; losing the last sender ends the stream once the queue is drained, while
 * losing the receiver makes send fail and return the value. Tests that need a parked receiver
 * spawn a coroutine, let it run with yield, act on the other end, and wait on finished() before
 * reading the results.
 */
#include "runtime/channel.h"

#include "runtime/runtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace app_lib::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, DrainsWhatIsQueuedThenEndsWhenTheLastSenderIsGone) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = channel<int>();
  // A copy counts as a sender of its own, and the optional lets the test drop it at a chosen
  // moment.
  std::optional<Sender<int>> second(tx);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  ASSERT_TRUE(second->send(3));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.recv()), 1);
  // The last sender goes while 2 and 3 are still queued; both must come out before the nullopt
  // that marks the end.
  second.reset();
  EXPECT_EQ(rt.block_on(rx.recv()), 2);
  EXPECT_EQ(rt.block_on(rx.recv()), 3);
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

// Loops until recv gives nullopt, so it finishes when the last sender is gone. The test reads
// `got` after finished(), which is why no lock guards it.
awaitable<void> collect(Receiver<std::pair<int, int>>& rx, std::vector<std::pair<int, int>>& got) {
  while (auto item = co_await rx.recv()) got.push_back(*item);
}

TEST(Channel, CarriesEverythingFromSeveralThreadsInPerSenderOrder) {
  auto rt = Runtime::multi_thread();
  auto [tx, rx] = channel<std::pair<int, int>>();
  std::vector<std::pair<int, int>> got;
  auto receiver = rt.spawn(collect(rx, got));

  constexpr int kProducers = 4, kItems = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  { auto gone = std::move(tx); }
  // The test's own sender is already gone here. Had it stayed alive, collect would keep waiting
  // and finished() would not complete.
  for (auto& producer : producers) producer.join();
  rt.block_on(receiver.finished());

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kItems));
  std::map<int, int> next;
  // next[p] starts at 0, so producer 2's items must read 0, 1, 2 and on to 1999, whatever other
  // producers' items lie between. With the total of 8000 this rules out both loss and duplicates.
  for (auto [p, i] : got) EXPECT_EQ(i, next[p]++) << "producer " << p;
}

TEST(Channel, PendingReceiveEndsWhenTheLastSenderDropsOnAnotherThread) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = channel<std::string>();
  // The outer optional tells whether the coroutine stored an answer, the inner one is the answer
  // itself, so "still waiting" differs from "closed".
  std::optional<std::optional<std::string>> result;
  auto task = rt.spawn([](Receiver<std::string>& rx, std::optional<std::optional<std::string>>& out) -> awaitable<void> {
    out = co_await rx.recv();
  }(rx, result));
  rt.block_on(yield(3));  // parked now
  // The closure owns the last sender, so it is destroyed on the other thread while the receiver is
  // parked.
  std::thread([sender = std::move(tx)] {}).join();
  rt.block_on(task.finished());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

TEST(Channel, ReceiveWithTimeoutTellsTimeoutFromClosed) {
  struct Case {
    const char* name;
    bool queue_item;
    bool drop_senders;
    std::chrono::milliseconds timeout;
    std::expected<int, RecvTimeoutError> want;
  };
  // A queued item wins over closing: the second row drops the sender and still wants 7. The 10s
  // rows should answer without using up their timeout.
  const Case cases[] = {
      {"queued item", true, false, 10s, 7},
      {"queued item after close", true, true, 10s, 7},
      {"nothing yet", false, false, 20ms, std::unexpected(RecvTimeoutError::timeout)},
      {"zero timeout", false, false, 0ms, std::unexpected(RecvTimeoutError::timeout)},
      {"closed", false, true, 10s, std::unexpected(RecvTimeoutError::closed)},
  };
  auto rt = Runtime::current_thread();
  for (const auto& c : cases) {
    auto [tx, rx] = channel<int>();
    if (c.queue_item) {
      ASSERT_TRUE(tx.send(7));
    }
    // Kept in this scope so that rows which do not drop it see an open channel; otherwise the
    // timeout rows would report closed.
    std::optional<Sender<int>> sender(std::move(tx));
    if (c.drop_senders) sender.reset();
    EXPECT_EQ(rt.block_on(rx.recv_for(c.timeout)), c.want) << c.name;
  }
}

awaitable<void> send_later(Sender<int> tx, int value) {
  co_await yield(2);
  (void)tx.send(value);
}

TEST(Channel, ReceiveWithTimeoutWakesForALateItem) {
  auto rt = Runtime::multi_thread();
  auto [tx, rx] = channel<int>();
  rt.spawn(send_later(tx, 5));
  EXPECT_EQ(rt.block_on(rx.recv_for(30s)), 5);
  // Empty rather than closed, because tx is still in scope.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
}

TEST(Channel, ReceiveLosingARaceTakesNothing) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = channel<int>();
  auto winner = rt.block_on([](Receiver<int>& rx) -> awaitable<std::size_t> {
    // Nothing is sent, so the timer wins with index 1 and the receive is cancelled.
    auto result = co_await (rx.recv() || sleep_for(1ms));
    co_return result.index();
  }(rx));
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(rx.try_recv(), 9);
}

// Keeps a value, a closed channel and a cancellation apart: the first two end up in `got`, the
// last in `error`.
awaitable<void> receive_one(Receiver<int>& rx, std::optional<int>& got, std::exception_ptr& error) {
  try {
    got = co_await rx.recv();
  } catch (...) {
    error = std::current_exception();
  }
}

TEST(Channel, ReceiveCancelledAfterItsWakeLeavesTheItemQueued) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = channel<int>();
  std::optional<int> got;
  std::exception_ptr error;
  auto task = rt.spawn(receive_one(rx, got, error));
  rt.block_on(yield(3));  // parked now

  // Both land before the receiver resumes: it is woken and cancelled.
  task.abort();
  ASSERT_TRUE(tx.send(4));
  rt.block_on(task.finished());
  // The cancellation wins over the wake, and the item must stay in the queue for the next receive
  // instead of vanishing with the cancelled one.
  EXPECT_TRUE(is_cancellation(error));
  EXPECT_FALSE(got);
  EXPECT_EQ(rx.try_recv(), 4);
}

TEST(Channel, SendHandsTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto result = tx.send(std::make_unique<int>(11));
  ASSERT_FALSE(result);
  // The error carries the move-only value, so a failed send does not cost the caller its object.
  ASSERT_TRUE(result.error().value);
  EXPECT_EQ(*result.error().value, 11);
}

TEST(Channel, DroppingTheReceiverEndsItsPendingReceive) {
  auto rt = Runtime::current_thread();
  auto [tx, rx_value] = channel<int>();
  auto rx = std::make_unique<Receiver<int>>(std::move(rx_value));
  // Starts at -1 so that the nullopt stored by a closed receive can be told from a coroutine that
  // stored nothing.
  std::optional<int> got = -1;
  std::exception_ptr error;
  auto task = rt.spawn(receive_one(*rx, got, error));
  rt.block_on(yield(3));  // parked now
  std::thread([&rx] { rx.reset(); }).join();
  rt.block_on(task.finished());
  EXPECT_FALSE(error);
  EXPECT_EQ(got, std::nullopt);
  // The receiver is gone, so sending fails even though tx itself is intact.
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace app_lib::runtime
