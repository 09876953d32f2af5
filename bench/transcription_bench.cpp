// The cost of the protected path: 1,000 one-second chunks through the
// transcription coordinator to a speech worker process whose engine does
// nothing, against the same coordinator calling the same engine in process.
// The difference is what isolation costs per chunk (encoding, two pipe
// trips, locked copies, strict parsing). Prints times per chunk and their ratio.
//
//   build/bench/transcription_bench [chunks]
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/transcription/engine.h"
#include "audio/transcription/isolated_transcriber.h"
#include "audio/transcription/worker.h"
#include "bench_support.h"
#include "confidential/session_store.h"
#include "confidential/speech_worker.h"
#include "runtime/runtime.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"

namespace {

namespace asio = boost::asio;
namespace speech_worker = app_lib::confidential::speech_worker;
using namespace app_lib::audio::transcription;

// The program plays two roles. Started with the worker flag, it hands make_noop to worker_main and
// exits with its result; otherwise main calls seconds_for twice, first with InProcess and then
// with an engine obtained from get_or_init_transcription_engine. Both runs use the same runtime,
// application and headless backend, and seconds_for judges a run by the events that backend
// recorded, clearing them at its end. The session is opened before either run and discarded only
// after the runtime and the application are gone.
class NoopEngine final : public speech_worker::Engine {
 public:
  asio::awaitable<std::expected<speech_worker::EngineOutput, std::string>> transcribe(
      std::vector<float>, std::optional<std::string>) override {
    // A default result on both paths keeps the engine's own work out of the comparison.
    co_return speech_worker::EngineOutput{};
  }
};

// The factory worker_main receives. It ignores both strings and the path, so no model file has to
// exist.
asio::awaitable<std::expected<std::unique_ptr<speech_worker::Engine>, std::string>> make_noop(
    const std::string&, const std::string&, const std::filesystem::path&) {
  co_return std::make_unique<NoopEngine>();
}

// The same engine called in process, behind the provider interface.
class InProcess final : public TranscriptionProvider {
 public:
  asio::awaitable<TranscribeOutcome> transcribe(std::vector<float> samples, std::optional<std::string> language) override {
    // `out` is dereferenced unchecked below because NoopEngine returns a value on every call.
    auto out = co_await engine_.transcribe(std::move(samples), std::move(language));
    co_return make_result(out->text, out->confidence, out->is_partial).value();
  }
  asio::awaitable<std::expected<void, std::string>> shutdown() override { co_return std::expected<void, std::string>{}; }
  asio::awaitable<bool> is_model_loaded() override { co_return true; }
  // The same name main asks for when it starts the worker.
  asio::awaitable<std::optional<std::string>> get_current_model() override { co_return std::string("noop"); }
  std::string_view provider_name() const override { return "In-process"; }

 private:
  NoopEngine engine_;
};

// Seconds for the whole run, or nullopt when not every chunk went through
// the engine (a lost worker drops chunks quickly, which would pass for speed).
std::optional<double> seconds_for(app_lib::runtime::Runtime& runtime, app_lib::shell::HeadlessBackend& backend,
                                  app_lib::shell::AppHandle app, TranscriptionEngine engine, int chunks) {
  auto [tx, rx] = app_lib::runtime::channel<AudioChunk>();
  // Chunks are built before the clock starts, so filling 16,000 floats for each is not charged to
  // either path.
  std::vector<AudioChunk> prepared;
  for (int k = 0; k < chunks; ++k) {
    AudioChunk chunk;
    chunk.samples.resize(16'000);
    // A repeatable pattern between -0.05 and 0.0495, the same in every chunk. For i = 1, 7919 %
    // 200 is 119, which gives 0.0595 - 0.05 = 0.0095.
    for (std::size_t i = 0; i < chunk.samples.size(); ++i) chunk.samples[i] = 0.1f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.05f;
    chunk.sample_rate = 16'000;
    chunk.chunk_id = static_cast<std::uint64_t>(k);
    chunk.timestamp = k;
    prepared.push_back(std::move(chunk));
  }
  const auto begin = bench_support::Clock::now();
  auto handle = start_transcription_task(app, std::move(engine), std::move(rx));
  // Everything is queued at once, so the time measured is that of working through a backlog. The
  // sender is then moved into a scope that ends immediately: while it lived, the receiving side
  // could not see the end of the input, and the wait below might not return.
  for (auto& chunk : prepared) (void)tx.send(std::move(chunk));
  { auto closing = std::move(tx); }
  runtime.block_on(handle.finished());
  const double seconds = bench_support::seconds_since(begin);

  int transcribed = 0;
  // This flag is global and is not reset here, so a failure already reported before a run makes
  // that run fail too.
  bool failed = PROTECTION_FAILURE_REPORTED.load();
  for (const auto& event : backend.events()) {
    if (event.name == "transcription-progress") ++transcribed;
    if (event.name == "transcription-error" || event.name == "transcription-warning" ||
        event.name == "transcript-chunk-loss-detected") {
      failed = true;
    }
  }
  // Both runs record into this backend. Without clearing, the second run of 1,000 chunks would
  // count 2,000 progress events and be rejected.
  backend.clear_recordings();
  if (failed || transcribed != chunks) {
    std::fprintf(stderr, "only %d of %d chunks went through the engine\n", transcribed, chunks);
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has gone then returns an error instead of ending the process.
  // It comes before the role is chosen, so it holds for the worker as well.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // Checked before the chunk count is parsed, since the flag sits in the same position. The size
  // test also keeps begin() + 2 within the vector.
  if (args.size() >= 2 && args[1] == "--confidential-transcription-worker") {
    std::_Exit(speech_worker::worker_main(std::vector<std::string>(args.begin() + 2, args.end()), &make_noop));
  }
  // atoi gives 0 for text that is not a number, so "abc" ends in the usage message below.
  const int chunks = args.size() >= 2 ? std::atoi(args[1].c_str()) : 1000;
  if (chunks <= 0) {
    std::fprintf(stderr, "usage: %s [chunks]  (a positive count)\n", argv[0]);
    return 1;
  }

  const std::optional<std::filesystem::path> made = bench_support::make_temp_dir("transcription-bench");
  if (!made) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  const std::filesystem::path dir = *made;
  auto backend = std::make_shared<app_lib::shell::HeadlessBackend>();
  auto runtime = app_lib::runtime::Runtime::multi_thread();
  auto app = std::make_unique<app_lib::shell::Application>(
      app_lib::shell::default_config(), app_lib::shell::fixed_paths(dir / "data", dir / "config"), backend,
      runtime.handle());
  if (auto begun = app_lib::confidential::begin_session(); !begun) {
    std::fprintf(stderr, "cannot open a session: %s\n", begun.error().c_str());
    return 1;
  }

  TranscriberOptions options;
  // Any model name resolves to the temporary folder. The lambda holds its own copy of the path.
  options.model_dir = [dir](const std::string&) -> std::expected<std::filesystem::path, std::string> { return dir; };
  // Runs before the worker is started, so the baseline does not share the machine with it.
  const auto measured_in_process =
      seconds_for(runtime, *backend, app->handle(), TranscriptionEngine(std::make_shared<InProcess>()), chunks);
  // Starting the worker happens outside seconds_for, so its start-up cost is not part of the
  // figure per chunk.
  auto engine = runtime.block_on(get_or_init_transcription_engine("localWhisper", "noop", options));
  if (!engine) {
    std::fprintf(stderr, "cannot start the worker: %s\n", engine.error().c_str());
    return 1;
  }
  const auto measured_isolated = seconds_for(runtime, *backend, app->handle(), std::move(*engine), chunks);
  // A failed run suppresses the figures but not the clean-up below, and the exit status becomes 1.
  const bool measured = measured_in_process && measured_isolated;
  if (measured) {
    const double in_process = *measured_in_process;
    const double isolated = *measured_isolated;
    // With 1,000 chunks, 0.5 s in process and 2.5 s isolated print as 0.5 and 2.5 ms per chunk: an
    // overhead of 2 ms, 5.0x, or 0.20 % of each second of audio.
    std::printf("chunks: %d of 1 s (16,000 samples)\n", chunks);
    std::printf("in-process engine:  %8.3f ms per chunk\n", in_process * 1000.0 / chunks);
    std::printf("protected worker:   %8.3f ms per chunk\n", isolated * 1000.0 / chunks);
    std::printf("isolation overhead: %8.3f ms per chunk (%.1fx the in-process path; %.2f%% of a second of audio)\n",
                (isolated - in_process) * 1000.0 / chunks, isolated / in_process,
                (isolated - in_process) * 100.0 / chunks);
    // The protected path must cost next to nothing against the audio it
    // carries: at most 1 % of each second.
    bench_support::report_figure("transcription/isolation_overhead", (isolated - in_process) * 100.0 / chunks,
                                 "% of a second of audio", "<= 1",
                                 std::format("{:.3f} ms vs {:.3f} ms per chunk in process", isolated * 1000.0 / chunks,
                                             in_process * 1000.0 / chunks));
  }

  // The runtime stops before the application is destroyed, and session data is discarded once
  // neither is left to use it.
  runtime.shutdown();
  app.reset();
  app_lib::confidential::discard_all();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing and hiding the benchmark's
  // result.
  std::filesystem::remove_all(dir, ec);
  return measured ? 0 : 1;
}
