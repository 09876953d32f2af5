#pragma once
// Which speech engine and model serve a recording, and starting the
// protected speech worker for them. The readiness check loads nothing: it
// makes sure the chosen model is complete on disk. Every engine start runs
// a new worker process, which lives as long as the returned engine.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "api/speech_settings.h"
#include "audio/transcription/isolated_transcriber.h"
#include "audio/transcription/provider.h"
#include "audio/transcription/speech_engines.h"
#include "shell/app.h"

namespace app_lib::audio::transcription {

inline constexpr std::string_view kEngineTarget = "app_lib::audio::transcription::engine";

struct ReadinessOptions {
  // The stored speech settings; empty: api_get_transcript_config over the
  // registered notebook (a locked notebook reads as a failed read).
  std::function<boost::asio::awaitable<std::expected<api::TranscriptConfig, std::string>>()> read_settings;
  // Empty: speech_engines().
  const SpeechEngines* engines = nullptr;
};

// (provider, model): provider is "localWhisper" or "parakeet", model an
// available catalogue model of that engine. Or the error text for the user.
boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>>
validate_transcription_model_ready(shell::AppHandle app, ReadinessOptions options = {});

// The model choice of each engine, reading the settings a second time.
boost::asio::awaitable<std::expected<std::string, std::string>> whisper_resolve_model_with_config(
    const ReadinessOptions& options);
boost::asio::awaitable<std::expected<std::string, std::string>> parakeet_resolve_model_with_config(
    const ReadinessOptions& options);

// Starts the worker for the pair; IsolatedTranscriber::start's text on failure.
boost::asio::awaitable<std::expected<TranscriptionEngine, std::string>> get_or_init_transcription_engine(
    std::string provider, std::string model, TranscriberOptions options = {});

}  // namespace app_lib::audio::transcription
