// What the note pipeline itself costs around its model calls. A synthetic
// 60-minute transcript (about 150 spoken words a minute) goes through every
// prompt pass against a model that answers at once, for the built-in path
// and the private-cloud path (whose answers are parsed as JSON), at the
// thresholds the note job uses: 1748 tokens (a built-in model of unknown
// context) and 4000 tokens (the private cloud's smallest chunk size).
// Prints the median run time, the chunk count and the overhead per chunk,
// and that overhead against the chunker's own time per chunk.
// Run: build/bench/note_pipeline_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <print>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "runtime/runtime.h"
#include "summary/processor/chunker.h"
#include "summary/processor/pipeline.h"
#include "summary/templates/defaults.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace app_lib::summary::processor;
namespace llm = app_lib::summary::llm_client;

std::string synthetic_transcript(int minutes) {
  const char* sentences[] = {
      "I think we should move the release to the second week of the month. ",
      "The customer feedback from the pilot was mostly positive, with a few concerns about setup. ",
      "Can we get the numbers from finance before Thursday? ",
      "Let's make sure the documentation is updated before anything ships. ",
      "I agree, but we also need to plan the support rotation for the launch. ",
      "The test environment was down twice last week, which slowed everyone down. ",
  };
  std::string text;
  std::size_t words = 0;
  const std::size_t target = static_cast<std::size_t>(minutes) * 150;
  for (std::size_t i = 0; words < target; ++i) {
    std::string line = "Speaker " + std::to_string(i % 4 + 1) + ": " + sentences[i % 6];
    words += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
    text += line;
    text += '\n';
  }
  return text;
}

const std::string kAnswer = [] {
  std::string a = "## Summary\n\n";
  while (a.size() < 1500) a += "- The team discussed the release plan, support rotation and open questions.\n";
  return a;
}();

std::shared_ptr<const llm::LlmBackends> instant_backends(std::size_t& calls) {
  auto b = std::make_shared<llm::LlmBackends>();
  b->builtin = [&calls](std::filesystem::path, std::string, std::string, std::string,
                        std::optional<app_lib::runtime::CancellationToken>) -> boost::asio::awaitable<llm::TextResult> {
    ++calls;
    co_return kAnswer;
  };
  const std::string body = nlohmann::json{{"choices", {{{"message", {{"content", kAnswer}}}}}}}.dump();
  b->chat_completion = [&calls, body](std::string, std::string, std::string, std::optional<app_lib::runtime::CancellationToken>)
      -> boost::asio::awaitable<llm::TextResult> {
    ++calls;
    co_return body;
  };
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string transcript = synthetic_transcript(60);
  const auto tmpl = app_lib::summary::templates::default_template();
  if (!tmpl) {
    std::println(stderr, "template: {}", tmpl.error());
    return 1;
  }
  std::println("transcript: {} bytes, {} runs each", transcript.size(), runs);
  std::println("{:<10} {:>9} {:>7} {:>7} {:>12} {:>15} {:>12}", "provider", "threshold", "chunks", "calls",
               "run (ms)", "per chunk (us)", "vs chunker");
  for (auto provider : {llm::LLMProvider::BuiltInAI, llm::LLMProvider::NearAI}) {
    for (std::uint64_t threshold : {std::uint64_t{1748}, std::uint64_t{4000}}) {
      std::size_t calls = 0;
      CallSettings settings;
      settings.provider = provider;
      settings.model_name = "bench";
      settings.app_data_dir = "/nonexistent";
      settings.token = app_lib::runtime::CancellationToken{};
      settings.backends = instant_backends(calls);
      MeetingSummaryInputs inputs;
      inputs.transcript = transcript;
      inputs.template_ = *tmpl;
      inputs.privacy_rules = privacy_rules(app_lib::confidential::ScrubOptions{});
      inputs.token_threshold = threshold;
      inputs.detected_language = "fr";  // normalisation pass too

      std::vector<double> run_times;
      std::vector<double> chunker_times;
      std::uint64_t chunks = 0;
      std::size_t calls_per_run = 0;
      for (int r = 0; r < runs; ++r) {
        auto runtime = app_lib::runtime::Runtime::current_thread();
        calls = 0;
        const auto start = Clock::now();
        auto out = runtime.block_on(generate_meeting_summary(settings, inputs));
        const auto end = Clock::now();
        if (!out) {
          std::println(stderr, "run failed: {}", out.error());
          return 1;
        }
        chunks = out->chunk_count;
        calls_per_run = calls;
        run_times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        const auto c0 = Clock::now();
        auto pieces = chunk_text(transcript, threshold - kPromptReserveTokens, kChunkOverlapTokens);
        chunker_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
        if (pieces.empty()) return 1;
      }
      const double run_ms = bench_support::median(run_times);
      const double per_chunk_us = run_ms * 1000.0 / static_cast<double>(chunks);
      const double chunker_us = bench_support::median(chunker_times) * 1000.0 / static_cast<double>(chunks);
      std::println("{:<10} {:>9} {:>7} {:>7} {:>12.3f} {:>15.1f} {:>11.1f}x", llm::provider_debug_name(provider),
                   threshold, chunks, calls_per_run, run_ms, per_chunk_us, per_chunk_us / chunker_us);
      // Next to model calls of seconds a chunk, this overhead is negligible
      // at any ratio seen so far: no target yet.
      bench_support::report_figure(
          std::format("note_pipeline/{}_{}", provider == llm::LLMProvider::BuiltInAI ? "builtin" : "private_cloud",
                      threshold),
          per_chunk_us / chunker_us, "x chunker time per chunk", "",
          std::format("{:.1f} us per chunk, {} chunks", per_chunk_us, chunks));
    }
  }
  return 0;
}
