// The greedy decoding loop alone on a stand-in decoder-joint model of the
// real size (encoder width 1024, 8193 tokens plus 5 durations, 80 ms
// frames) over 60 s of audio: decoding steps per second and the loop's
// real-time factor (decoding time / audio time; below 1 is faster than
// real time). The stand-in is generated with python3-onnx at start.
//
//   build/bench/parakeet_decode_bench
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "parakeet_engine/model.h"

namespace fs = std::filesystem;
using app_lib::parakeet_engine::ParakeetModel;

int main() {
  const std::optional<fs::path> made = bench_support::make_temp_dir("parakeet-bench");
  if (!made) return 1;
  const fs::path dir = *made;
  const std::string command =
      std::format("python3 '{}' '{}' --bench --files plain", PARAKEET_STANDIN_SCRIPT, dir.string());
  if (std::system(command.c_str()) != 0) {
    std::cerr << "stand-in generation failed\n";
    fs::remove_all(dir);
    return 1;
  }
  auto model = ParakeetModel::create(dir, false);
  fs::remove_all(dir);
  if (!model) {
    std::cerr << "load failed: " << model.error().display() << " " << model.error().detail << "\n";
    return 1;
  }

  constexpr std::size_t kWidth = 1024;
  constexpr double kAudioSeconds = 60.0;
  const auto frames = static_cast<std::size_t>(kAudioSeconds / 0.08);  // 750
  std::vector<float> encoded(frames * kWidth);
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (auto& value : encoded) value = normal(rng);

  (void)(*model)->decode_frames(encoded, kWidth, 10);  // warm-up
  constexpr int kRounds = 3;
  std::size_t steps = 0;
  std::size_t tokens = 0;
  const auto start = bench_support::Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    auto decoded = (*model)->decode_frames(encoded, kWidth, frames);
    if (!decoded) {
      std::cerr << "decode failed: " << decoded.error().display() << "\n";
      return 1;
    }
    steps += decoded->steps;
    tokens += decoded->tokens.size();
  }
  const double seconds = bench_support::seconds_since(start);
  std::cout << std::format("frames per run: {}  steps per run: {}  tokens per run: {}\n", frames, steps / kRounds,
                           tokens / kRounds);
  std::cout << std::format("decode steps per second: {:.0f}\n", static_cast<double>(steps) / seconds);
  std::cout << std::format("decoding loop real-time factor: {:.4f} ({:.3f} s per {:.0f} s of audio)\n",
                           seconds / kRounds / kAudioSeconds, seconds / kRounds, kAudioSeconds);
  // The loop runs once per utterance after the encoder; a tenth of real
  // time leaves the encoder and the rest of the pipeline room on two cores.
  bench_support::report_figure("parakeet_decode/real_time_factor", seconds / kRounds / kAudioSeconds,
                               "decoding time / audio time", "<= 0.1",
                               std::format("{:.0f} decode steps per second", static_cast<double>(steps) / seconds));
  return 0;
}
