// Building and driving the current-thread runtime must start no thread: the
// worker process restricts itself first, and its sandbox covers only the
// threads created afterwards.
#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

namespace app_lib::runtime {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

std::size_t thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

awaitable<void> exercise(Runtime& rt) {
  auto [tx, rx] = channel<int>();
  AsyncMutex mutex;
  Notify notify;
  auto guard = co_await mutex.lock();
  auto task = rt.spawn([](Sender<int> tx, Notify& notify) -> awaitable<void> {
    co_await sleep_for(1ms);
    (void)tx.send(1);
    notify.notify_one();
  }(tx, notify));
  co_await notify.notified();
  EXPECT_EQ(co_await rx.recv(), 1);
  EXPECT_EQ(co_await rx.recv_for(1ms), std::unexpected(RecvTimeoutError::timeout));
  co_await (notify.notified() || sleep_for(1ms));
  co_await task.finished();
}

TEST(CurrentThreadRuntime, StartsNoThreadUntilBlockingWorkArrives) {
  const std::size_t before = thread_count();
  auto rt = Runtime::current_thread();
  EXPECT_EQ(thread_count(), before);
  rt.block_on(exercise(rt));
  EXPECT_EQ(thread_count(), before);

  // The blocking pool starts its threads on first use only.
  EXPECT_EQ(rt.block_on(spawn_blocking([] { return 3; })), 3);
  EXPECT_GT(thread_count(), before);
  rt.shutdown();
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace app_lib::runtime
