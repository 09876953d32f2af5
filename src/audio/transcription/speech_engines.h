#pragma once
// The application process's two speech engines as the transcription
// pipeline sees them: create the process-wide engine, find its models
// folder, list its catalogue. By default the Whisper and Parakeet engines
// of this process (WHISPER_ENGINE, PARAKEET_ENGINE); tests replace members.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::audio::transcription {

// One catalogue entry: available means every file of the model is complete
// on disk.
struct CatalogueModel {
  std::string name;
  bool available = false;
  bool int8 = false;  // Parakeet quantisation; false for Whisper
};

struct SpeechEngineAccess {
  // Creates the process-wide engine when there is none; the error is the
  // engine initialiser's text.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> init;
  // The process-wide engine's models folder; nullopt while there is no engine.
  std::function<std::optional<std::filesystem::path>()> models_dir;
  // The catalogue in catalogue order; nullopt while there is no engine.
  std::function<boost::asio::awaitable<std::optional<std::expected<std::vector<CatalogueModel>, std::string>>>()>
      discover_models;
};

struct SpeechEngines {
  SpeechEngineAccess whisper;
  SpeechEngineAccess parakeet;
};

// Process-wide; read at each use.
SpeechEngines& speech_engines();

}  // namespace app_lib::audio::transcription
