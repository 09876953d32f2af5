#pragma once
// Phrases spoken by espeak-ng and resampled by sox to 48 kHz mono, for the
// benchmarks that play speech through a simulated microphone.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "audio/host/wav_file.h"
#include "common/process.h"

namespace bench_support {

// True when the program ran and exited with status 0.
inline bool run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One sample vector per text, made in `dir`; none when the tools are
// missing or any step fails.
inline std::vector<std::vector<float>> speak_at_48k(const std::filesystem::path& dir,
                                                    std::initializer_list<const char*> texts) {
  const auto espeak = app_lib::common::process::find_on_path("espeak-ng");
  const auto sox = app_lib::common::process::find_on_path("sox");
  if (!espeak || !sox) return {};
  std::vector<std::vector<float>> out;
  int n = 0;
  for (const char* text : texts) {
    const auto raw = dir / ("raw" + std::to_string(n) + ".wav");
    const auto wav = dir / ("p" + std::to_string(n++) + ".wav");
    if (!run_program({espeak->string(), "-w", raw.string(), text})) return {};
    if (!run_program({sox->string(), raw.string(), "-r", "48000", "-c", "1", wav.string()})) return {};
    auto audio = app_lib::audio::host::read_wav(wav);
    if (!audio) return {};
    out.push_back(std::move(audio->samples));
  }
  return out;
}

}  // namespace bench_support
