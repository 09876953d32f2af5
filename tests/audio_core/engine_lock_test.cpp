/*
 * Checks the process-wide lock that coroutines take through acquire_engine_lifecycle_lock:
 * exclusion, arrival order, moving the guard to another task, and release on cancellation. The
 * tests drive a current-thread runtime with block_on and use yield_until to wait for a known lock
 * state before the next step. The lock outlives each test, so the fixture checks that it is free
 * again at the end.
 */
#include "audio/engine_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace app_lib::audio::engine_lock {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using runtime::MutexGuard;
using runtime::Runtime;

// Posting to the executor lets other queued tasks run between two looks at the condition. It has
// no time limit, so a condition that stays false hangs the test.
awaitable<void> yield_until(std::function<bool()> ready) {
  while (!ready()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The lock is process-wide: every test leaves it free.
struct EngineLockTest : ::testing::Test {
  // Runs after the test body has returned, when its local guards are already destroyed.
  void TearDown() override { EXPECT_FALSE(ENGINE_LIFECYCLE_LOCK().is_locked()); }
};

TEST_F(EngineLockTest, IsOneLockForTheWholeProcess) {
  EXPECT_EQ(&ENGINE_LIFECYCLE_LOCK(), &ENGINE_LIFECYCLE_LOCK());
  auto rt = Runtime::current_thread();
  MutexGuard guard = rt.block_on(acquire_engine_lifecycle_lock());
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_TRUE(ENGINE_LIFECYCLE_LOCK().is_locked());
}

TEST_F(EngineLockTest, LaterAcquirersWaitTheirTurnInArrivalOrder) {
  auto rt = Runtime::current_thread();
  std::vector<std::string> events;
  MutexGuard first = rt.block_on(acquire_engine_lifecycle_lock());
  std::vector<runtime::TaskHandle> tasks;
  for (const char* name : {"second", "third"}) {
    // The name is a parameter, not a capture: a coroutine frame keeps its parameters, while
    // captures would die with the temporary lambda at the end of this statement.
    tasks.push_back(rt.spawn([](std::vector<std::string>& events, std::string name) -> awaitable<void> {
      MutexGuard guard = co_await acquire_engine_lifecycle_lock();
      events.push_back(name + " holds");
      // Yields with the lock held, which gives the other task a chance to break in if exclusion
      // failed.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      events.push_back(name + " releases");
    }(events, name)));
    const std::size_t queued = tasks.size();
    // Waits until this task is queued before spawning the next, one waiter and then two, so the
    // arrival order is certain.
    rt.block_on(yield_until([queued] { return ENGINE_LIFECYCLE_LOCK().waiting() == queued; }));
  }
  EXPECT_TRUE(events.empty());

  // A stop needs no lock: it goes ahead while a start holds this one.
  events.push_back("stop runs");
  events.push_back("first releases");
  // The guard would otherwise live to the end of the test, and the wait for the tasks below would
  // never return.
  first.unlock();
  for (auto& task : tasks) rt.block_on(task.finished());
  EXPECT_EQ(events, (std::vector<std::string>{"stop runs", "first releases", "second holds", "second releases",
                                              "third holds", "third releases"}));
}

TEST_F(EngineLockTest, GuardMovedIntoAnotherTaskKeepsTheLock) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = runtime::channel<int>();
  MutexGuard guard = rt.block_on(acquire_engine_lifecycle_lock());
  auto holder = rt.spawn([](MutexGuard guard, runtime::Receiver<int> rx) -> awaitable<void> {
    co_await rx.recv();
    guard.unlock();
  }(std::move(guard), std::move(rx)));
  rt.block_on(yield_until([] { return true; }));
  EXPECT_TRUE(ENGINE_LIFECYCLE_LOCK().is_locked());
  ASSERT_TRUE(tx.send(1));
  rt.block_on(holder.finished());
}

TEST_F(EngineLockTest, CancelledHolderAndWaiterFreeTheLock) {
  auto rt = Runtime::current_thread();
  auto [tx, rx] = runtime::channel<int>();
  bool waiter_got_it = false;
  auto holder = rt.spawn([](runtime::Receiver<int> rx) -> awaitable<void> {
    MutexGuard guard = co_await acquire_engine_lifecycle_lock();
    co_await rx.recv();  // never answered: only cancellation ends it
  }(std::move(rx)));
  // The holder must own the lock before the waiter starts, or the waiter could get it first.
  rt.block_on(yield_until([] { return ENGINE_LIFECYCLE_LOCK().is_locked(); }));
  auto waiter = rt.spawn([](bool& got) -> awaitable<void> {
    MutexGuard guard = co_await acquire_engine_lifecycle_lock();
    got = true;
  }(waiter_got_it));
  rt.block_on(yield_until([] { return ENGINE_LIFECYCLE_LOCK().waiting() == 1; }));

  // The waiter is cancelled while the lock is still held; after a release it could be given the
  // lock and set the flag.
  waiter.abort();
  rt.block_on(waiter.finished());
  EXPECT_FALSE(waiter_got_it);
  EXPECT_EQ(ENGINE_LIFECYCLE_LOCK().waiting(), 0u);

  holder.abort();
  rt.block_on(holder.finished());
  // This would hang if cancelling the holder had not released its guard.
  MutexGuard next = rt.block_on(acquire_engine_lifecycle_lock());
  EXPECT_TRUE(next.owns_lock());
  (void)tx;
}

}  // namespace
}  // namespace app_lib::audio::engine_lock
