/*
 * Checks that spawn_blocking runs a callable off the caller's thread and hands its outcome back as
 * a std::expected with a string error. The first test maps values and exceptions, the second
 * compares thread ids before and after the wait, and the last makes jobs depend on one another and
 * collects their results through a channel.
 */
#include "runtime/blocking.h"

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace app_lib::runtime {
namespace {

using namespace testing;

TEST(SpawnBlocking, CarriesResultsAndTurnsExceptionsIntoErrors) {
  auto rt = Runtime::current_thread();
  using Text = std::expected<std::string, std::string>;

  EXPECT_EQ(rt.block_on(spawn_blocking([] { return 42; })), 42);
  bool ran = false;
  // A void callable still gives a testable result: true means it finished without throwing.
  EXPECT_TRUE(rt.block_on(spawn_blocking([&ran] { ran = true; })));
  EXPECT_TRUE(ran);

  // An fn that already answers std::expected<V, std::string> is passed through.
  std::expected<std::string, std::string> passed = rt.block_on(spawn_blocking([] { return Text("rows"); }));
  EXPECT_EQ(passed, "rows");
  passed = rt.block_on(spawn_blocking([] { return Text(std::unexpect, "no such table"); }));
  EXPECT_EQ(passed, std::unexpected(std::string("no such table")));

  auto thrown = rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("disk full"); }));
  EXPECT_EQ(thrown, std::unexpected(std::string("disk full")));
  // A thrown int has no what() text, so a fixed message stands in for it.
  auto odd = rt.block_on(spawn_blocking([] { throw 7; }));
  EXPECT_EQ(odd, std::unexpected(std::string("unknown exception")));
  // The exception lands in the callable's own error slot, so the result is one expected, not one
  // nested in another.
  auto thrown_expected = rt.block_on(spawn_blocking([]() -> Text { throw std::logic_error("bad"); }));
  EXPECT_EQ(thrown_expected, std::unexpected(std::string("bad")));
}

TEST(SpawnBlocking, RunsElsewhereAndResumesOnTheCallersThread) {
  auto rt = Runtime::current_thread();
  const auto caller = std::this_thread::get_id();
  auto [ran_on, resumed_on] = rt.block_on([]() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto ran_on = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{*ran_on, std::this_thread::get_id()};
  }());
  // block_on drives this runtime on the calling thread, so the coroutine must come back there
  // after the job.
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(resumed_on, caller);
}

awaitable<void> meet(std::latch& all_there, Sender<int> done) {
  auto r = co_await spawn_blocking([&all_there] { all_there.arrive_and_wait(); });
  (void)done.send(r ? 1 : 0);
}

TEST(SpawnBlocking, GrowsForJobsThatWaitOnOneAnother) {
  auto rt = Runtime::multi_thread({.worker_threads = 2});
  constexpr int kJobs = 8;
  // The latch opens when eight jobs are blocked in it at once, so a pool capped at the two worker
  // threads would leave them stuck.
  std::latch all_there(kJobs);
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < kJobs; ++i) rt.spawn(meet(all_there, tx));
  for (int i = 0; i < kJobs; ++i) {
    // Long only as a hang guard.
    ASSERT_EQ(rt.block_on(rx.recv_for(60s)), 1) << "job " << i;
  }
}

}  // namespace
}  // namespace app_lib::runtime
