// Resident memory of the harness over eight large prepare_audio_chunks
// requests (about 20 MB of JSON each way): before, at its peak and after
// the last answer. The figure is the resident memory after the eighth
// request against the resident memory before the first; memory that is
// given back brings it near 1.
//   build/bench/memory_bench [requests] [samples per request]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench_support.h"
#include "support/child_process.h"

namespace {

// VmRSS and VmHWM of process `pid`, in MiB.
struct Resident {
  double now = 0;
  double peak = 0;
};

Resident resident_of(pid_t pid) {
  Resident out;
  std::ifstream status(std::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    const auto value = [&] { return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0; };
    if (line.starts_with("VmRSS:")) out.now = value();
    if (line.starts_with("VmHWM:")) out.peak = value();
  }
  return out;
}

constexpr double kTargetRatio = 1.5;

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::size_t samples = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000'000;
  auto dir = bench_support::make_temp_dir("memory-bench");
  if (!dir) {
    std::fputs("cannot make a scratch folder\n", stderr);
    return 1;
  }
  int status = 1;
  {
    fennelstow_test::ChildProcess harness({HARNESS_PATH, "--data-dir", (*dir / "data").string()},
                                          {.stderr_to = fennelstow_test::Stderr::discard()});
    // Answered once the set-up is done: the baseline is the idle application.
    auto call = [&](int id, const std::string& body) -> std::optional<std::string> {
      if (!harness.write(std::format("{{\"id\":{},{}}}\n", id, body))) return std::nullopt;
      const std::string prefix = std::format("{{\"id\":{},", id);
      while (auto line = harness.read_line(std::chrono::minutes(5))) {
        if (line->starts_with(prefix)) return line;
      }
      return std::nullopt;
    };
    // The start-up tasks (the Whisper engine among them) finish first, and
    // one small request runs the path once.
    int id = 1;
    bool ready = false;
    for (int tries = 0; tries < 600 && !ready; ++tries) {
      const auto answer = call(id++, R"("cmd":"whisper_get_models_directory")");
      if (!answer) break;
      ready = answer->find(R"("ok":true)") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready || !call(id++, R"("cmd":"prepare_audio_chunks","args":{"sampleRate":16000,"audioData":[0.5]})")) {
      std::fputs("the harness did not answer\n", stderr);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Resident baseline = resident_of(harness.pid());

    std::mt19937 random(20261217);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::string audio = "[";
    for (std::size_t i = 0; i < samples; ++i) {
      if (i > 0) audio += ',';
      audio += std::format("{}", level(random));
    }
    audio += ']';
    const std::string body =
        R"("cmd":"prepare_audio_chunks","args":{"sampleRate":16000,"chunkDurationMs":30000,"audioData":)" + audio + "}";

    std::printf("%-10s %12s %12s\n", "request", "resident MB", "peak MB");
    std::printf("%-10s %12.1f %12.1f\n", "baseline", baseline.now, baseline.peak);
    bool answered = true;
    for (int i = 0; i < requests && answered; ++i) {
      const auto answer = call(id++, body);
      answered = answer && answer->find(R"("ok":true)") != std::string::npos;
      // The memory is given back just after the answer is written.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const Resident r = resident_of(harness.pid());
      std::printf("%-10d %12.1f %12.1f\n", i + 1, r.now, r.peak);
    }
    if (!answered) {
      std::fputs("a request failed\n", stderr);
    } else {
      const Resident after = resident_of(harness.pid());
      const double ratio = after.now / baseline.now;
      std::printf("\n%-40s %10s %10s %8s\n", "benchmark", "figure", "target", "result");
      std::printf("%-40s %9.2fx %9.2fx %8s\n",
                  std::format("resident after {} requests / baseline", requests).c_str(), ratio, kTargetRatio,
                  ratio <= kTargetRatio ? "met" : "missed");
      std::printf("(baseline %.1f MB, after %.1f MB, peak %.1f MB, %zu samples per request, %.1f MB each)\n",
                  baseline.now, after.now, after.peak, samples, static_cast<double>(body.size()) / 1e6);
      bench_support::report_figure("memory/resident_after_large_requests", ratio, "x resident before them",
                                   std::format("<= {}", kTargetRatio),
                                   std::format("{:.1f} MB vs {:.1f} MB, peak {:.1f} MB", after.now, baseline.now,
                                               after.peak));
      status = 0;
    }
    harness.close_stdin();
    (void)harness.read_all_lines();
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return status;
}
