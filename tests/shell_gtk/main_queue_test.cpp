// Work handed to the main thread: order, the wait for the loop, the drop
// after it, from other threads too. Turns the GLib default main context by
// hand, as the back end's loop does.
#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "shell/gtk/main_queue.h"

namespace app_lib::shell::gtk {
namespace {

// Turns the context until `done` or nothing is left to dispatch.
template <class Done>
void turn_until(Done done) {
  for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
}

void turn_all() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainQueue, RunsInPushOrderOnlyOnceStarted) {
  auto queue = std::make_shared<MainQueue>();
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue->push([&ran, i] { ran.push_back(i); }));
  turn_all();
  EXPECT_TRUE(ran.empty());
  queue->start();
  turn_all();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(queue->push([&ran] { ran.push_back(3); }));
  turn_all();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  queue->stop();
}

TEST(MainQueue, AFunctionMayPushMoreBehindItself) {
  auto queue = std::make_shared<MainQueue>();
  queue->start();
  std::vector<int> ran;
  queue->push([&] {
    ran.push_back(1);
    queue->push([&] { ran.push_back(3); });
  });
  queue->push([&] { ran.push_back(2); });
  turn_all();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  queue->stop();
}

TEST(MainQueue, StopDropsWaitingAndLaterWork) {
  auto queue = std::make_shared<MainQueue>();
  auto token = std::make_shared<int>(0);
  bool ran = false;
  queue->push([token, &ran] { ran = true; });
  queue->push([token, &ran] { ran = true; });
  EXPECT_EQ(token.use_count(), 3);
  queue->stop();
  EXPECT_EQ(token.use_count(), 1);  // destroyed, not kept
  EXPECT_FALSE(queue->push([token, &ran] { ran = true; }));
  EXPECT_EQ(token.use_count(), 1);
  queue->start();
  turn_all();
  EXPECT_FALSE(ran);
}

TEST(MainQueue, WorkFromOtherThreadsKeepsEachThreadsOrder) {
  auto queue = std::make_shared<MainQueue>();
  queue->start();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        queue->push([&, t, i] {
          seen[t].push_back(i);
          ++count;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  turn_until([&] { return count == kThreads * kEach; });
  ASSERT_EQ(count, kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
  queue->stop();
}

TEST(MainQueue, OutlivesItsOwnerWhileScheduled) {
  auto queue = std::make_shared<MainQueue>();
  queue->start();
  bool ran = false;
  queue->push([&] { ran = true; });
  std::weak_ptr<MainQueue> weak = queue;
  queue.reset();
  // The pending dispatch still holds it and runs the work.
  EXPECT_FALSE(weak.expired());
  turn_all();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace app_lib::shell::gtk
