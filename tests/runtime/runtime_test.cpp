/*
 * Tests the runtime in both forms: with worker threads, and with tasks that progress while a
 * thread is inside block_on. Spawned tasks return a handle that can be aborted or awaited through
 * finished(). The tests cover results, failure reports, nested use and shutdown, and several poll
 * a waiting() count first, so that they act on a task known to be parked.
 */
#include "runtime/runtime.h"

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "support.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace app_lib::runtime {
namespace {

using namespace testing;

TEST(Runtime, MultiThreadedRunsTasksOnAtLeastTwoThreadsAtOnce) {
  auto rt = Runtime::multi_thread();
  EXPECT_GE(rt.worker_threads(), 2u);
  // Each task blocks its thread until both have arrived.
  std::latch both(2);
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 2; ++i) {
    rt.spawn([](std::latch& both, Sender<int> tx) -> awaitable<void> {
      // Blocks the worker thread itself, not just the coroutine, so a single worker could not get
      // both tasks past this point.
      both.arrive_and_wait();
      (void)tx.send(1);
      co_return;
    }(both, tx));
  }
  EXPECT_EQ(rt.block_on(rx.recv_for(60s)), 1);
  EXPECT_EQ(rt.block_on(rx.recv_for(60s)), 1);
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
  for (auto make : {&Runtime::multi_thread, &Runtime::current_thread}) {
    // Default arguments do not apply through a function pointer, so the empty options are passed
    // explicitly.
    auto rt = make({});
    EXPECT_EQ(rt.block_on([]() -> awaitable<std::string> {
      co_await sleep_for(1ms);
      co_return "ready";
    }()),
              "ready");
    EXPECT_THROW(rt.block_on([]() -> awaitable<int> {
      co_await yield();
      throw std::invalid_argument("nope");
    }()),
                 std::invalid_argument);
  }
}

TEST(Runtime, ReportsTasksThatFailButNotTasksThatWereAborted) {
  std::mutex mutex;
  std::vector<std::string> failures;
  auto rt = Runtime::multi_thread({.on_task_failure = [&](std::exception_ptr error) {
    // The callback may run on a worker thread while the test uses the list, hence the lock.
    std::lock_guard lock(mutex);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failures.emplace_back(e.what());
    }
  }});
  auto failing = rt.spawn([]() -> awaitable<void> {
    co_await yield();
    throw std::runtime_error("broken");
  }());
  Notify never;
  auto aborted = rt.spawn([](Notify& never) -> awaitable<void> { co_await never.notified(); }(never));
  // Ensures the abort hits a task suspended in its wait rather than one that has not started.
  rt.block_on(yield_until([&] { return never.waiting() == 1; }));
  aborted.abort();
  rt.block_on(failing.finished());
  rt.block_on(aborted.finished());
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, std::vector<std::string>{"broken"});
}

TEST(Runtime, HandleSpawnsOntoTheRuntimeDrivingTheThread) {
  auto rt = Runtime::current_thread();
  // Outside block_on nothing drives this thread, so there is no current runtime.
  EXPECT_FALSE(RuntimeHandle::current());
  auto ran = rt.block_on([]() -> awaitable<bool> {
    auto handle = RuntimeHandle::current();
    if (!handle) co_return false;
    Notify done;
    handle->spawn([](Notify& done) -> awaitable<void> {
      done.notify_one();
      co_return;
    }(done));
    // If the spawned task notifies first, the stored permit lets this wait complete. Waiting here
    // also keeps `done` alive while the task uses it.
    co_await done.notified();
    co_return true;
  }());
  EXPECT_TRUE(ran);
}

TEST(Runtime, CurrentThreadTasksProgressOnlyInsideBlockOn) {
  auto rt = Runtime::current_thread();
  EXPECT_EQ(rt.worker_threads(), 0u);
  bool ran = false;
  auto task = rt.spawn([](bool& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  // Spawning merely queues the task, since this runtime has no workers to start it.
  EXPECT_FALSE(ran);
  rt.block_on(task.finished());
  EXPECT_TRUE(ran);
}

TEST(Runtime, BlockOnFromItsOwnTaskIsRefused) {
  auto rt = Runtime::current_thread();
  EXPECT_THROW(rt.block_on([](Runtime& rt) -> awaitable<void> {
    // The inner call throws inside the task, and the outer block_on rethrows that to the test.
    rt.block_on(yield());
    co_return;
  }(rt)),
               std::logic_error);
}

awaitable<void> hold_and_park(AsyncMutex& mutex, Notify& never, bool& unwound) {
  auto guard = co_await mutex.lock();
  // Declared after the guard, so it is destroyed first: the flag is set, then the mutex is
  // released.
  struct OnUnwind {
    bool& flag;
    ~OnUnwind() { flag = true; }
  } on_unwind{unwound};
  co_await never.notified();
}

TEST(Runtime, ShutdownCancelsParkedTasksSoTheyReleaseWhatTheyHold) {
  for (auto make : {&Runtime::multi_thread, &Runtime::current_thread}) {
    AsyncMutex mutex;  // outlives the runtime
    Notify never;
    bool unwound = false;
    auto rt = make({});
    auto holder = rt.spawn(hold_and_park(mutex, never, unwound));
    rt.block_on(yield_until([&] { return never.waiting() == 1; }));
    // The holder reaches its Notify wait after locking, so the mutex is surely held and this task
    // has to queue.
    auto waiter = rt.spawn([](AsyncMutex& mutex) -> awaitable<void> { auto guard = co_await mutex.lock(); }(mutex));
    rt.block_on(yield_until([&] { return mutex.waiting() == 1; }));

    rt.shutdown();
    // The checks follow without a wait, so shutdown must have unwound both tasks before it
    // returns.
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(holder.is_finished());
    EXPECT_TRUE(waiter.is_finished());
    // Succeeds if the holder's guard was released and the cancelled waiter did not end up owning
    // the lock.
    EXPECT_TRUE(mutex.try_lock());

    // A closed runtime takes no more work.
    auto late = rt.spawn(yield());
    // Spawning late gives a handle that is already finished, whereas block_on throws because it
    // has no result to return.
    EXPECT_TRUE(late.is_finished());
    EXPECT_THROW(rt.block_on(yield()), std::runtime_error);
  }
}

}  // namespace
}  // namespace app_lib::runtime
