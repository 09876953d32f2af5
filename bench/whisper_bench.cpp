// Our Whisper transcription path against whisper.cpp's own whisper_full on
// the same 30 s of speech and the same random-weight model, with the real
// "tiny" and "base" dimensions (generated into a temporary folder).
//
//   whisper_bench [--rounds N] [--dims tiny,base]
//
// Prints, per model, the median time of each path and our time as a ratio
// of the reference at equal decoding parameters (target <= 1.05), plus the
// ratio against whisper_full with its default parameters.
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <print>
#include <sstream>
#include <string>
#include <vector>

#include "audio/hardware_profile.h"
#include "bench_support.h"
#include "support/child_process.h"
#include "whisper_engine/whisper_engine.h"

namespace {

namespace fs = std::filesystem;
namespace we = app_lib::whisper_engine;
using bench_support::Clock;

constexpr std::size_t kSamples = 30 * 16000;

// Standard error stays visible: a failing generator says why.
int run(const std::vector<std::string>& argv) {
  return fennelstow_test::run_program(argv, fennelstow_test::Stderr::inherit());
}

// 30 s of espeak-ng speech at 16 kHz (repeated to fill, then cut).
std::vector<float> thirty_seconds(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav", raw = dir / "speech.raw";
  const std::string text =
      "Good morning everyone. Let us review the quarterly numbers, then the hiring plan, and finally the "
      "schedule for the product launch next month. Sales grew by twelve percent while costs stayed flat.";
  if (run({"espeak-ng", "-w", wav.string(), text}) != 0 ||
      run({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
           raw.string()}) != 0) {
    throw std::runtime_error("espeak-ng or sox failed");
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> speech(bytes.size() / 2);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    speech[i] = static_cast<float>(s) / 32768.0f;
  }
  std::vector<float> out;
  while (out.size() < kSamples) out.insert(out.end(), speech.begin(), speech.end());
  out.resize(kSamples);
  return out;
}

double seconds(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return bench_support::seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void reference(whisper_context* ctx, const whisper_full_params& params, const std::vector<float>& samples) {
  whisper_state* state = whisper_init_state(ctx);
  if (whisper_full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size())) != 0) {
    std::println(stderr, "whisper_full failed");
  }
  whisper_free_state(state);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<std::string> dims = {"tiny", "base"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--dims") {
      dims.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string d; std::getline(list, d, ',');) dims.push_back(d);
    }
  }

  const std::optional<fs::path> made = bench_support::make_temp_dir("whisper-bench");
  if (!made) return 1;
  const fs::path dir = *made;
  // Under scripts/bench the generated models are kept for the next run.
  const fs::path models = bench_support::shared_scratch_dir() ? *bench_support::shared_scratch_dir() / "whisper-models" : dir;
  fs::create_directories(models);
  we::prepare_process();
  const auto samples = thirty_seconds(dir);
  const auto profile = app_lib::audio::hardware_detector::HardwareProfile::detect();
  const unsigned beam = profile.get_whisper_config().beam_size;
  std::println("tier {} beam {} | 30 s of speech | {} rounds, medians",
               app_lib::audio::hardware_detector::performance_tier_name(profile.performance_tier), beam, rounds);

  int status = 0;
  std::error_code ec;
  for (const auto& d : dims) {
    // Named by a catalogue entry whose minimum size the file passes.
    const std::string name = d + "-q5_1";
    const fs::path file = models / ("ggml-" + name + ".bin");
    if (!fs::exists(file) && run({PYTHON3, WHISPER_MODEL_SCRIPT, file.string(), "--dims", d, "--ftype", "1"}) != 0) {
      std::println(stderr, "model generation failed for {}", d);
      fs::remove(file, ec);  // never reused half written
      return 1;
    }
    auto engine = we::WhisperEngine::new_with_models_dir(models);
    engine->discover_models();
    if (auto loaded = engine->load_model(name); !loaded) {
      std::println(stderr, "{}", loaded.error());
      return 1;
    }
    // The reference context with the same context settings as the engine.
    const auto tier = profile.performance_tier;
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = true;
    cp.flash_attn = tier == app_lib::audio::hardware_detector::PerformanceTier::High ||
                    tier == app_lib::audio::hardware_detector::PerformanceTier::Ultra;
    cp.dtw_token_timestamps = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(file.c_str(), cp);
    if (ctx == nullptr) return 1;
    const std::optional<std::string> language = "auto";
    const whisper_full_params equal = we::decoding_params(beam, 0.3f, language);
    whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    defaults.print_progress = false;
    defaults.print_realtime = false;
    defaults.print_timestamps = false;
    defaults.language = "auto";

    // One warm-up each, then interleaved rounds.
    (void)engine->transcribe_audio(samples, language);
    reference(ctx, equal, samples);
    std::vector<double> ours, same, stock;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(seconds([&] { (void)engine->transcribe_audio(samples, language); }));
      same.push_back(seconds([&] { reference(ctx, equal, samples); }));
      stock.push_back(seconds([&] { reference(ctx, defaults, samples); }));
    }
    whisper_free(ctx);
    const double ratio = median(ours) / median(same);
    std::println("{:5}: ours {:.3f} s | whisper_full equal params {:.3f} s | defaults {:.3f} s | "
                 "ratio {:.3f} (target <= 1.05) | vs defaults {:.3f}",
                 d, median(ours), median(same), median(stock), ratio, median(ours) / median(stock));
    bench_support::report_figure("whisper/" + d, ratio, "x whisper_full", "<= 1.05",
                                 std::format("{:.3f} s vs {:.3f} s at equal parameters", median(ours), median(same)));
    if (ratio > 1.05) status = 2;
  }
  fs::remove_all(dir, ec);
  return status;
}
