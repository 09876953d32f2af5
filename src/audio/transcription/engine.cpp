/*
 * Turns the stored speech settings into a provider and a model name fit for a recording, then
 * starts a transcriber for such a pair. The readiness check picks the provider, initialises that
 * engine and hands over to the engine's resolver, which reads the settings again and matches the
 * configured name against the discovered models. A failed settings read or an unavailable model
 * leads to a fallback choice, while an unsupported provider, a failed init or an empty list of
 * available models ends in an error text. Run the check before the start step, which passes the
 * model name on without looking it up.
 */
#include "audio/transcription/engine.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/log.h"
#include "database/app_state.h"

namespace app_lib::audio::transcription {
namespace {

namespace asio = boost::asio;
using Pair = std::pair<std::string, std::string>;

// The resolvers log under their engine's commands target and the readiness check under
// kEngineTarget, so the records of one check are spread over two targets.
constexpr std::string_view kWhisperCommandsTarget = "app_lib::whisper_engine::commands";
constexpr std::string_view kParakeetCommandsTarget = "app_lib::parakeet_engine::commands";

// Returns a reference that callers keep across suspension points, so an engines object supplied
// through the options must outlive the whole call.
const SpeechEngines& engines_of(const ReadinessOptions& options) {
  return options.engines ? *options.engines : speech_engines();
}

// Tries the options' reader first, then the application's database state. The resolvers pass a
// null app, so without a reader they get the "Database not initialized" error, which they treat as
// a reason to auto-select.
asio::awaitable<std::expected<api::TranscriptConfig, std::string>> read_settings(const ReadinessOptions& options,
                                                                                shell::AppHandle* app) {
  // The reader may be a coroutine lambda whose captures live inside this std::function, so the
  // options must stay alive until the await completes.
  if (options.read_settings) co_return co_await options.read_settings();
  std::shared_ptr<database::AppState> state = app ? app->try_state<database::AppState>() : nullptr;
  if (!state) co_return std::unexpected(std::string("Database not initialized"));
  co_return co_await api::api_get_transcript_config(std::move(state));
}

// The settings reader of the resolvers when called without the application:
// the options' reader, else a failed read.
ReadinessOptions with_app_reader(ReadinessOptions options, shell::AppHandle app) {
  // A reader supplied by the caller wins; the application is consulted only when there is none.
  if (!options.read_settings) {
    // The handle is captured by value and the database state is looked up on each read, so a state
    // registered after this point is still found.
    options.read_settings = [app]() -> asio::awaitable<std::expected<api::TranscriptConfig, std::string>> {
      std::shared_ptr<database::AppState> state = app.try_state<database::AppState>();
      if (!state) co_return std::unexpected(std::string("Database not initialized"));
      co_return co_await api::api_get_transcript_config(std::move(state));
    };
  }
  return options;
}

// Keeps the discovery order, which decides what "first available" means in the fallbacks below.
std::vector<CatalogueModel> available_only(const std::vector<CatalogueModel>& models) {
  std::vector<CatalogueModel> available;
  std::copy_if(models.begin(), models.end(), std::back_inserter(available),
               [](const CatalogueModel& m) { return m.available; });
  return available;
}

// Compares names exactly, including case; a near match counts as not found.
bool contains(const std::vector<CatalogueModel>& models, const std::string& name) {
  return std::any_of(models.begin(), models.end(), [&](const CatalogueModel& m) { return m.name == name; });
}

// The list must not be empty, because front() has no element to return then; both callers have
// already returned an error in that case. With a (not int8), b (int8) and c (int8) the result is
// b; with no int8 entry it is a. The reference points into the caller's list.
const CatalogueModel& first_int8_or_first(const std::vector<CatalogueModel>& models) {
  auto int8 = std::find_if(models.begin(), models.end(), [](const CatalogueModel& m) { return m.int8; });
  return int8 != models.end() ? *int8 : models.front();
}

}  // namespace

// The options are taken by reference and used after suspension, so the caller must keep them alive
// until the result arrives. Only a name is returned; despite the "Loading" log texts, no model is
// loaded here.
asio::awaitable<std::expected<std::string, std::string>> whisper_resolve_model_with_config(
    const ReadinessOptions& options) {
  const auto& engine = engines_of(options).whisper;
  if (!engine.models_dir()) co_return std::unexpected(std::string("Whisper engine not initialized"));

  // Stays empty after a failed read, for another provider or for an empty model name; these three
  // cases share the auto-select path.
  std::optional<std::string> configured;
  auto config = co_await read_settings(options, nullptr);
  if (!config) {
    common::log::warn(kWhisperCommandsTarget, "Failed to get transcript config from API: {}, will auto-select model",
                      config.error());
  } else {
    common::log::info(kWhisperCommandsTarget, "Got transcript config from API - provider: {}, model: {}",
                      config->provider, config->model);
    // The model name belongs to the stored provider. With "parakeet" stored, its name would mean
    // nothing in the Whisper catalogue, so it is ignored.
    if (config->provider == "localWhisper" && !config->model.empty()) {
      common::log::info(kWhisperCommandsTarget, "Using user's configured model: {}", config->model);
      configured = config->model;
    } else {
      common::log::info(kWhisperCommandsTarget, "API config uses non-local provider ({}) or empty model, will auto-select",
                        config->provider);
    }
  }

  auto discovered = co_await engine.discover_models();
  // There are two layers of failure: an empty outer value means that there is no engine, an inner
  // error means that discovery itself failed. Both must be ruled out before the double dereference
  // below.
  if (!discovered) co_return std::unexpected(std::string("Whisper engine not initialized"));
  if (!*discovered) co_return std::unexpected("Failed to discover models: " + discovered->error());
  const auto available = available_only(**discovered);
  // Past this check the front() calls below have an element to return.
  if (available.empty()) {
    co_return std::unexpected(
        std::string("No Whisper models are available. Please download a model to enable transcription."));
  }
  if (!configured) {
    common::log::info(kWhisperCommandsTarget, "No configured model, loading first available: {}",
                      available.front().name);
    co_return available.front().name;
  }
  if (contains(available, *configured)) {
    common::log::info(kWhisperCommandsTarget, "Loading user's configured model: {}", *configured);
    co_return *configured;
  }
  // A configured model that is missing or not available does not block the recording: with "large"
  // configured and "base", "small" available, the result is "base" and only the log tells of the
  // switch.
  common::log::warn(kWhisperCommandsTarget, "Configured model '{}' not found, falling back to first available: {}",
                    *configured, available.front().name);
  co_return available.front().name;
}

// Follows the same steps as the Whisper resolver, but its fallbacks prefer an int8 model over the
// first one listed.
asio::awaitable<std::expected<std::string, std::string>> parakeet_resolve_model_with_config(
    const ReadinessOptions& options) {
  const auto& engine = engines_of(options).parakeet;
  if (!engine.models_dir()) co_return std::unexpected(std::string("Parakeet engine not initialized"));

  std::optional<std::string> configured;
  auto config = co_await read_settings(options, nullptr);
  if (!config) {
    common::log::warn(kParakeetCommandsTarget,
                      "Failed to get transcript config from API: {}, will auto-select Parakeet model", config.error());
  } else {
    common::log::info(kParakeetCommandsTarget, "Got transcript config from API - provider: {}, model: {}",
                      config->provider, config->model);
    if (config->provider == "parakeet" && !config->model.empty()) {
      common::log::info(kParakeetCommandsTarget, "Using user's configured Parakeet model: {}", config->model);
      configured = config->model;
    } else {
      common::log::info(kParakeetCommandsTarget,
                        "API config uses non-Parakeet provider ({}) or empty model, will auto-select", config->provider);
    }
  }

  auto discovered = co_await engine.discover_models();
  if (!discovered) co_return std::unexpected(std::string("Parakeet engine not initialized"));
  if (!*discovered) co_return std::unexpected("Failed to discover Parakeet models: " + discovered->error());
  const auto available = available_only(**discovered);
  if (available.empty()) {
    co_return std::unexpected(
        std::string("No Parakeet models are available. Please download a model to enable fast transcription."));
  }
  // The int8 preference applies only to fallbacks; an available configured model is returned below
  // even if it is not int8.
  if (!configured) {
    common::log::info(kParakeetCommandsTarget, "No configured model, loading first available int8 Parakeet model");
    co_return first_int8_or_first(available).name;
  }
  if (contains(available, *configured)) {
    common::log::info(kParakeetCommandsTarget, "Loading user's configured Parakeet model: {}", *configured);
    co_return *configured;
  }
  common::log::warn(kParakeetCommandsTarget,
                    "Configured Parakeet model '{}' not found, falling back to first available int8 model", *configured);
  co_return first_int8_or_first(available).name;
}

// The application handle and the options are taken by value, so they live in the coroutine frame
// while the resolvers hold references to the options.
asio::awaitable<std::expected<Pair, std::string>> validate_transcription_model_ready(shell::AppHandle app,
                                                                                   ReadinessOptions options) {
  // Must precede the resolver calls: they have no application handle and can reach the stored
  // settings only through this reader.
  options = with_app_reader(std::move(options), app);
  std::string provider;
  auto config = co_await read_settings(options, &app);
  if (!config) {
    common::log::warn(kEngineTarget, "⚠️ Failed to get transcript config: {}, defaulting to parakeet", config.error());
    // A failed read is not an error for the user: the default provider goes through the same
    // checks as a stored one.
    provider = std::string(api::kDefaultSpeechProvider);
  } else {
    common::log::info(kEngineTarget, "📝 Found transcript config - provider: {}, model: {}", config->provider,
                      config->model);
    provider = config->provider;
  }

  const auto& engines = engines_of(options);
  // The provider is fixed from here on. If the stored one changes before the resolver's own read,
  // the resolver sees a foreign provider and auto-selects a model for this engine.
  if (provider == "localWhisper") {
    common::log::info(kEngineTarget, "🔍 Validating Whisper model...");
    // Initialisation comes before the resolver, which refuses to work while the engine has no
    // models folder.
    if (auto init = co_await engines.whisper.init(); !init) {
      common::log::warn(kEngineTarget, "❌ Failed to initialize Whisper engine: {}", init.error());
      co_return std::unexpected("Failed to initialize speech recognition: " + init.error());
    }
    auto model = co_await whisper_resolve_model_with_config(options);
    if (!model) {
      common::log::warn(kEngineTarget, "❌ Whisper model validation failed: {}", model.error());
      co_return std::unexpected(std::move(model).error());
    }
    common::log::info(kEngineTarget, "✅ Whisper model validation successful: {} is ready", *model);
    co_return Pair{"localWhisper", std::move(*model)};
  }
  if (provider == "parakeet") {
    common::log::info(kEngineTarget, "🔍 Validating Parakeet model...");
    if (auto init = co_await engines.parakeet.init(); !init) {
      common::log::warn(kEngineTarget, "❌ Failed to initialize Parakeet engine: {}", init.error());
      co_return std::unexpected("Failed to initialize Parakeet speech recognition: " + init.error());
    }
    auto model = co_await parakeet_resolve_model_with_config(options);
    if (!model) {
      common::log::warn(kEngineTarget, "❌ Parakeet model validation failed: {}", model.error());
      co_return std::unexpected(std::move(model).error());
    }
    common::log::info(kEngineTarget, "✅ Parakeet model validation successful: {} is ready", *model);
    co_return Pair{"parakeet", std::move(*model)};
  }
  // Only a failed read gets the default provider. One that was read but is not known here, an
  // empty string included, is refused instead of being replaced silently.
  common::log::warn(kEngineTarget, "❌ Unsupported transcription provider for local recording: {}", provider);
  co_return std::unexpected("Provider '" + provider +
                            "' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'.");
}

// Makes a single start attempt. On success the returned engine takes over the shared pointer to
// the transcriber, and with it this function's hold on the worker.
asio::awaitable<std::expected<TranscriptionEngine, std::string>> get_or_init_transcription_engine(
    std::string provider, std::string model, TranscriberOptions options) {
  auto transcriber = co_await IsolatedTranscriber::start(std::move(provider), std::move(model), std::move(options));
  if (!transcriber) co_return std::unexpected(std::move(transcriber).error());
  co_return TranscriptionEngine(std::move(*transcriber));
}

}  // namespace app_lib::audio::transcription
