// What keeping a transcript in the session store costs next to keeping it
// in a plain std::vector<std::string>: 10,000 segments recorded, finalised
// (put in transcript order) and turned into the scrubbed text for note
// generation. The store pays a page-locked mapping per segment, wiping and
// a mutex; the baseline does the same logical work on ordinary strings.
// Each phase is reported per segment and as a multiple of its baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <format>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "bench_support.h"
#include "confidential/redaction.h"
#include "confidential/session_store.h"

namespace {

using namespace app_lib::confidential;

// Both sides handle this many segments, and the reporter divides by it. It should stay a multiple
// of four: meeting() swaps neighbours within groups of four, and with 10,002 segments the last one
// (i = 10,001) would take slot 10,002 and leave slot 10,001 empty.
constexpr std::size_t kSegments = 10'000;

struct Spoken {
  std::string text;
  std::uint64_t sequence;
  double start;
  double end;
};

// Sentences of a meeting, some with personal data, arriving slightly out
// of order as parallel transcription delivers them.
const std::vector<Spoken>& meeting() {
  // Built on the first call and shared afterwards, so both sides read the same segments and only
  // that first call pays for making them.
  static const std::vector<Spoken> segments = [] {
    const std::vector<std::string> lines = {
        "  so the plan for next week is to finish the migration first ",
        "I will send the notes to jane.doe@example.com after the call",
        "the dashboard is at https://metrics.example.org/team/overview",
        "call me on +1 (555) 123-4567 if anything breaks over the weekend",
        "we agreed that the release waits until the review is done",
        "ticket 4821973 tracks the regression we found on Tuesday",
        "okay, thanks everyone, let's wrap up here",
    };
    std::vector<Spoken> out;
    out.reserve(kSegments);
    for (std::size_t i = 0; i < kSegments; ++i) {
      // Swaps the two middle segments of each group of four: sequence 1 gets slot 2 (start 5.0 s)
      // and sequence 2 gets slot 1 (start 2.5 s), while 0 and 3 keep their own. Slots stay unique,
      // so no two segments share a start time.
      const std::size_t slot = (i % 4 == 1) ? i + 1 : (i % 4 == 2 ? i - 1 : i);
      const double start = 2.5 * static_cast<double>(slot);
      // Five and seven have no common factor, so any seven segments in a row use each line once,
      // in the order 0, 5, 3, 1, 6, 4, 2.
      out.push_back({lines[(i * 5) % lines.size()], i, start, start + 2.4});
    }
    return out;
  }();
  return segments;
}

struct PlainSegment {
  std::uint64_t sequence;
  std::string text;
  double start;
  double end;
};

// Text of blanks alone gives an empty string. Past that check the second search must find
// something: for "  ab " first is 2 and last is 3, so two characters are kept.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Appends in arrival order, copying each text. Nothing is reserved, so the vector's regrowth
// counts as part of recording.
void baseline_record(std::vector<PlainSegment>& out) {
  for (const Spoken& s : meeting()) out.push_back({s.sequence, s.text, s.start, s.end});
}
// Orders by start time, which puts sequence 2 (2.5 s) ahead of sequence 1 (5.0 s). The sequence
// number decides only between equal starts, which meeting() does not produce.
void baseline_finalize(std::vector<PlainSegment>& segments) {
  std::ranges::stable_sort(segments, [](const PlainSegment& a, const PlainSegment& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.sequence < b.sequence;
  });
}
// Expects segments already sorted, since it joins them as they come. The scrubbing runs once over
// the whole joined text, and a failed scrub yields an empty string.
std::string baseline_scrubbed(const std::vector<PlainSegment>& segments) {
  std::string joined;
  for (const PlainSegment& s : segments) {
    if (!joined.empty()) joined.push_back(' ');
    joined += trimmed(s.text);
  }
  return scrub_pii_with(joined, ScrubOptions{}).value_or("");
}

void store_record(SessionStore& store, benchmark::State& state) {
  if (!store.begin_session()) state.SkipWithError("cannot begin a session (memory lock limit?)");
  for (const Spoken& s : meeting()) {
    // A refused segment ends the recording here; SkipWithError marks the run as failed but does
    // not leave the function by itself.
    if (!store.record_segment({s.text, s.sequence, s.start, s.end})) {
      state.SkipWithError("cannot lock a segment (memory lock limit?)");
      return;
    }
  }
}

SessionStoreOptions options() {
  SessionStoreOptions o;
  // Replaces the store's dump-disabling step with one that does nothing and reports success.
  o.disable_dumps = []() -> std::expected<void, std::string> { return {}; };
  return o;
}

void BM_Baseline_Record(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<PlainSegment> segments;
    baseline_record(segments);
    benchmark::DoNotOptimize(segments.data());
    // The strings are destroyed with the clock stopped, so the figure covers recording only;
    // BM_Store_Record leaves out its discard in the same way.
    state.PauseTiming();
    segments = {};
    state.ResumeTiming();
  }
}

void BM_Store_Record(benchmark::State& state) {
  SessionStore store(options());
  for (auto _ : state) {
    store_record(store, state);
    state.PauseTiming();
    store.discard_all();
    state.ResumeTiming();
  }
}

void BM_Baseline_Finalize(benchmark::State& state) {
  for (auto _ : state) {
    // Sorting works in place, so each iteration needs a freshly recorded, unsorted vector;
    // refilling it is kept off the clock.
    state.PauseTiming();
    std::vector<PlainSegment> segments;
    baseline_record(segments);
    state.ResumeTiming();
    baseline_finalize(segments);
    benchmark::DoNotOptimize(segments.data());
  }
}

void BM_Store_Finalize(benchmark::State& state) {
  SessionStore store(options());
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration finalises a newly recorded session, and only the finalise call below is
    // timed.
    store_record(store, state);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.finalize_active_session("meeting"));
    state.PauseTiming();
    store.discard_all();
    state.ResumeTiming();
  }
}

void BM_Baseline_ScrubbedText(benchmark::State& state) {
  std::vector<PlainSegment> segments;
  // Recording and sorting happen once, before the timed loop. baseline_scrubbed only reads the
  // segments, so each iteration can use them again.
  baseline_record(segments);
  baseline_finalize(segments);
  for (auto _ : state) benchmark::DoNotOptimize(baseline_scrubbed(segments));
}

void BM_Store_ScrubbedText(benchmark::State& state) {
  SessionStore store(options());
  store_record(store, state);
  // The name given here must match the one passed to transcript_for_llm below.
  store.finalize_active_session("meeting");
  for (auto _ : state) benchmark::DoNotOptimize(store.transcript_for_llm("meeting", ScrubOptions{}));
  store.discard_all();
}

// No pauses here: destroying the vector at the end of each iteration is timed, as discard_all is
// in BM_Store_All.
void BM_Baseline_All(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<PlainSegment> segments;
    baseline_record(segments);
    baseline_finalize(segments);
    benchmark::DoNotOptimize(baseline_scrubbed(segments));
  }
}

void BM_Store_All(benchmark::State& state) {
  SessionStore store(options());
  for (auto _ : state) {
    store_record(store, state);
    store.finalize_active_session("meeting");
    benchmark::DoNotOptimize(store.transcript_for_llm("meeting", ScrubOptions{}));
    store.discard_all();
  }
}

// UseRealTime measures wall time and also adds "/real_time" to the benchmark's name, which the
// reporter's lookups depend on. The unit matters too: the reporter's factor of 1000 / 10,000 turns
// 5 ms into 0.5 us per segment only if times are in milliseconds.
BENCHMARK(BM_Baseline_Record)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Store_Record)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_Finalize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Store_Finalize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_ScrubbedText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Store_ScrubbedText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_All)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Store_All)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per phase: time per segment for both, and the store as a multiple of the
// plain vector.
class PerSegmentReporter : public bench_support::RunTimesReporter {
 public:
  // Adjusted times are in the benchmark's unit (ms); per segment in µs.
  PerSegmentReporter() : RunTimesReporter(1000.0 / static_cast<double>(kSegments)) {}
  // Pairs the two sides by name, so a new phase needs BM_Baseline_ and BM_Store_ functions with
  // the same ending, plus an entry in the list below.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nPer segment (%zu segments), session store against std::vector<std::string>:\n", kSegments);
    std::printf("  %-14s %14s %14s %8s\n", "phase", "vector (us)", "store (us)", "ratio");
    for (const char* phase : {"Record", "Finalize", "ScrubbedText", "All"}) {
      const auto base = times_.find(std::string("BM_Baseline_") + phase + "/real_time");
      const auto store = times_.find(std::string("BM_Store_") + phase + "/real_time");
      // A phase with one side absent, as when a filter picks only some benchmarks, is left out of
      // the table; a zero baseline is skipped because it is the divisor.
      if (base == times_.end() || store == times_.end() || base->second <= 0) continue;
      std::printf("  %-14s %14.3f %14.3f %7.2fx\n", phase, base->second, store->second, store->second / base->second);
      // What the store adds per segment must stay far below the seconds of
      // speech a segment holds; the plain vector is the floor, not a goal.
      std::string figure = phase;
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      // "ScrubbedText" is reported as "session_store/scrubbedtext".
      for (auto& c : figure) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bench_support::report_figure("session_store/" + figure, store->second / base->second, "x std::vector", "",
                                   std::format("{:.2f} us vs {:.2f} us per segment", store->second, base->second));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  PerSegmentReporter reporter;
  // The callback triggers the one-time building of the segments, a cost that would distort
  // whichever benchmark's timed loop called meeting() first.
  return bench_support::run_benchmarks(argc, argv, reporter, [] { meeting(); });
}
