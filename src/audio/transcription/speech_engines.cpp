/*
 * Gives the pipeline one uniform set of callbacks for two engines with different interfaces. Each
 * callback looks the engine up when it is called rather than when the table is built, so an engine
 * created later by init is found by the next call. Catalogue entries are translated into a common
 * form, and a missing engine stays distinct from a failed discovery.
 */
#include "audio/transcription/speech_engines.h"

#include <utility>

#include "parakeet_engine/parakeet_engine.h"
#include "runtime/blocking.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/whisper_engine.h"

namespace app_lib::audio::transcription {
namespace {

namespace asio = boost::asio;
using Discovery = std::optional<std::expected<std::vector<CatalogueModel>, std::string>>;

// Builds the Whisper callbacks. The lambdas capture nothing, so the table can be built before any
// engine exists.
SpeechEngineAccess whisper_access() {
  SpeechEngineAccess access;
  access.init = []() -> asio::awaitable<std::expected<void, std::string>> {
    co_return whisper_engine::whisper_init();
  };
  access.models_dir = []() -> std::optional<std::filesystem::path> {
    auto engine = whisper_engine::current_engine();
    if (!engine) return std::nullopt;
    return engine->models_dir();
  };
  access.discover_models = []() -> asio::awaitable<Discovery> {
    auto engine = whisper_engine::current_engine();
    if (!engine) co_return std::nullopt;
    // Discovery reads the model files: off the runtime's threads.
    auto found = co_await runtime::spawn_blocking([engine] { return engine->discover_models(); });
    if (!found) co_return Discovery(std::unexpected(std::move(found).error()));
    std::vector<CatalogueModel> models;
    for (const auto& info : *found) {
      // Only the status Available counts as available; every other status maps to false. The last
      // field is int8, fixed to false here.
      models.push_back({info.name, info.status.kind == whisper_engine::ModelStatus::Kind::Available, false});
    }
    co_return Discovery(std::move(models));
  };
  return access;
}

// Works like the Whisper table, except that int8 comes from each model's quantisation.
SpeechEngineAccess parakeet_access() {
  SpeechEngineAccess access;
  access.init = []() -> asio::awaitable<std::expected<void, std::string>> {
    co_return parakeet_engine::parakeet_init();
  };
  access.models_dir = []() -> std::optional<std::filesystem::path> {
    auto engine = parakeet_engine::engine();
    if (!engine) return std::nullopt;
    return engine->models_dir();
  };
  access.discover_models = []() -> asio::awaitable<Discovery> {
    auto engine = parakeet_engine::engine();
    if (!engine) co_return std::nullopt;
    auto found = co_await runtime::spawn_blocking([engine] { return engine->discover_models(); });
    // Three answers are possible: nullopt for no engine, an error inside the optional for a failed
    // scan, and a list, which may be empty.
    if (!found) co_return Discovery(std::unexpected(std::move(found).error()));
    std::vector<CatalogueModel> models;
    for (const auto& info : *found) {
      models.push_back({info.name, info.status.kind == parakeet_engine::ModelStatus::Kind::available,
                        info.quantization == parakeet_engine::QuantizationType::int8});
    }
    co_return Discovery(std::move(models));
  };
  return access;
}

}  // namespace

// The table is built on the first call, and the language makes that initialisation thread-safe.
// The returned reference is mutable and has no lock, so members should be replaced before other
// threads use them.
SpeechEngines& speech_engines() {
  static SpeechEngines engines{whisper_access(), parakeet_access()};
  return engines;
}

}  // namespace app_lib::audio::transcription
