#pragma once
// The engine's members, shared by its source files (engine and downloads).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "whisper_engine/whisper_engine.h"

struct whisper_context;

namespace app_lib::whisper_engine {

// Lock order: load_mutex, downloads_mutex, catalogue_mutex; context_mutex
// before model_mutex. None is taken in the opposite order.
struct WhisperEngine::Shared {
  std::filesystem::path models_dir;
  EngineOptions options;
  audio::hardware_detector::HardwareProfile profile;
  bool cpu_only = false;

  std::mutex load_mutex;
  std::shared_mutex context_mutex;
  std::shared_ptr<whisper_context> context;  // guarded by context_mutex
  std::shared_mutex model_mutex;
  std::optional<std::string> current_model;  // guarded by model_mutex

  std::shared_mutex catalogue_mutex;
  std::map<std::string, ModelInfo, std::less<>> available_models;  // guarded by catalogue_mutex
  std::mutex downloads_mutex;
  std::map<std::string, std::shared_ptr<ActiveDownload>, std::less<>> active_downloads;  // guarded by downloads_mutex

  std::mutex stats_mutex;
  bool short_audio_mode = false;
  bool short_audio_warned = false;
  std::uint64_t transcription_count = 0;
};

}  // namespace app_lib::whisper_engine
