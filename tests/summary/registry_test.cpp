/*
 * Exercises the in-memory bookkeeping around summary runs: the registry of running jobs, the
 * detection of a transcript's language and the guards that put starts in order. A run is known by
 * its meeting id together with its start time, so a cancel or a clean-up takes effect only when
 * both match. Registry and guards are static and shared by the whole process, which is why the
 * tests use meeting ids of their own and remove what they register. Captured log lines show what
 * calls without a return value did.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "common/log_capture.h"
#include "summary/scrub_approval.h"
#include "summary/service.h"
#include "summary/start_guards.h"

namespace {

using app_lib::common::DateTimeUtc;
using app_lib::common::log::CaptureSink;
using app_lib::common::log::Level;
using app_lib::summary::service::kServiceTarget;
using app_lib::summary::service::SummaryService;
namespace sc = app_lib::summary::commands;

// Small numbers will do, since the registry tests use a start time only to tell one run from
// another.
DateTimeUtc at(std::int64_t seconds, std::uint32_t nanos = 0) { return DateTimeUtc{seconds, nanos}; }

TEST(Registry, ANewerRunReplacesAndCancelsTheOlder) {
  CaptureSink sink;
  auto first = SummaryService::register_cancellation_token("reg-a", at(100), "builtin-ai");
  auto second = SummaryService::register_cancellation_token("reg-a", at(200), "nearai");
  // Registering the second run cancelled the first one's token, so the replaced job learns that it
  // should stop.
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  EXPECT_EQ(SummaryService::active_run_provider("reg-a", at(200)), "nearai");
  // The meeting has a running job, but not this one: the lookup needs the exact start.
  EXPECT_EQ(SummaryService::active_run_provider("reg-a", at(100)), std::nullopt);
  EXPECT_TRUE(sink.contains(Level::info, kServiceTarget, "Registered cancellation token for meeting: reg-a"));
  // The older job's clean-up leaves the newer run in place, silently.
  sink.clear();
  SummaryService::cleanup_cancellation_token("reg-a", at(100));
  EXPECT_TRUE(SummaryService::has_active_generation("reg-a"));
  EXPECT_TRUE(sink.records().empty());
  SummaryService::cleanup_cancellation_token("reg-a", at(200));
  EXPECT_FALSE(SummaryService::has_active_generation("reg-a"));
  EXPECT_FALSE(second.is_cancelled());  // clean-up never cancels
  EXPECT_TRUE(sink.contains(Level::info, kServiceTarget, "Cleaned up cancellation token for meeting: reg-a"));
}

TEST(Registry, CancelMatchesOnlyTheNamedRun) {
  CaptureSink sink;
  auto token = SummaryService::register_cancellation_token("reg-b", at(300, 5), "builtin-ai");
  // One nanosecond off is already another run, so a late cancel can't hit a run started since.
  EXPECT_FALSE(SummaryService::cancel_summary("reg-b", at(300, 4)));
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(sink.contains(Level::warn, kServiceTarget, "No active summary generation found for meeting: reg-b"));
  EXPECT_TRUE(SummaryService::cancel_summary("reg-b", at(300, 5)));
  EXPECT_TRUE(token.is_cancelled());
  // Still registered until the job itself cleans up; a second cancel agrees.
  EXPECT_TRUE(SummaryService::has_active_generation("reg-b"));
  EXPECT_TRUE(SummaryService::cancel_summary("reg-b", at(300, 5)));
  EXPECT_TRUE(sink.contains(Level::info, kServiceTarget, "Cancelling summary generation for meeting: reg-b"));
  SummaryService::cleanup_cancellation_token("reg-b", at(300, 5));
  // After the clean-up nothing is left to cancel, so the same call now returns false.
  EXPECT_FALSE(SummaryService::cancel_summary("reg-b", at(300, 5)));
}

TEST(Registry, CancelSessionRemovesAtOnceAndForgetsTheApproval) {
  // The same options, provider and last argument go into the record and the take. A false answer
  // then points at the cancel and not at a mismatch.
  const app_lib::confidential::ScrubOptions options{true, true, true, true, false};
  sc::record_scrub_approval("reg-c", options, "builtin-ai", "m");
  SummaryService::cancel_session("reg-c");  // no run: the approval still goes
  EXPECT_FALSE(sc::take_scrub_approval("reg-c", options, "builtin-ai", "m"));

  auto token = SummaryService::register_cancellation_token("reg-d", at(400), "builtin-ai");
  // Unlike cancel_summary, this needs no start time and doesn't wait for the job's own clean-up:
  // the entry is gone when the call returns.
  SummaryService::cancel_session("reg-d");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(SummaryService::has_active_generation("reg-d"));
}

TEST(Registry, ReportsActiveRuns) {
  const auto before = SummaryService::active_generation_ids();
  // Checks for this id instead of an empty list, so that a run of another meeting wouldn't matter.
  EXPECT_TRUE(std::ranges::find(before, "reg-e") == before.end());
  EXPECT_FALSE(SummaryService::has_active_generation("reg-e"));
  SummaryService::register_cancellation_token("reg-e", at(500), "builtin-ai");
  EXPECT_TRUE(SummaryService::has_active_generations());
  const auto ids = SummaryService::active_generation_ids();
  EXPECT_EQ(std::ranges::count(ids, "reg-e"), 1);
  SummaryService::cleanup_cancellation_token("reg-e", at(500));
}

// Eight threads make 300 calls each, 2400 in all, over just four meetings, so they keep meeting on
// the same entries. However they interleave, a meeting may appear only once in the list of active
// runs.
TEST(Registry, ConcurrentUseKeepsOneEntryPerMeeting) {
  const auto once_each = [](const std::vector<std::string>& ids) {
    return std::ranges::all_of(ids, [&](const std::string& id) { return std::ranges::count(ids, id) == 1; });
  };
  std::vector<std::thread> threads;
  // Gives each iteration a start of its own, from 1000 to 3399.
  std::atomic<std::int64_t> clock{1000};
  std::atomic<bool> duplicate_seen{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &clock, &duplicate_seen, &once_each] {
      // Seeded with the thread's number, so each thread repeats its choices from run to run; only
      // the interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        const std::string id = "reg-stress-" + std::to_string(rng() % 4);
        const DateTimeUtc start = at(clock.fetch_add(1));
        switch (rng() % 4) {
          case 0: SummaryService::register_cancellation_token(id, start, "builtin-ai"); break;
          // No run was registered with this fresh start, so the call finds no match. It is here to
          // search the registry while other threads change it.
          case 1: SummaryService::cancel_summary(id, start); break;
          case 2: SummaryService::cancel_session(id); break;
          default:
            // Only raises a flag, which is checked after the threads have joined.
            if (!once_each(SummaryService::active_generation_ids())) duplicate_seen = true;
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(duplicate_seen.load());
  const auto ids = SummaryService::active_generation_ids();
  EXPECT_TRUE(once_each(ids));
  // Also fails when an earlier test in this process left a run registered.
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("reg-stress-")) << id;
  // Uses cancel_session because the start times of the surviving runs aren't known here, and a
  // clean-up would need them.
  for (int m = 0; m < 4; ++m) SummaryService::cancel_session("reg-stress-" + std::to_string(m));
  for (int m = 0; m < 4; ++m) EXPECT_FALSE(SummaryService::has_active_generation("reg-stress-" + std::to_string(m)));
}

TEST(Registry, DetectionFromTextLogsTheReason) {
  CaptureSink sink;
  EXPECT_EQ(SummaryService::detect_summary_language_from_text(""), std::nullopt);
  EXPECT_EQ(SummaryService::detect_summary_language_from_text(" \n\t "), std::nullopt);
  // Compares the whole list, so each call logs exactly one line. Text made of whitespace is
  // reported as Empty, just like no text.
  EXPECT_EQ(sink.messages(kServiceTarget),
            (std::vector<std::string>{"Transcript summary language unknown for normalization: Empty",
                                      "Transcript summary language unknown for normalization: Empty"}));
  sink.clear();
  // Ordinary prose of two clauses, so that the detector has enough text to decide on.
  EXPECT_EQ(SummaryService::detect_summary_language_from_text(
                "The committee met on Tuesday morning to review the budget for the coming year, and everyone agreed "
                "that travel costs were far too high for a team of this size."),
            "en");
  EXPECT_TRUE(sink.contains(Level::info, kServiceTarget, "Detected transcript summary language for normalization: en"));
}

TEST(StartGuards, OneStartPerMeeting) {
  {
    // Held until the end of this block; the refusal below depends on it.
    auto first = sc::StartInFlight::acquire("guard-a");
    ASSERT_TRUE(first.has_value());
    auto again = sc::StartInFlight::acquire("guard-a");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "summary-start-pending");
    // Another meeting isn't blocked. This guard is a temporary and is released at the end of the
    // statement.
    EXPECT_TRUE(sc::StartInFlight::acquire("guard-b").has_value());
    auto moved = std::move(*first);  // a moved-from guard releases nothing
  }
  // Released however the holder ended, including a failing command.
  auto failing = []() -> std::expected<void, std::string> {
    auto mark = sc::StartInFlight::acquire("guard-a");
    if (!mark) return std::unexpected(mark.error());
    return std::unexpected(std::string("later failure"));
  };
  EXPECT_EQ(failing().error(), "later failure");
  // Succeeds only if both earlier holders let go: the moved guard at the end of its block, and the
  // one inside the failing command on its early return.
  EXPECT_TRUE(sc::StartInFlight::acquire("guard-a").has_value());
}

// The function remembers the last start it gave out, so these checks depend on their order. The
// first one also needs t to be later than any start given out before in this process.
TEST(StartGuards, StartTimesStrictlyIncrease) {
  const DateTimeUtc t{1'900'000'000, 999'999'999};
  EXPECT_EQ(sc::next_summary_start(t), t);
  // The same time again moves on by one nanosecond: 999,999,999 plus 1 becomes 0 in the next
  // second.
  EXPECT_EQ(sc::next_summary_start(t), (DateTimeUtc{1'900'000'001, 0}));  // carries into the second
  // The clock has gone back by 100 million seconds, yet the result is the last start plus one
  // nanosecond. Two runs thus never share a start, which the registry relies on to tell them
  // apart.
  EXPECT_EQ(sc::next_summary_start(DateTimeUtc{1'800'000'000, 0}), (DateTimeUtc{1'900'000'001, 1}));
  const DateTimeUtc later{1'900'000'002, 7};
  // A time beyond the last start is used unchanged.
  EXPECT_EQ(sc::next_summary_start(later), later);
}

}  // namespace
