// The session transcript store over real locked memory (observed): the
// session's life, statistics, transcript order, re-delivery, failure,
// finalisation, the held transcripts and wiping them.
#include "confidential/session_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "session/observed_memory.h"

namespace app_lib::confidential {
namespace {

using testing::g_observed;
using testing::kObservedOps;
using testing::ObservedMemory;
using namespace std::chrono_literals;

// Drives a session store through its life: begin, record segments, then finalise under an id or
// fail, and finally read or discard the held transcripts. The fixture gives the store counted
// memory calls, a dump switch that can be told to fail, and a clock that moves by hand, so
// failures and times are exact. Store results and memory counters are checked side by side,
// because text that has left the store must also have left its mappings. After each fixture test
// the store is destroyed and the counters must show that nothing is live and nothing was returned
// unwiped. The last test uses the process-wide store instead and has to empty it itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kLockError(confidential_security::kLockError);

// Segments built with the default times tie on their start, so they come out in sequence order.
StoredSegment seg(std::string text, std::uint64_t sequence, double start = 0.0, double end = 0.0) {
  return StoredSegment{std::move(text), sequence, start, end};
}

// The store's callbacks capture this and read the members below, so those members are declared
// before store_ and outlive it. Each test gets a new fixture, so the counters start from zero.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the store can map anything: the observed calls use this pointer without
    // checking it.
    g_observed = &memory_;
    SessionStoreOptions options;
    options.memory = &kObservedOps;
    // The member is read at each call, so a test can make the next begin fail, or succeed again,
    // after the store has been built.
    options.disable_dumps = [this]() -> std::expected<void, std::string> {
      if (dumps_error_) return std::unexpected(*dumps_error_);
      return {};
    };
    // Time stands still unless a test adds to now_, which lets elapsed times be compared with
    // exact figures.
    options.clock = [this] { return now_; };
    store_ = std::make_unique<SessionStore>(std::move(options));
  }
  void TearDown() override {
    // Destroying the store first makes it give back what it still holds. The two checks are
    // meaningful only after that, and g_observed has to stay set until then because unmapping
    // updates its counters.
    store_.reset();
    EXPECT_EQ(memory_.live(), 0u) << "every locked mapping is given back";
    EXPECT_EQ(memory_.unmapped_dirty, 0u) << "every mapping is wiped before it is given back";
    g_observed = nullptr;
  }

  // For segments that must be accepted, including blank ones, which succeed without being stored.
  // Tests that expect a refusal call record_segment themselves.
  SessionStats record(std::string text, std::uint64_t sequence, double start = 0.0, double end = 0.0) {
    auto stats = store_->record_segment(seg(std::move(text), sequence, start, end));
    EXPECT_TRUE(stats.has_value()) << stats.error();
    return stats.value_or(SessionStats{});
  }
  // ASSERT returns from this helper, not from the calling test, so after a failed begin the test
  // still runs on with the failure recorded.
  void begin() {
    auto begun = store_->begin_session();
    ASSERT_TRUE(begun.has_value()) << begun.error();
  }
  std::vector<std::string> lines(std::string_view id) {
    return store_->transcript_lines(id).value_or(std::vector<std::string>{"<none>"});
  }

  ObservedMemory memory_;
  std::optional<std::string> dumps_error_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::unique_ptr<SessionStore> store_;
};

// Words are runs between white space and nothing finer: the two ideographs in the last case stand
// together and make one word.
TEST(WordCount, WhiteSpaceIsTheUnicodeProperty) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0},
      {" \t\n ", 0},
      {"  two   words ", 2},
      {"tab\tand\nnewline", 3},
      {"no\u00a0break", 2},
      {"ideographic\u3000space", 2},
      {"next\u0085line", 2},
      {"zero\u200bwidth", 1},  // not White_Space
      {"\xff\xfe", 1},         // ill-formed bytes are a word, not space
      {"\u00e9t\u00e9 \u65e5\u672c", 2},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_words(text), words);
  }
}

TEST(SessionStatsJson, MembersInOrderWithARealNumber) {
  EXPECT_EQ(common::dump_compact(to_json(SessionStats{3, 7, 12.5})),
            R"({"segment_count":3,"word_count":7,"last_audio_end_time":12.5})");
  // A whole number of seconds must still be written as 0.0, not 0.
  EXPECT_EQ(common::dump_compact(to_json(SessionStats{})),
            R"({"segment_count":0,"word_count":0,"last_audio_end_time":0.0})");
}

// Words add up as 2, 6, 7, 9 and 11, while the latest end goes from 2.0 to 5.5 and stays there.
TEST_F(StoreTest, RecordingCountsSegmentsWordsAndTheLatestEnd) {
  begin();
  EXPECT_EQ(record("hello there", 1, 0.0, 2.0), (SessionStats{1, 2, 2.0}));
  EXPECT_EQ(record("general kenobi you are", 2, 2.0, 5.5), (SessionStats{2, 6, 5.5}));
  // An end before the latest one leaves the latest; NaN and infinity are ignored.
  EXPECT_EQ(record("back", 3, 1.0, 3.0), (SessionStats{3, 7, 5.5}));
  // The segment itself still counts, with its two words; just its end is left out. Infinity in the
  // next step would otherwise beat each later end.
  EXPECT_EQ(record("nan end", 4, 6.0, kNaN), (SessionStats{4, 9, 5.5}));
  EXPECT_EQ(record("inf end", 5, 7.0, std::numeric_limits<double>::infinity()), (SessionStats{5, 11, 5.5}));
  EXPECT_EQ(store_->session_stats(), (SessionStats{5, 11, 5.5}));
  EXPECT_TRUE(store_->has_active_transcript());
  // One buffer for each stored segment.
  EXPECT_EQ(store_->memory_in_use().buffers, 5u);
}

// The blank segments carry an end of 9.0, so equal statistics show that neither the count nor the
// latest end took anything from them.
TEST_F(StoreTest, BlankSegmentsAreNotStored) {
  begin();
  const SessionStats before = record("kept", 1, 0.0, 1.0);
  for (std::string blank : {"", "   ", "\u3000\t\n"}) {
    EXPECT_EQ(record(blank, 2, 1.0, 9.0), before);
  }
  EXPECT_EQ(store_->memory_in_use().buffers, 1u);
}

TEST_F(StoreTest, ABlankFirstSegmentLeavesTheSessionIdle) {
  begin();
  record("  ", 1);
  EXPECT_FALSE(store_->has_active_transcript());
  // Would be refused if the blank segment had been stored.
  begin();
}

// The sequence number identifies a segment. Replacing number 1 takes away its four words and its
// end of 10.0, so the totals are worked out from what remains: 3 + 1 words, and 5.0 as the later
// of 3.0 and 5.0. A running maximum would wrongly keep 10.0.
TEST_F(StoreTest, ARedeliveredSegmentReplacesTheEarlierOne) {
  begin();
  record("first take of it", 1, 0.0, 10.0);
  record("second", 2, 10.0, 5.0);
  const SessionStats stats = record("new words here", 1, 0.0, 3.0);
  EXPECT_EQ(stats, (SessionStats{2, 4, 5.0}));
  EXPECT_EQ(store_->memory_in_use().buffers, 2u);
  // The replaced text's mapping is already given back, not kept until the session ends.
  EXPECT_EQ(memory_.live(), 2u);
  store_->finalize_active_session("m");
  EXPECT_EQ(lines("m"), (std::vector<std::string>{"new words here", "second"}));
}

// In the mixed case a comes before c by start, c before b by sequence (1 and 2), and b before a by
// sequence (2 and 3), which is a circle. Placing the NaN segment b right after c, the one that
// arrived before it, gives a, c, b. Signed zeros compare equal, so there the sequence decides.
TEST_F(StoreTest, TranscriptOrderIsByStartThenSequence) {
  struct In {
    std::string text;
    std::uint64_t sequence;
    double start;
  };
  struct OrderCase {
    std::string name;
    std::vector<In> arrivals;
    std::vector<std::string> expected;
  };
  const std::vector<OrderCase> cases = {
      {"by start", {{"b", 1, 2.0}, {"a", 2, 1.0}, {"c", 3, 3.0}}, {"a", "b", "c"}},
      {"equal starts by sequence, whatever the arrival", {{"y", 7, 4.0}, {"x", 3, 4.0}, {"z", 9, 4.0}},
       {"x", "y", "z"}},
      {"signed zeros are equal", {{"neg", 2, -0.0}, {"pos", 1, 0.0}}, {"pos", "neg"}},
      {"all NaN by sequence", {{"c", 30, kNaN}, {"a", 10, kNaN}, {"b", 20, kNaN}}, {"a", "b", "c"}},
      // A NaN start goes right after the segment that arrived before it...
      {"NaN after its predecessor", {{"first", 1, 5.0}, {"second", 2, kNaN}, {"early", 3, 1.0}},
       {"early", "first", "second"}},
      // ...or first when it arrived first.
      {"NaN that arrived first", {{"later", 2, 5.0}, {"nan", 1, kNaN}}, {"nan", "later"}},
      // Where a start-then-sequence comparison would go round in a circle.
      {"mixed NaN and numbers", {{"a", 3, 1.0}, {"c", 1, 2.0}, {"b", 2, kNaN}}, {"a", "c", "b"}},
      {"infinite starts", {{"end", 1, std::numeric_limits<double>::infinity()}, {"mid", 2, 3.0},
                           {"begin", 3, -std::numeric_limits<double>::infinity()}},
       {"begin", "mid", "end"}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on each round because finalising has emptied the active session. The case names
    // differ, so no transcript replaces another.
    begin();
    for (const In& in : c.arrivals) record(in.text, in.sequence, in.start, 0.0);
    store_->finalize_active_session(c.name);
    EXPECT_EQ(lines(c.name), c.expected);
  }
}

// A comparison that is not a strict weak order makes std::sort undefined, and NaN starts easily
// cause that. Every seventh start is NaN and the others fall in 0 to 310, so 2000 segments also
// give many ties.
TEST_F(StoreTest, ManySegmentsWithScatteredNaNsSortWithoutFault) {
  begin();
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const double start = (i % 7 == 0) ? kNaN : static_cast<double>((i * 7919) % 311);
    record("w" + std::to_string(i), i, start, 1.0);
  }
  const SessionStats stats = store_->finalize_active_session("big");
  EXPECT_EQ(stats.segment_count, 2000u);
  // Every segment comes out exactly once.
  auto out = lines("big");
  // std::unique finds only neighbouring duplicates, hence the sort. The texts w0 to w1999 all
  // differ, so no duplicates and a size of 2000 mean that none was lost or repeated.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(std::unique(out.begin(), out.end()), out.end());
  EXPECT_EQ(out.size(), 2000u);
}

// A refused begin must leave the pending segment alone. Both finalising and failing clear the way
// for the next begin.
TEST_F(StoreTest, BeginIsRefusedWhileSegmentsAwaitFinalisation) {
  begin();
  record("pending", 1);
  auto refused = store_->begin_session();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The previous session is still in memory. Retry preparing its notes before recording again.");
  EXPECT_TRUE(store_->has_active_transcript());

  store_->finalize_active_session("m1");
  begin();  // after finalisation
  record("again", 1);
  store_->fail_active_session();
  begin();  // after a failure
  EXPECT_TRUE(store_->has_transcript("m1")) << "held transcripts outlive new sessions";
  // A new session clears the record of the last finalised one, although its transcript is still
  // held.
  EXPECT_FALSE(store_->last_finalized_session().has_value());
}

// Begin has two ways to fail here, the dump switch and the trial lock. In both, no start instant
// may remain, so the elapsed time stays empty.
TEST_F(StoreTest, BeginPassesOnTheProtectionErrors) {
  dumps_error_ = "Cannot disable process core dumps";
  auto refused = store_->begin_session();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Cannot disable process core dumps");
  EXPECT_FALSE(store_->take_session_elapsed().has_value()) << "no session began";

  dumps_error_.reset();
  // Counting from 1 makes each lock fail, including the one begin tries.
  memory_.fail_lock_from = 1;
  refused = store_->begin_session();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kLockError);
  EXPECT_FALSE(store_->take_session_elapsed().has_value());
}

// Begin maps one trial region to learn whether locking works. One map and nothing live means it
// was released again, so it takes no share of the lock limit while recording.
TEST_F(StoreTest, TheProbeIsReleasedBeforeBeginReturns) {
  begin();
  EXPECT_EQ(memory_.maps, 1u);
  EXPECT_EQ(memory_.live(), 0u);
}

// Failing drops the segments at once and the failed state lasts until the next begin. Finalising
// in that state files no transcript but still notes the id, with empty statistics, as the last
// finalised session.
TEST_F(StoreTest, AFailedSessionRefusesSegmentsAndFinalisesToNothing) {
  begin();
  record("about to be lost", 1, 0.0, 4.0);
  store_->fail_active_session();
  EXPECT_TRUE(store_->active_session_failed());
  EXPECT_EQ(store_->session_stats(), SessionStats{});
  EXPECT_EQ(memory_.live(), 0u);

  auto refused = store_->record_segment(seg("late", 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Meeting processing failed; discard the session.");

  EXPECT_EQ(store_->finalize_active_session("m-failed"), SessionStats{});
  EXPECT_FALSE(store_->has_transcript("m-failed"));
  EXPECT_TRUE(store_->active_session_failed()) << "finalisation keeps the failure";
  auto last = store_->last_finalized_session();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first, "m-failed");
  EXPECT_EQ(last->second, SessionStats{});

  begin();
  EXPECT_FALSE(store_->active_session_failed());
}

// A held transcript of two segments stands beside an active session of two, which shows that the
// failure costs the active one alone.
TEST_F(StoreTest, ALockFailureWhileRecordingFailsTheSessionAndWipesWhatItHeld) {
  begin();
  record("one", 1);
  record("two", 2);
  store_->finalize_active_session("kept");
  begin();
  record("three", 1);
  record("four", 2);
  ASSERT_EQ(memory_.live(), 4u);

  // The counter includes the trial locks of both begins, so adding one hits exactly the next lock,
  // the one for "five".
  memory_.fail_lock_from = memory_.locks + 1;
  auto refused = store_->record_segment(seg("five", 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kLockError);
  EXPECT_TRUE(store_->active_session_failed());
  EXPECT_FALSE(store_->has_active_transcript());
  EXPECT_EQ(store_->memory_in_use().buffers, 2u) << "only the held transcript remains";
  // The mapping made for "five" is gone too, although its lock failed after it had been mapped.
  EXPECT_EQ(memory_.live(), 2u);
  EXPECT_EQ(memory_.unmapped_dirty, 0u);

  // Locks work again from here, yet the session stays failed: a transcript with a gap must not go
  // on growing.
  memory_.fail_lock_from.reset();
  refused = store_->record_segment(seg("six", 4));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Meeting processing failed; discard the session.");
  EXPECT_EQ(lines("kept"), (std::vector<std::string>{"one", "two"}));
}

// The later part arrives first, so arrival order would give the wrong result. Lines keep their
// outer spaces; trimming happens when the transcript is joined.
TEST_F(StoreTest, FinalisingFilesTheSessionInTranscriptOrder) {
  begin();
  record("  second part ", 2, 3.0, 6.0);
  record("first part", 1, 0.0, 3.0);
  const SessionStats stats = store_->finalize_active_session("m1");
  EXPECT_EQ(stats, (SessionStats{2, 4, 6.0}));
  EXPECT_FALSE(store_->has_active_transcript());
  EXPECT_EQ(store_->session_stats(), SessionStats{});
  EXPECT_TRUE(store_->has_transcript("m1"));
  EXPECT_EQ(lines("m1"), (std::vector<std::string>{"first part", "  second part "})) << "untrimmed";
  auto last = store_->last_finalized_session();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::pair<std::string, SessionStats>{"m1", stats}));
  EXPECT_EQ(store_->held_transcript_ids(), std::vector<std::string>{"m1"});
}

// The id is remembered as last finalised even though there is no transcript under it.
TEST_F(StoreTest, FinalisingAnEmptySessionFilesNothing) {
  begin();
  EXPECT_EQ(store_->finalize_active_session("empty"), SessionStats{});
  EXPECT_FALSE(store_->has_transcript("empty"));
  EXPECT_TRUE(store_->held_transcript_ids().empty());
  EXPECT_EQ(store_->last_finalized_session()->first, "empty");
}

// Three segments were recorded in total, but one buffer and one mapping remain, so the first
// transcript was released and not just hidden.
TEST_F(StoreTest, FinalisingUnderTheSameIdReplacesAndWipesTheFirst) {
  begin();
  record("old one", 1);
  record("old two", 2);
  store_->finalize_active_session("m");
  begin();
  record("new", 1);
  store_->finalize_active_session("m");
  EXPECT_EQ(lines("m"), std::vector<std::string>{"new"});
  EXPECT_EQ(store_->memory_in_use().buffers, 1u);
  EXPECT_EQ(memory_.live(), 1u);
}

TEST_F(StoreTest, AbsentTranscriptsAnswerNothing) {
  EXPECT_FALSE(store_->has_transcript("nope"));
  EXPECT_FALSE(store_->transcript_lines("nope").has_value());
  // Two layers: the outer result reports a failure, the inner optional an absent transcript. An
  // unknown id is a success with nothing inside, and callers have to check both.
  auto llm = store_->transcript_for_llm("nope", ScrubOptions{});
  ASSERT_TRUE(llm.has_value());
  EXPECT_FALSE(llm->has_value());
  auto summary = store_->transcript_summary("nope");
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->has_value());
  EXPECT_FALSE(store_->discard_transcript("nope"));
}

// Each segment is trimmed and joined to the next by one space, while the three spaces inside "two
// words" stay.
TEST_F(StoreTest, TheJoinedTranscriptIsTrimmedJoinedAndScrubbed) {
  begin();
  record("  two   words ", 1, 0.0, 1.0);
  record("mail me at jane@example.com", 2, 1.0, 2.0);
  record("\tor ring 555-1234\n", 3, 2.0, 3.5);
  store_->finalize_active_session("m");

  auto all = store_->transcript_for_llm("m", ScrubOptions{});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->value(), "two   words mail me at [EMAIL] or ring [PHONE]");
  auto phones_only = store_->transcript_for_llm("m", ScrubOptions{false, true, false, false, false});
  ASSERT_TRUE(phones_only.has_value()) << phones_only.error();
  EXPECT_EQ(phones_only->value(), "two   words mail me at jane@example.com or ring [PHONE]");

  auto summary = store_->transcript_summary("m");
  ASSERT_TRUE(summary.has_value()) << summary.error();
  ASSERT_TRUE(summary->has_value());
  // Words are 2 + 4 + 3 = 9, counted on the recorded text, and the detected counts do not depend
  // on any options.
  EXPECT_EQ(**summary, (TranscriptSummary{{3, 9, 3.5}, {1, 1, 0, 0}}));
  EXPECT_EQ(common::dump_compact(to_json(**summary)),
            R"({"stats":{"segment_count":3,"word_count":9,"last_audio_end_time":3.5},)"
            R"("detected":{"emails":1,"phones":1,"urls":0,"numbers":0}})");
}

// Trimming touches just the ends: the four spaces between the words are still there in the joined
// text, though the count is two words.
TEST_F(StoreTest, TwoWordsWithSpacesAroundReadAsTwoWordsWithOneSpace) {
  begin();
  record("   hello    world   ", 1);
  EXPECT_EQ(store_->session_stats().word_count, 2u);
  store_->finalize_active_session("m");
  auto joined = store_->transcript_for_llm("m", ScrubOptions{false, false, false, false, false});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->value(), "hello    world");
}

// Taking the length uses it up, so a second call answers nothing until another begin. Beginning
// again is allowed here because no segment was stored.
TEST_F(StoreTest, SessionLengthIsTakenOnce) {
  EXPECT_FALSE(store_->take_session_elapsed().has_value());
  begin();
  now_ += 2500ms;
  auto elapsed = store_->take_session_elapsed();
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_DOUBLE_EQ(*elapsed, 2.5);
  EXPECT_FALSE(store_->take_session_elapsed().has_value());
  begin();
  // The extra nanosecond needs double precision; a float at 90 would lose it. The fallback of -1
  // can match no real length.
  now_ += 90s + 1ns;
  EXPECT_DOUBLE_EQ(store_->take_session_elapsed().value_or(-1), 90.000000001);
}

// Content is counted in bytes of text, not in mapped pages: 5 + 4 + 5 = 14 for the three words,
// and 5 once alpha and beta are gone.
TEST_F(StoreTest, DiscardingOneTranscriptWipesOnlyIt) {
  begin();
  record("alpha", 1);
  record("beta", 2);
  store_->finalize_active_session("a");
  begin();
  record("gamma", 1);
  store_->finalize_active_session("b");
  const MemoryInUse before = store_->memory_in_use();
  EXPECT_EQ(before.buffers, 3u);
  EXPECT_EQ(before.content_bytes, 14u);

  EXPECT_TRUE(store_->discard_transcript("a"));
  EXPECT_FALSE(store_->discard_transcript("a"));
  EXPECT_FALSE(store_->has_transcript("a"));
  EXPECT_TRUE(store_->has_transcript("b"));
  const MemoryInUse after = store_->memory_in_use();
  EXPECT_EQ(after.buffers, 1u);
  EXPECT_EQ(after.content_bytes, 5u);
  EXPECT_EQ(memory_.live(), 1u);
  EXPECT_EQ(memory_.unmapped_dirty, 0u);
}

// Leaves the store with a held transcript and an active session, so that discarding has both kinds
// to clear.
TEST_F(StoreTest, DiscardAllEmptiesTheStoreButKeepsTheStartInstant) {
  begin();
  record("held text", 1);
  store_->finalize_active_session("h");
  begin();
  record("active text", 1);
  store_->fail_active_session();
  begin();
  record("active again", 1);
  now_ += 3s;

  store_->discard_all();
  EXPECT_EQ(store_->memory_in_use(), MemoryInUse{});
  EXPECT_EQ(memory_.live(), 0u);
  EXPECT_EQ(memory_.unmapped_dirty, 0u);
  EXPECT_FALSE(store_->has_active_transcript());
  EXPECT_TRUE(store_->held_transcript_ids().empty());
  EXPECT_FALSE(store_->active_session_failed());
  EXPECT_FALSE(store_->last_finalized_session().has_value());
  EXPECT_EQ(store_->session_stats(), SessionStats{});
  // Three seconds since the last begin, still available because discarding keeps the start
  // instant.
  EXPECT_DOUBLE_EQ(store_->take_session_elapsed().value_or(-1), 3.0);
  begin();
}

// Each thread has its own range of sequence numbers, 0 to 199, 200 to 399 and so on. An overlap
// would count as re-delivery and lower the totals.
TEST_F(StoreTest, ConcurrentRecordersAndReadersKeepTheCountsExact) {
  begin();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto sequence = static_cast<std::uint64_t>(t * kEach + i);
        (void)store_->record_segment(seg("one two", sequence, sequence, sequence + 1.0));
        (void)store_->session_stats();
        (void)store_->has_active_transcript();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 800 segments of two words make 1600, and the latest end is 799 + 1 = 800.
  EXPECT_EQ(store_->session_stats(), (SessionStats{kThreads * kEach, 2 * kThreads * kEach, kThreads * kEach}));
  EXPECT_EQ(store_->finalize_active_session("m").segment_count, static_cast<std::uint64_t>(kThreads * kEach));
}

// STORE lives as long as the process, so this expects it to be empty at the start and must leave
// it empty. The fixture's observed memory is not involved.
TEST(ProcessWideStore, TheFreeFunctionsActOnStore) {
  ASSERT_TRUE(begin_session().has_value());
  ASSERT_TRUE(record_segment(seg("said in the process", 1, 0.0, 2.0)).has_value());
  EXPECT_TRUE(has_active_transcript());
  EXPECT_EQ(session_stats(), (SessionStats{1, 4, 2.0}));
  EXPECT_EQ(finalize_active_session("meeting-p"), (SessionStats{1, 4, 2.0}));
  EXPECT_EQ(STORE.memory_in_use().buffers, 1u);
  EXPECT_EQ(held_transcript_ids(), std::vector<std::string>{"meeting-p"});
  EXPECT_TRUE(has_transcript("meeting-p"));
  discard_all();
  EXPECT_EQ(STORE.memory_in_use(), MemoryInUse{});
  EXPECT_FALSE(has_transcript("meeting-p"));
}

}  // namespace
}  // namespace app_lib::confidential
