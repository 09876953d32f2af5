#pragma once
// Helpers the benchmarks share: a private scratch folder and wall-clock
// seconds; for the Google Benchmark programs (which include
// <benchmark/benchmark.h> before this header) also a console reporter that
// keeps every run's time for a closing ratio table, and the usual main().
// The programs timed by hand do not link libbenchmark, whose header needs it.
#include <stdlib.h>

#include <chrono>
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
