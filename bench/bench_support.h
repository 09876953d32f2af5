#pragma once
// Helpers the benchmarks share: a private scratch folder, wall-clock
// seconds, the figure lines scripts/bench reads (see bench/README.md); for the Google Benchmark programs (which include
// <benchmark/benchmark.h> before this header) also a console reporter that
// keeps every run's time for a closing ratio table, and the usual main().
// The programs timed by hand do not link libbenchmark, whose header needs it.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench_support {

using Clock = std::chrono::steady_clock;

// Seconds of wall-clock time since `start`.
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A new folder "<base>/<prefix>-XXXXXX" that only this user can enter;
// nothing when it cannot be made. The caller removes it.
inline std::optional<std::filesystem::path> make_temp_dir(
    std::string_view prefix, const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

// The median of a non-empty sample (the upper middle for an even count).
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One line for scripts/bench on standard output:
//   BENCH-FIGURE {"name": "...", "figure": 1.23, "unit": "...", "target": "<= 1.5", "detail": "..."}
// `name` is "<program>/<figure>"; `target` is "<= x", ">= x" or empty (no
// target); `detail` says what the figure was made of, e.g. the two times of
// a ratio. Names, units, targets and details are our own literals and
// numbers; quotes and backslashes are escaped, control characters dropped.
inline void report_figure(std::string_view name, double figure, std::string_view unit, std::string_view target,
                          std::string_view detail = {}) {
  const auto quoted = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out + "\"";
  };
  // A figure that is not a number (a zero reference) is null: no figure.
  char number[32] = "null";
  if (std::isfinite(figure)) std::snprintf(number, sizeof number, "%.6g", figure);
  std::printf("BENCH-FIGURE {\"name\": %s, \"figure\": %s, \"unit\": %s, \"target\": %s, \"detail\": %s}\n",
              quoted(name).c_str(), number, quoted(unit).c_str(), quoted(target).c_str(), quoted(detail).c_str());
  std::fflush(stdout);
}

// The folder scripts/bench keeps for the whole of one run (to make a large
// fixture once and reuse it across repetitions), or nothing when run by hand.
inline std::optional<std::filesystem::path> shared_scratch_dir() {
  const char* dir = std::getenv("FENNELSTOW_BENCH_SCRATCH");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::filesystem::path(dir);
}

#ifdef BENCHMARK_BENCHMARK_H_

// Prints as the console reporter does and keeps each measured run's
// adjusted real time (in the benchmark's unit, times `scale`) by run name,
// e.g. "BM_Store_All/real_time", for a table printed in Finalize().
class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  explicit RunTimesReporter(double scale = 1.0) : scale_(scale) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.skipped) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime() * scale_;
    }
  }

 protected:
  std::map<std::string, double> times_;

 private:
  double scale_;
};

// Initialises Google Benchmark, refuses unknown arguments (exit code 1),
// runs `prepare` (fixtures made before any timing) and every benchmark
// through `reporter`.
inline int run_benchmarks(int& argc, char** argv, benchmark::BenchmarkReporter& reporter,
                          const std::function<void()>& prepare = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (prepare) prepare();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

#endif  // BENCHMARK_BENCHMARK_H_

}  // namespace bench_support
