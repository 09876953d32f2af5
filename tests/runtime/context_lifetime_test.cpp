// A waiter left parked when its runtime ends, then woken from a plain thread:
// the wake must neither resume it nor touch the ended runtime's io_context
// through the strand executor the waiter left behind.
#include "runtime/async_mutex.h"
#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace app_lib::runtime {
namespace {

using namespace testing;

// One primitive: `park` waits on it, `wake` (from another thread) ends the wait.
struct Case {
  std::string name;
  std::function<awaitable<void>()> park;
  std::function<void()> wake;
  std::function<std::size_t()> waiting;  // parked waiters, where the primitive tells
};

std::vector<Case> cases() {
  std::vector<Case> all;
  {
    auto [tx, rx] = channel<int>();
    auto sender = std::make_shared<std::optional<Sender<int>>>(std::move(tx));
    auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
    all.push_back({"channel send",
                   [receiver]() -> awaitable<void> { co_await receiver->recv(); },
                   [sender] { ASSERT_TRUE((*sender)->send(1)); }, nullptr});
  }
  {
    auto [tx, rx] = channel<int>();
    auto sender = std::make_shared<std::optional<Sender<int>>>(std::move(tx));
    auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
    all.push_back({"channel's last sender dropped",
                   [receiver]() -> awaitable<void> { co_await receiver->recv(); },
                   [sender] { sender->reset(); }, nullptr});
  }
  {
    auto notify = std::make_shared<Notify>();
    all.push_back({"notify_one", [notify] { return notify->notified(); }, [notify] { notify->notify_one(); },
                   [notify] { return notify->waiting(); }});
  }
  {
    auto notify = std::make_shared<Notify>();
    all.push_back({"notify_waiters", [notify] { return notify->notified(); }, [notify] { notify->notify_waiters(); },
                   [notify] { return notify->waiting(); }});
  }
  {
    auto mutex = std::make_shared<AsyncMutex>();
    auto held = std::make_shared<std::optional<MutexGuard>>(mutex->try_lock());
    all.push_back({"mutex unlock",
                   [mutex]() -> awaitable<void> { auto guard = co_await mutex->lock(); },
                   [held] { held->reset(); }, [mutex] { return mutex->waiting(); }});
  }
  {
    CancellationToken token;
    all.push_back({"token cancel", [token] { return token.cancelled(); }, [token] { token.cancel(); }, nullptr});
  }
  return all;
}

awaitable<void> park_and_note(std::function<awaitable<void>()> park, std::shared_ptr<int> frame_alive,
                              std::shared_ptr<std::atomic<bool>> resumed) {
  co_await park();
  resumed->store(true);
  (void)frame_alive;
}

TEST(ContextLifetime, WakingAWaiterLeftParkedByAnEndedRuntimeIsSafe) {
  // Repeated: a freed strand is reported only when its memory was not reused.
  for (int round = 0; round < 20; ++round) {
    for (Case& c : cases()) {
      SCOPED_TRACE(c.name);
      auto frame_alive = std::make_shared<int>(0);
      std::weak_ptr<int> frame_watch = frame_alive;
      auto resumed = std::make_shared<std::atomic<bool>>(false);
      {
        auto rt = Runtime::current_thread();
        // Spawned straight onto a strand: shutdown does not cancel it, so it
        // stays parked when the runtime ends.
        asio::co_spawn(asio::make_strand(rt.executor()), park_and_note(c.park, std::move(frame_alive), resumed),
                       asio::detached);
        rt.block_on(yield(4));
        if (c.waiting) {
          ASSERT_EQ(c.waiting(), 1u);
        }
        ASSERT_FALSE(frame_watch.expired());
      }
      std::thread waker(c.wake);
      waker.join();
      EXPECT_FALSE(resumed->load());
      // The waiter's frames went with the wake-up the ended runtime dropped.
      EXPECT_TRUE(frame_watch.expired());
    }
  }
}

}  // namespace
}  // namespace app_lib::runtime
