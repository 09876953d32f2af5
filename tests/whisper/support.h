#pragma once
// Shared by the Whisper tests: the generated model, speech from espeak-ng,
// sparse files of exact sizes and programs run without a shell.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/support.h"
#include "support/child_process.h"

namespace whisper_test {

namespace fs = std::filesystem;
using app_test::TempDir;

inline const fs::path kModel = WHISPER_TEST_MODEL;

// Polls until `done` (a guard against hangs, not a timing check: decoding
// shares the cores with the rest of the test run).
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Exit status of a program run with this argument list, quietly.
inline int run(const std::vector<std::string>& argv) { return fennelstow_test::run_program(argv); }

// 16 kHz mono float samples of `text` spoken by espeak-ng (through sox).
inline std::vector<float> speech(const std::string& text, const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.raw";
  if (run({"espeak-ng", "-w", wav.string(), text}) != 0) throw std::runtime_error("espeak-ng failed");
  if (run({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw.string()}) != 0) {
    throw std::runtime_error("sox failed");
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + 2 * i, 2);
    samples[i] = static_cast<float>(s) / 32768.0f;
  }
  return samples;
}

// A file of exactly `size` bytes (sparse) starting with `head`.
inline void sized_file(const fs::path& path, std::uint64_t size, const std::string& head = {}) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
  }
  fs::resize_file(path, size);
}

// The generated model under a catalogue file name.
inline void place_model(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::create_symlink(kModel, dir / ("ggml-" + name + ".bin"));
}

}  // namespace whisper_test
