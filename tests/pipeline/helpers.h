#pragma once
// Shared by the capture and pipeline tests: waiting for work on other
// threads, draining channels and making speech fixtures with espeak-ng and sox.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_chunk.h"
#include "audio_host/pulse_daemon.h"
#include "runtime/channel.h"

namespace pipeline_test {

using namespace std::chrono_literals;
using app_lib::audio::recording_state::AudioChunk;

inline constexpr auto kPatience = 60s;  // only a hang runs into it

// Polls until `pred` holds; false when the patience ran out.
inline bool wait_until(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Everything queued now.
inline std::vector<AudioChunk> drain(app_lib::runtime::Receiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  while (auto chunk = rx.try_recv()) out.push_back(std::move(*chunk));
  return out;
}

// A private folder removed at the end of the test.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/fennelstow-pipeline-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

inline bool have_speech_tools() {
  return audio_host_test::have_program("espeak-ng") && audio_host_test::have_program("sox");
}

// `text` spoken by espeak-ng, as 16-bit mono at `rate` with `before` and
// `after` seconds of silence around it. None when a tool failed.
inline std::optional<std::filesystem::path> speech_wav(const std::filesystem::path& dir, const std::string& name,
                                                       const std::string& text, unsigned rate, double before,
                                                       double after) {
  const auto raw = dir / (name + "-raw.wav");
  const auto out = dir / (name + ".wav");
  if (audio_host_test::run_program({audio_host_test::find_program("espeak-ng"), "-w", raw.string(), text}, {}).status !=
      0) {
    return std::nullopt;
  }
  if (audio_host_test::run_program({audio_host_test::find_program("sox"), raw.string(), "-r", std::to_string(rate),
                                    "-c", "1", "-b", "16", out.string(), "pad", std::to_string(before),
                                    std::to_string(after)},
                                   {})
          .status != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace pipeline_test
