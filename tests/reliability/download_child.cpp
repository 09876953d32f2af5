// reliability_download_child MODELS_DIR URL
// Downloads the Whisper model "tiny-q5_1" from URL into MODELS_DIR through
// the engine's own download path, then prints "done" (exit 0) or the error
// (exit 1). The crash-safety test kills it part-way.
#include <cstdio>
#include <filesystem>
#include <string>

#include "whisper_engine/whisper_engine.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: reliability_download_child MODELS_DIR URL\n", stderr);
    return 2;
  }
  namespace we = app_lib::whisper_engine;
  we::EngineOptions options;
  options.cpu_only = true;
  auto engine = we::WhisperEngine::new_with_models_dir(std::filesystem::path(argv[1]), options);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  engine->discover_models();
  std::puts("started");
  std::fflush(stdout);
  auto done = engine->download_model_from_url("tiny-q5_1", argv[2]);
  std::puts(done ? "done" : ("failed: " + done.error().text()).c_str());
  std::fflush(stdout);
  return done ? 0 : 1;
}
