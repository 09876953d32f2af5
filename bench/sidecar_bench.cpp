// Built-in model throughput: 64 generated tokens through the sidecar protocol
// (a fresh llama-helper process, as every note pass starts one) against a
// direct libllama loop in this process, on a random-weight GGUF with the
// dimensions of a 0.5B model. Prints our generation speed as a ratio of the
// reference, and the start-up cost (process, handshake, model load, prompt)
// separately.
//
// The sidecar's generation cannot be timed from outside on its own: it is a
// whole 65-token request less a whole 1-token request. The reference is timed
// the same way (whole runs from load to the last token, the better of the
// repeats each, after one untimed warm-up run), and the four runs of a round
// alternate, so that start-up noise on a busy machine weighs on both sides
// alike instead of landing on the sidecar's generation only.
//
//   sidecar_bench [--small] [--repeats N] [--tokens N] [--keep DIR]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <limits>
#include <print>
#include <string>
#include <thread>
#include <vector>

#include <llama.h>
#include <ggml-backend.h>

#include "bench_support.h"
#include "confidential_security/worker.h"
#include "generate.h"
#include "runtime/runtime.h"
#include "summary/summary_engine/models.h"
#include "summary/summary_engine/sidecar.h"

namespace {

namespace fs = std::filesystem;
namespace sidecar = app_lib::summary::summary_engine::sidecar;
using bench_support::Clock;

int kGenerated = 64;  // --tokens
constexpr std::uint32_t kContext = 4096;

std::string prompt_text() {
  std::string user;
  for (int i = 0; i < 40; ++i) user += "the meeting discussed plans and next steps for the project ";
  return app_lib::summary::summary_engine::models::format_prompt("qwen3.5_nonthinking", "Summarise the meeting.", user)
      .value();
}

// One request through a fresh sidecar; wall time from spawn to exit.
double run_sidecar(app_lib::runtime::Runtime& runtime, const fs::path& model, int max_tokens) {
  sidecar::GenerateRequest request;
  request.prompt = prompt_text();
  request.max_tokens = max_tokens;
  request.context_size = kContext;
  request.model_path = model.string();
  request.temperature = 0.0f;
  request.penalty_last_n = 0;
  const auto start = Clock::now();
  auto worker = runtime.block_on(confidential_security::Worker::spawn(LLAMA_HELPER, {"--confidential-once"}));
  if (!worker) throw std::runtime_error(worker.error());
  auto answer = runtime.block_on(worker->request(sidecar::write_request(request), std::chrono::minutes(20)));
  if (!answer) throw std::runtime_error(answer.error());
  auto response = sidecar::read_response(*answer);
  if (!response || response->kind != sidecar::Response::Kind::response) throw std::runtime_error(*answer);
  (void)runtime.block_on(worker->finish(std::chrono::seconds(60)));
  return bench_support::seconds_since(start);
}

// The same request with libllama directly: same threads, batch, context and
// greedy sampling; wall time from load to the last token, resources freed.
double run_reference(const fs::path& model_path, int max_tokens) {
  const auto start = Clock::now();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(model_path.c_str(), mp);
  if (model == nullptr) throw std::runtime_error("reference load failed");
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = kContext;
  cp.n_batch = 512;
  cp.n_ubatch = 512;
  const int threads = llama_helper::thread_count(llama_model_n_params(model));
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  cp.no_perf = true;
  llama_context* ctx = llama_init_from_model(model, cp);
  const std::string prompt = prompt_text();
  std::vector<llama_token> tokens(prompt.size() + 8);
  const int n = llama_tokenize(vocab, prompt.data(), static_cast<int>(prompt.size()), tokens.data(),
                               static_cast<int>(tokens.size()), true, true);
  tokens.resize(static_cast<std::size_t>(n));
  for (std::size_t begin = 0; begin < tokens.size(); begin += 512) {
    const int count = static_cast<int>(std::min<std::size_t>(512, tokens.size() - begin));
    if (llama_decode(ctx, llama_batch_get_one(tokens.data() + begin, count)) != 0) throw std::runtime_error("decode");
  }
  llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
  // As the sidecar: every token sampled, all but the last fed back.
  for (int produced = 0; produced < max_tokens; ++produced) {
    llama_token token = llama_sampler_sample(sampler, ctx, -1);
    if (produced + 1 == max_tokens) break;
    if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) throw std::runtime_error("decode");
  }
  llama_sampler_free(sampler);
  llama_free(ctx);
  llama_model_free(model);
  return bench_support::seconds_since(start);
}

void discard_log(ggml_log_level, const char*, void*) {}
void run(const fs::path& model, int repeats);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  bool small = false;
  int repeats = 3;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--small") small = true;
    if (arg == "--keep" && i + 1 < argc) keep = argv[++i];
    if (arg == "--tokens" && i + 1 < argc) kGenerated = std::max(1, std::atoi(argv[++i]));
    if (arg == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
  }
  // The model (about 700 MB) goes to memory-backed storage where there is one.
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  // Under scripts/bench the generated model is kept for the next run.
  if (!keep && bench_support::shared_scratch_dir()) {
    keep = *bench_support::shared_scratch_dir() / (small ? "sidecar-model-small" : "sidecar-model");
    fs::create_directories(*keep, ec);
  }
  const std::optional<fs::path> dir_made = keep ? keep : bench_support::make_temp_dir("sidecar-bench", base);
  if (!dir_made) {
    std::println(stderr, "cannot make a temporary folder");
    return 1;
  }
  const fs::path dir = *dir_made;
  const fs::path model = dir / "random-0.5b.gguf";
  if (!fs::exists(model)) {
    const std::string dims = small ? "--embd 256 --layers 4 --heads 8 --kv-heads 2 --ff 1024 --words 8000"
                                   : "--embd 896 --layers 24 --heads 14 --kv-heads 2 --ff 4864 --words 32000";
    const std::string command = std::string(PYTHON3) + " " + TINY_GGUF_SCRIPT + " " + model.string() + " " + dims +
                                " --f16 --never-stop";
    std::println("generating {} ...", model.string());
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) {
      fs::remove(model, ec);  // never reused half written
      if (!keep) fs::remove_all(dir);
      return 1;
    }
  }
  std::println("model: {:.0f} MB", static_cast<double>(fs::file_size(model)) / (1 << 20));

  try {
    run(model, repeats);
  } catch (const std::exception& error) {
    std::println(stderr, "benchmark failed: {}", error.what());
    if (!keep) fs::remove_all(dir);
    return 1;
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}

namespace {

void run(const fs::path& model, int repeats) {
  llama_log_set(discard_log, nullptr);
  ggml_backend_load_all();
  llama_backend_init();
  auto runtime = app_lib::runtime::Runtime::current_thread();

  // The first load in this process pays once for what every later one finds
  // ready (back-end set-up, thread pool, heap); left in a timed 1-token run it
  // would shorten the reference's generation.
  (void)run_reference(model, 1);
  double ours_startup = 1e9, ours_full = 1e9, ref_startup = 1e9, ref_full = 1e9;
  for (int round = 0; round < repeats; ++round) {
    // One token costs start-up plus the first sample; 65 tokens add 64 steps.
    const double ours_one = run_sidecar(runtime, model, 1);
    const double ref_one = run_reference(model, 1);
    const double ours_all = run_sidecar(runtime, model, kGenerated + 1);
    const double ref_all = run_reference(model, kGenerated + 1);
    std::println("round {}: 1 and {} tokens: sidecar {:.3f} s, {:.3f} s; direct {:.3f} s, {:.3f} s", round + 1,
                 kGenerated + 1, ours_one, ours_all, ref_one, ref_all);
    std::fflush(stdout);
    ours_startup = std::min(ours_startup, ours_one);
    ref_startup = std::min(ref_startup, ref_one);
    ours_full = std::min(ours_full, ours_all);
    ref_full = std::min(ref_full, ref_all);
  }
  // A longer run that took no longer than a 1-token one means the machine's
  // noise outweighed the generation: no figure this run rather than a wild one.
  if (ours_full <= ours_startup || ref_full <= ref_startup) {
    std::println("generation ({} tokens): not measured, start-up varied by more than the generation took; "
                 "run again, or with more --repeats or --tokens",
                 kGenerated);
    bench_support::report_figure("sidecar/generation", std::numeric_limits<double>::quiet_NaN(),
                                 "x direct libllama speed", ">= 0.95", "start-up noise outweighed the generation");
  } else {
    const double ours_tps = kGenerated / (ours_full - ours_startup);
    const double ref_tps = kGenerated / (ref_full - ref_startup);
    std::println("generation ({} tokens): sidecar {:.1f} tok/s, direct libllama {:.1f} tok/s, ratio {:.3f} (target >= 0.95)",
                 kGenerated, ours_tps, ref_tps, ours_tps / ref_tps);
    bench_support::report_figure("sidecar/generation", ours_tps / ref_tps, "x direct libllama speed", ">= 0.95",
                                 std::format("{:.1f} vs {:.1f} tokens/s", ours_tps, ref_tps));
  }
  std::println("start-up (load, prompt, first token; the sidecar's process and handshake too): sidecar {:.3f} s, direct {:.3f} s",
               ours_startup, ref_startup);
  // Starting a process and handshaking come on top of the same load: no
  // target yet, the load dominates with real models.
  bench_support::report_figure("sidecar/start_up", ours_startup / ref_startup, "x direct load, prompt and first token", "",
                               std::format("{:.3f} s vs {:.3f} s", ours_startup, ref_startup));
}

}  // namespace
