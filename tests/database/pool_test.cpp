// The connection pool over real SQLite files: limits, fair hand-off,
// time-outs, ageing (on an injected clock), clean-up and closing.
#include <gtest/gtest.h>

// The macro must stand before the SQLCipher header, which declares its keying functions only when
// it is set.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "database/pool.h"
#include "support.h"

namespace app_lib::database {
namespace {

using namespace std::chrono_literals;
using notebook_test::TempDir;

// A limit of 1 makes two acquires compete for one connection. A short time-out lets a test see the
// refusal without sitting through the default 30 seconds.
PoolOptions limited(std::size_t max, std::chrono::nanoseconds acquire_timeout = std::chrono::seconds(30)) {
  PoolOptions options;
  options.max_connections = max;
  options.acquire_timeout = acquire_timeout;
  return options;
}

// Time stands still unless a test moves it, so ages are exact: now() is the moment of construction
// plus the offset.
struct FakeClock {
  // Atomic because the reaper thread may read the time while the test moves it.
  std::atomic<PoolClock::duration> offset{PoolClock::duration::zero()};
  PoolClock::time_point start = PoolClock::now();
  PoolClock::time_point now() const { return start + offset.load(); }
  // The load and the store are two separate steps, so only one thread may advance the clock at a
  // time.
  void advance(PoolClock::duration d) { offset = offset.load() + d; }
};

class PoolTest : public ::testing::Test {
 protected:
  // The clock and the reaper setting in the given options are overwritten here. With the reaper
  // off, nothing closes an expired connection behind the test's back.
  std::shared_ptr<ConnectionPool> make_pool(PoolOptions options = {}, bool reaper = false) {
    // Both lambdas hold the fixture by pointer, so the pool must not outlive it. The tests keep
    // their pools as locals of the test body, which end first.
    options.clock = [this] { return clock.now(); };
    options.background_reaper = reaper;
    return ConnectionPool::create(
        [this]() -> std::expected<std::unique_ptr<Connection>, SqlError> {
          // Counted before the outcome is known, so a failed open counts as well.
          ++opened;
          // The exchange clears the flag as it reads it: exactly one open fails and the next goes
          // through.
          if (fail_next_open.exchange(false)) return std::unexpected(SqlError{14, "unable to open database file"});
          // Each connection opens the same file, so a replacement sees the tables an earlier one
          // created.
          return Connection::open_plain(dir / "pool.sqlite");
        },
        std::move(options));
  }

  // Spins until enough callers are queued. It has no time-out of its own, so a count that is never
  // reached hangs the test.
  void wait_until_waiting(const ConnectionPool& pool, std::size_t count) {
    while (pool.waiting() < count) std::this_thread::yield();
  }

  TempDir dir;
  FakeClock clock;
  std::atomic<int> opened{0};
  std::atomic<bool> fail_next_open{false};
};

TEST_F(PoolTest, OpensOnDemandUpToTheLimitAndReusesIdleConnections) {
  auto pool = make_pool();
  EXPECT_EQ(pool->size(), 0u);
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    // Both loans are alive at once, so they must be two different connections.
    EXPECT_NE(&a->get(), &b->get());
    EXPECT_EQ(pool->size(), 2u);
  }
  EXPECT_EQ(pool->idle_count(), 2u);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
  }
  // The third acquire took one of the two idle connections instead of opening another.
  EXPECT_EQ(opened, 2);
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = make_pool();
  auto a = pool->acquire();
  // Held until the end of the test. With both connections going round, two waiters would run at
  // once and could record themselves in either order.
  auto b = pool->acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease);
      std::lock_guard lock(order_mutex);
      // Recorded while the lease is still held, so the next waiter cannot get ahead between the
      // hand-off and the entry.
      order.push_back(i);
      // Leaving the scope hands the connection to the next waiter.
    });
    // The next thread starts only once this one is queued (one waiter after i = 0, two after i =
    // 1), which fixes the arrival order the test expects.
    wait_until_waiting(*pool, static_cast<std::size_t>(i) + 1);
  }
  a = std::unexpected(PoolError{});  // returns one connection; the queue drains through it
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(opened, 2);
}

TEST_F(PoolTest, AcquireGivesUpAfterItsTimeOut) {
  // The only connection is held by this same thread, so the second acquire can end in nothing but
  // the 20 ms time-out.
  auto pool = make_pool(limited(1, 20ms));
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  auto late = pool->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, kPoolTimedOut);
  // A caller that gave up must leave the queue, or a returned connection would be handed to
  // nobody.
  EXPECT_EQ(pool->waiting(), 0u);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheIdleTimeOut) {
  auto pool = make_pool();
  { auto lease = pool->acquire(); }
  clock.advance(599s);
  pool->reap_expired();
  EXPECT_EQ(pool->size(), 1u);
  // The limit is inclusive: at 599 s the connection is kept, at exactly 600 s it goes.
  clock.advance(1s);
  pool->reap_expired();
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolTest, TheReaperThreadClosesIdleConnectionsWhenTheyExpire) {
  PoolOptions options;
  options.reaper_max_sleep = 5ms;  // the fake clock does not wake it
  auto pool = make_pool(options, true);
  { auto lease = pool->acquire(); }
  clock.advance(600s);
  // The deadline uses the real clock, because the fake one stays where it was put and would never
  // end the loop.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (pool->size() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolTest, ConnectionsAreReplacedAfterTheirLifetime) {
  auto pool = make_pool();
  // Thirty rounds of 60 s make 1800 s, the full lifetime. After 29 rounds the age is 1740 s and
  // the connection is still lent again.
  for (int minute = 0; minute < 30; ++minute) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    clock.advance(60s);  // never idle long, but older every time
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(pool->size(), 0u);  // the last one came back too old and was closed
  auto fresh = pool->acquire();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(opened, 2);
}

TEST_F(PoolTest, AnExpiredIdleConnectionIsReplacedAtAcquire) {
  auto pool = make_pool();
  { auto lease = pool->acquire(); }
  clock.advance(601s);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(opened, 2);
  // No reap ran here: acquire itself found the old connection expired and closed it. Otherwise the
  // size would be 2.
  EXPECT_EQ(pool->size(), 1u);
}

// A progress handler that returns non-zero makes SQLite interrupt the running statement, so the
// pool's check before lending fails on this connection. The replacement has no such handler and
// works.
TEST_F(PoolTest, AConnectionFailingItsTestIsReplaced) {
  auto pool = make_pool();
  Connection* first = nullptr;
  {
    auto lease = pool->acquire();
    first = &lease->get();
    // Every statement on it is interrupted from now on.
    sqlite3_progress_handler(lease->get().handle(), 1, [](void*) { return 1; }, nullptr);
  }
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(lease->get().execute("SELECT 1"));
  (void)first;
}

TEST_F(PoolTest, AConnectionComesBackWithoutItsOpenTransaction) {
  // With one slot the second acquire cannot be given another connection beside the first, which
  // would trivially have no transaction open.
  auto pool = make_pool(limited(1));
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease->get().execute("CREATE TABLE t (x)"));
    ASSERT_TRUE(lease->get().execute("BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto lease = pool->acquire();
  EXPECT_FALSE(lease->get().in_transaction());
  auto count = lease->get().prepare("SELECT count(*) FROM t");
  ASSERT_EQ(count->step(), true);
  // The table was created before BEGIN and remains, while the uncommitted row is gone.
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(PoolTest, AFailedOpenPassesItsSlotOn) {
  // If the failed open kept the only slot, the last acquire would wait for its time-out instead of
  // succeeding.
  auto pool = make_pool(limited(1));
  fail_next_open = true;
  auto failed = pool->acquire();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlite_code, 14);
  EXPECT_EQ(failed.error().text, "error returned from database: (code: 14) unable to open database file");
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(pool->acquire().has_value());
}

TEST_F(PoolTest, CloseFailsWaitersAndWaitsForLoans) {
  auto pool = make_pool(limited(1));
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return pool->acquire(); });
  // Closing before the waiter is queued would test a plain refusal, not the failing of a caller
  // already waiting.
  wait_until_waiting(*pool, 1);

  // close() blocks until the loan is back, so it needs its own thread while this one still holds
  // the lease.
  auto closing = std::async(std::launch::async, [&] { pool->close(); });
  auto refused = waiter.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kPoolClosed);
  // Still waiting for the loan.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  // Dropping the lease gives the last connection back and lets close() return.
  held = std::unexpected(PoolError{});
  closing.get();
  EXPECT_EQ(pool->size(), 0u);
  auto after = pool->acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, kPoolClosed);
}

TEST_F(PoolTest, RunExecutesOnABlockingThread) {
  auto pool = make_pool();
  // The function returns the id of the thread it ran on, to be compared with the thread that
  // drives the coroutine.
  const auto caller = std::this_thread::get_id();
  auto result = notebook_test::block_on(
      pool->run([](Connection& db) -> std::expected<std::thread::id, std::string> {
        if (auto done = db.execute("SELECT 1"); !done) return std::unexpected(done.error());
        return std::this_thread::get_id();
      }));
  ASSERT_TRUE(result);
  EXPECT_NE(*result, caller);
}

TEST_F(PoolTest, RunTurnsAnAcquireFailureIntoTheFunctionsError) {
  auto pool = make_pool();
  pool->close();
  auto text = notebook_test::block_on(
      pool->run([](Connection&) -> std::expected<int, std::string> { return 1; }));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), kPoolClosed);
  // The same failure arrives in the error type the function declares: as bare text for
  // std::string, as the whole error for PoolError.
  auto structured = notebook_test::block_on(
      pool->run([](Connection&) -> std::expected<int, PoolError> { return 1; }));
  ASSERT_FALSE(structured);
  EXPECT_EQ(structured.error().text, kPoolClosed);
}

}  // namespace
}  // namespace app_lib::database
