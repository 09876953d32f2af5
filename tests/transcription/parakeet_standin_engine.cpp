/*
 * Supplies the worker with an engine that runs ParakeetEngine over a catalogue of one entry. The
 * worker loop gets make_standin through worker_engines and calls it with provider, model and
 * folder. make_standin builds the entry from the fixture files, creates the engine, runs model
 * discovery and loads the model, in that order. Only a loaded engine is wrapped in the Engine
 * interface; a failure at an earlier step returns a text instead.
 */
#include "parakeet_standin_engine.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "parakeet_engine/parakeet_engine.h"
#include "worker_engines.h"

namespace transcription_test {
namespace {

namespace asio = boost::asio;
using app_lib::confidential::speech_worker::Engine;
using app_lib::confidential::speech_worker::EngineOutput;
using app_lib::parakeet_engine::ParakeetEngine;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

class StandinParakeet final : public Engine {
 public:
  explicit StandinParakeet(std::shared_ptr<ParakeetEngine> engine) : engine_(std::move(engine)) {}
  asio::awaitable<std::expected<EngineOutput, std::string>> transcribe(std::vector<float> audio,
                                                                      std::optional<std::string>) override {
    auto text = co_await engine_->transcribe_audio(std::move(audio));
    // A failed transcription is handed on as an error value with its text unchanged, so the engine
    // object stays usable for the next request.
    if (!text) co_return std::unexpected(std::move(text).error());
    co_return EngineOutput{std::move(*text), std::nullopt, false};
  }

 private:
  std::shared_ptr<ParakeetEngine> engine_;
};

// Called by the worker loop after restrict_worker.
asio::awaitable<std::expected<std::unique_ptr<Engine>, std::string>> make_standin(const std::string& provider,
                                                                                  const std::string& model,
                                                                                  const std::filesystem::path& dir) {
  if (provider != "parakeet") co_return fail("Unsupported speech worker");
  auto spec = standin_spec();
  // An incomplete fixture folder gives the same text as a failed discovery below, so the two
  // cannot be told apart from outside.
  if (!spec) co_return fail("Cannot find speech model");
  auto engine = ParakeetEngine::new_with_catalogue(dir, {std::move(*spec)});
  if (!engine) co_return fail("Cannot initialize Parakeet");
  if (!(*engine)->discover_models()) co_return fail("Cannot find speech model");
  if (!co_await (*engine)->load_model(model)) {
    co_return std::unexpected(app_lib::confidential::speech_worker::load_failure_text(model));
  }
  co_return std::make_unique<StandinParakeet>(std::move(*engine));
}

}  // namespace

std::optional<app_lib::parakeet_engine::ModelSpec> standin_spec() {
  app_lib::parakeet_engine::ModelSpec spec;
  spec.name = std::string(kStandinModel);
  spec.speed = "Test";
  spec.description = "stand-in";
  spec.base_url = "http://127.0.0.1:1";
  spec.quantization = app_lib::parakeet_engine::QuantizationType::fp32;
  spec.size_mb = 1;
  for (const char* file : {"encoder-model.onnx", "decoder_joint-model.onnx", "nemo128.onnx", "vocab.txt"}) {
    std::error_code ec;
    // The error_code overload reports a missing file without throwing. One unreadable size drops
    // the whole entry, so a partial artifact list is never returned.
    const auto size = std::filesystem::file_size(standin_fixture() / file, ec);
    if (ec) return std::nullopt;
    spec.artifacts.push_back({file, size, std::nullopt});
  }
  return spec;
}

app_lib::confidential::speech_worker::EngineFactory worker_engines() { return &make_standin; }

}  // namespace transcription_test
