/*
 * Exercises a mutex for coroutines: waiters queue up, and a release gives the lock straight to the
 * one at the front. The tests hold the lock from the test thread, spawn tasks that ask for it,
 * wait until the queue has the expected length, and then release, cancel or do both. Tasks write
 * to locals of the test by reference, so each test waits for its tasks to finish before it reads
 * those locals or lets them go. Several tests end by checking that the lock is free, because a
 * lock handed to a waiter that has gone would stay taken for good.
 */
#include "runtime/async_mutex.h"

#include "runtime/cancellation.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace app_lib::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// Takes the lock, records its turn, and holds on until `proceed` and a few
// yields more, so that a barging waiter would get its chance.
awaitable<void> take_turn(AsyncMutex& mutex, std::vector<int>& order, CancellationToken proceed, int id) {
  // The guard lives until the coroutine ends, so the push below and both waits happen under the
  // lock.
  auto guard = co_await mutex.lock();
  order.push_back(id);
  // The later turns begin after the token is cancelled, so this wait has to complete at once for
  // them.
  co_await proceed.cancelled();
  co_await yield(3);
}

TEST(AsyncMutex, ServesWaitersFromSeveralThreadsInArrivalOrder) {
  auto rt = Runtime::multi_thread({.worker_threads = 4});
  AsyncMutex mutex;
  std::vector<int> order;  // guarded by `mutex`
  CancellationToken proceed;
  // Taken from the test thread without waiting, so that the tasks below are forced to queue.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  constexpr int kWaiters = 6;
  std::vector<TaskHandle> tasks;
  for (int id = 0; id < kWaiters; ++id) {
    tasks.push_back(rt.spawn(take_turn(mutex, order, proceed, id)));
    // Waits until this task is in the queue before spawning the next. With four workers the
    // arrival order would otherwise be a matter of chance, and the expected 0 to 5 could not be
    // relied on.
    rt.block_on(yield_until([&] { return mutex.waiting() == static_cast<std::size_t>(id + 1); }));
  }

  holder->unlock();
  // Handed straight to the first waiter: never free in between.
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  // One of the six waiters now owns the lock and is held back by `proceed`, so five remain in the
  // queue.
  EXPECT_EQ(mutex.waiting(), static_cast<std::size_t>(kWaiters - 1));

  proceed.cancel();
  for (auto& task : tasks) rt.block_on(task.finished());
  // Read without the lock, which is fine here because the tasks that wrote to it have finished.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(mutex.is_locked());
}

// Reads and writes the plain counter in two steps. In each fourth round it yields in between while
// holding the lock, which gives other tasks the chance to interfere; if one got in, its increments
// would be overwritten.
awaitable<void> count_under_lock(AsyncMutex& mutex, long& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex.lock();
    const long seen = counter;
    if (i % 4 == 0) co_await yield();
    counter = seen + 1;
  }
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  auto rt = Runtime::multi_thread({.worker_threads = 4});
  AsyncMutex mutex;
  long counter = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn(count_under_lock(mutex, counter, 300)));
  for (auto& task : tasks) rt.block_on(task.finished());
  // Eight tasks of 300 rounds make 2400; a smaller number means that updates were lost.
  EXPECT_EQ(counter, 8 * 300);
}

// Owns the guard by value, so the lock now belongs to this task and may be released on another
// thread than the one that took it.
awaitable<void> hold_until_notified(MutexGuard guard, Notify& release) {
  co_await release.notified();
  guard.unlock();
}

TEST(AsyncMutex, GuardMovesIntoAnotherTaskAndOutlivesTheMutex) {
  auto rt = Runtime::multi_thread();
  auto mutex = std::make_unique<AsyncMutex>();
  Notify release;

  // The lambda captures nothing and takes references as parameters, which are kept in the
  // coroutine's own frame, so the body does not depend on the lambda object.
  rt.block_on([](AsyncMutex& mutex, Notify& release, Runtime& rt) -> awaitable<void> {
    auto guard = co_await mutex.lock();
    auto holder = rt.spawn(hold_until_notified(std::move(guard), release));
    // Moving empties the source guard, but the mutex stays locked on behalf of the new owner.
    EXPECT_FALSE(guard.owns_lock());
    EXPECT_FALSE(mutex.try_lock());
    // May run before the other task has started to wait, so the notification has to be kept for
    // it; otherwise the lock below would wait forever.
    release.notify_one();
    auto again = co_await mutex.lock();
    EXPECT_TRUE(again.owns_lock());
    co_await holder.finished();
  }(*mutex, release, rt));

  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  // Destroys the mutex while its lock is still held, so the release that follows cannot rely on
  // the mutex object.
  mutex.reset();
  guard->unlock();  // the state lives on with the guard
  EXPECT_FALSE(guard->owns_lock());
}

// Catches the cancellation and stores it, so the task ends normally and the test can inspect the
// reason. The id is recorded only once the lock was really obtained.
awaitable<void> lock_and_record(AsyncMutex& mutex, std::vector<int>& got, std::exception_ptr& error, int id) {
  try {
    auto guard = co_await mutex.lock();
    got.push_back(id);
  } catch (...) {
    error = std::current_exception();
  }
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  // With a single-threaded runtime the tasks advance only inside block_on, which fixes the order
  // of the steps below.
  auto rt = Runtime::current_thread();
  AsyncMutex mutex;
  std::vector<int> got;
  std::exception_ptr first_error, second_error;
  auto holder = mutex.try_lock();
  auto first = rt.spawn(lock_and_record(mutex, got, first_error, 1));
  auto second = rt.spawn(lock_and_record(mutex, got, second_error, 2));
  rt.block_on(yield_until([&] { return mutex.waiting() == 2; }));

  first.abort();
  rt.block_on(first.finished());
  EXPECT_TRUE(is_cancellation(first_error));
  // The aborted task has removed its own entry, and the second waiter is still in line.
  EXPECT_EQ(mutex.waiting(), 1u);

  holder->unlock();
  rt.block_on(second.finished());
  EXPECT_FALSE(second_error);
  EXPECT_EQ(got, std::vector<int>{2});
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, LockLosingARaceLeavesNothingBehind) {
  auto rt = Runtime::current_thread();
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  auto winner = rt.block_on([](AsyncMutex& mutex) -> awaitable<std::size_t> {
    // The lock cannot win while `holder` has it, so the timer finishes first and the `||` operator
    // cancels the waiting lock. The index tells which side won: 0 for the lock, 1 for the timer.
    auto result = co_await (mutex.lock() || sleep_for(1ms));
    co_return result.index();
  }(mutex));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(mutex.waiting(), 0u);
  holder->unlock();
  // An entry left in the queue would have received the lock at the release and kept it.
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, WaiterCancelledAfterHandOffPassesTheLockOn) {
  auto rt = Runtime::current_thread();
  AsyncMutex mutex;
  std::vector<int> got;
  std::exception_ptr first_error, second_error;
  auto holder = mutex.try_lock();
  auto first = rt.spawn(lock_and_record(mutex, got, first_error, 1));
  auto second = rt.spawn(lock_and_record(mutex, got, second_error, 2));
  rt.block_on(yield_until([&] { return mutex.waiting() == 2; }));

  // Both land before `first` resumes: it is handed the lock and cancelled.
  first.abort();
  // Nothing runs between the abort and this call, because no block_on separates them. The release
  // therefore still finds the first task at the head of the queue.
  holder->unlock();
  // Finishes only if the cancelled first task passed the lock on instead of keeping it.
  rt.block_on(second.finished());
  rt.block_on(first.finished());
  EXPECT_TRUE(is_cancellation(first_error));
  EXPECT_FALSE(second_error);
  EXPECT_EQ(got, std::vector<int>{2});
  EXPECT_FALSE(mutex.is_locked());
}

// Repeats the previous situation with real threads, where the release and the abort may land in
// either order.
TEST(AsyncMutex, ReleaseRacingCancellationNeverStrandsTheLock) {
  auto rt = Runtime::multi_thread({.worker_threads = 4});
  AsyncMutex mutex;
  for (int round = 0; round < 200; ++round) {
    // Succeeds only if the round before left the lock free, so each round also checks the last
    // one.
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    std::vector<int> got;
    std::exception_ptr error;
    auto waiter = rt.spawn(lock_and_record(mutex, got, error, round));
    rt.block_on(yield_until([&] { return mutex.waiting() == 1; }));
    // Releases on a thread of its own, so that it can overlap with the abort on the test thread.
    std::thread releaser([&] { holder->unlock(); });
    waiter.abort();
    releaser.join();
    // The task refers to `got` and `error` of this round, so it has to end before they go out of
    // scope.
    rt.block_on(waiter.finished());
    // Either outcome is fine; the lock must end up free.
    auto freed = rt.block_on([](AsyncMutex& mutex) -> awaitable<bool> {
      // The time limit turns a lock that never comes free into a failed round instead of a hanging
      // test. If the lock wins, its guard goes away with `result` when the coroutine ends, which
      // frees the mutex for the next round.
      auto result = co_await (mutex.lock() || sleep_for(10s));
      co_return result.index() == 0;
    }(mutex));
    ASSERT_TRUE(freed) << "round " << round;
  }
}

}  // namespace
}  // namespace app_lib::runtime
