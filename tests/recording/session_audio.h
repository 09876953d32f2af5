#pragma once
// The audio of a whole-session test: three espeak-ng phrases with silence
// between them in one WAV, where each phrase really starts and ends in that
// file, and the segments a finished session made of it.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/host/wav_file.h"
#include "confidential/session_store.h"
#include "pipeline/helpers.h"

namespace recording_test {

struct Span {
  double start = 0.0;  // seconds
  double end = 0.0;
};

// 1 s of silence, phrase, 2 s, phrase, 2 s, phrase, 1.5 s; `rate` Hz,
// 16-bit mono. None when espeak-ng or sox failed.
inline std::optional<std::filesystem::path> three_phrase_wav(const std::filesystem::path& dir, unsigned rate) {
  auto a = pipeline_test::speech_wav(dir, "a", "alpha bravo charlie", rate, 1.0, 1.0);
  auto b = pipeline_test::speech_wav(dir, "b", "the quarterly numbers look good", rate, 1.0, 1.0);
  auto c = pipeline_test::speech_wav(dir, "c", "please send the report tomorrow", rate, 1.0, 1.5);
  if (!a || !b || !c) return std::nullopt;
  const auto out = dir / ("session-" + std::to_string(rate) + ".wav");
  if (audio_host_test::run_program(
          {audio_host_test::find_program("sox"), a->string(), b->string(), c->string(), out.string()}, {})
          .status != 0) {
    return std::nullopt;
  }
  return out;
}

// Where the sound is: 10 ms frames whose peak passes -40 dBFS, joined
// across gaps shorter than `join` seconds (the pauses inside a phrase).
inline std::vector<Span> sounding_spans(const app_lib::audio::host::WavAudio& audio, double join = 0.6) {
  std::vector<Span> spans;
  if (audio.channels == 0 || audio.sample_rate == 0) return spans;
  const std::size_t frame = audio.sample_rate / 100;
  const double seconds_per_frame = 0.01;
  for (std::size_t at = 0; at + frame <= audio.frames(); at += frame) {
    float peak = 0.0f;
    for (std::size_t i = at * audio.channels; i < (at + frame) * audio.channels; ++i) {
      peak = std::max(peak, std::fabs(audio.samples[i]));
    }
    if (peak < 0.01f) continue;
    const double start = static_cast<double>(at / frame) * seconds_per_frame;
    if (!spans.empty() && start - spans.back().end < join) {
      spans.back().end = start + seconds_per_frame;
    } else {
      spans.push_back({start, start + seconds_per_frame});
    }
  }
  return spans;
}

// The finished session's segments in audio order: each ends where its
// "session-progress" said the session's audio ended, and is as long as the
// fake engine counted ("n=<samples at 16 kHz> ...").
inline std::vector<Span> finished_segments(const std::vector<std::string>& progress_payloads) {
  std::vector<Span> out;
  auto finalized = app_lib::confidential::last_finalized_session();
  if (!finalized || finalized->first.empty()) return out;
  auto lines = app_lib::confidential::transcript_lines(finalized->first);
  if (!lines || lines->size() != progress_payloads.size()) return out;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    unsigned long samples = 0;
    if (std::sscanf((*lines)[i].c_str(), "n=%lu", &samples) != 1) return {};
    const double end = nlohmann::json::parse(progress_payloads[i])["last_audio_end_time"].get<double>();
    out.push_back({end - static_cast<double>(samples) / 16000.0, end});
  }
  return out;
}

}  // namespace recording_test
