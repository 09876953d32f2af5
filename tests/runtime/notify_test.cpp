/*
 * Checks how Notify hands out wake-ups: notify_one releases the longest waiter or stores a single
 * permit when nobody waits, while notify_waiters releases the parked tasks and stores nothing.
 * Tests with waiters poll waiting() until the tasks are registered, then notify, abort or destroy,
 * and read the recorded ids and errors after finished(). notified_now probes for a leftover permit
 * and uses it up.
 */
#include "runtime/notify.h"

#include "runtime/runtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace app_lib::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// Whether notified() completes before a short timer: with a stored permit
// it completes without waiting at all.
awaitable<bool> notified_now(Notify& notify) {
  // Index 0 means the notification won; otherwise the timer did, and the pending wait is
  // cancelled.
  auto result = co_await (notify.notified() || sleep_for(20ms));
  co_return result.index() == 0;
}

// A normal wake records the id, while a wait that ends by exception records the error and no id.
awaitable<void> wait_and_record(Notify& notify, std::vector<int>& woken, std::exception_ptr& error, int id) {
  try {
    co_await notify.notified();
    woken.push_back(id);
  } catch (...) {
    error = std::current_exception();
  }
}

TEST(Notify, StoresOnePermitAtMost) {
  auto rt = Runtime::current_thread();
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(rt.block_on(notified_now(notify)));
  // Three calls left one permit, which the first probe took, so this one runs into its 20ms timer.
  EXPECT_FALSE(rt.block_on(notified_now(notify)));
  // The wait that lost to the timer must not stay registered, or it could absorb a later
  // notification.
  EXPECT_EQ(notify.waiting(), 0u);
}

TEST(Notify, WakesTheLongestWaitingTaskAndStoresNothingThen) {
  auto rt = Runtime::current_thread();
  Notify notify;
  std::vector<int> woken;
  std::exception_ptr error;
  auto first = rt.spawn(wait_and_record(notify, woken, error, 1));
  auto second = rt.spawn(wait_and_record(notify, woken, error, 2));
  // Without this, notify_one could run before the tasks wait and would store a permit instead of
  // waking the first.
  rt.block_on(yield_until([&] { return notify.waiting() == 2; }));

  notify.notify_one();
  rt.block_on(first.finished());
  EXPECT_EQ(woken, std::vector<int>{1});
  EXPECT_EQ(notify.waiting(), 1u);
  notify.notify_one();
  rt.block_on(second.finished());
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  // Both notifications went to waiters, so no permit may be left.
  EXPECT_FALSE(rt.block_on(notified_now(notify)));
  EXPECT_FALSE(error);
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  auto rt = Runtime::multi_thread();
  Notify notify;
  std::vector<std::exception_ptr> errors(3);
  std::vector<TaskHandle> tasks;
  // The tasks may run on several workers at once, so each gets its own vector and error slot
  // rather than sharing one.
  std::vector<std::vector<int>> per_task(3);
  for (int id = 0; id < 3; ++id) tasks.push_back(rt.spawn(wait_and_record(notify, per_task[id], errors[id], id)));
  rt.block_on(yield_until([&] { return notify.waiting() == 3; }));
  notify.notify_waiters();
  for (auto& task : tasks) rt.block_on(task.finished());
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(per_task[id], std::vector<int>{id});
    EXPECT_FALSE(errors[id]);
  }
  EXPECT_FALSE(rt.block_on(notified_now(notify)));
}

TEST(Notify, WaiterCancelledAfterItsWakePassesItOn) {
  auto rt = Runtime::current_thread();
  Notify notify;
  std::vector<int> woken;
  std::exception_ptr first_error, second_error;
  auto first = rt.spawn(wait_and_record(notify, woken, first_error, 1));
  auto second = rt.spawn(wait_and_record(notify, woken, second_error, 2));
  rt.block_on(yield_until([&] { return notify.waiting() == 2; }));

  // Both land before `first` resumes: it is woken and cancelled.
  first.abort();
  notify.notify_one();
  // The wake went to `first`, which was already cancelled. If it were lost instead of passed on,
  // `second` would stay parked and this wait would hang.
  rt.block_on(second.finished());
  rt.block_on(first.finished());
  EXPECT_TRUE(is_cancellation(first_error));
  EXPECT_FALSE(second_error);
  EXPECT_EQ(woken, std::vector<int>{2});
}

TEST(Notify, DestroyingItEndsPendingWaits) {
  auto rt = Runtime::current_thread();
  auto notify = std::make_unique<Notify>();
  std::vector<int> woken;
  std::exception_ptr error;
  auto task = rt.spawn(wait_and_record(*notify, woken, error, 1));
  rt.block_on(yield_until([&] { return notify->waiting() == 1; }));
  notify.reset();
  rt.block_on(task.finished());
  // Destruction ends the wait as a cancellation, not as a wake, so no id is recorded.
  EXPECT_TRUE(is_cancellation(error));
  EXPECT_TRUE(woken.empty());
}

}  // namespace
}  // namespace app_lib::runtime
