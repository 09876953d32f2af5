/*
 * Keeps one meter level for the microphone and one for system audio, fed by record and polled by
 * read. Recording turns a buffer's mean square into a 0 to 1 level and stores it with the time;
 * reading uses that time to blank a source that has stopped delivering. Levels and times are
 * atomics, so both sides work without a lock. Microphone buffers are also watched for a long run
 * of pure zeros, which is logged.
 */
#include "audio/live_levels.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/log.h"

namespace app_lib::audio::live_levels {

namespace log = app_lib::common::log;

namespace {

constexpr float kDecay = 0.85f;
constexpr std::uint64_t kStaleAfterMs = 500;
constexpr std::uint32_t kSilentBuffersBeforeWarning = 200;

// -50 dBFS and below is 0, 0 dBFS is 1, linear in decibels between.
float level_of(float mean_square) {
  // The floor keeps the logarithm finite for silence. An RMS of 0.5 is about -6 dB and gives 0.88.
  const float rms = std::sqrt(mean_square);
  const float db = 20.0f * std::log10(std::max(rms, 1e-9f));
  return std::clamp((db + 50.0f) / 50.0f, 0.0f, 1.0f);
}

}  // namespace

nlohmann::ordered_json to_json(const LiveAudioLevels& levels) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["microphone"] = common::f32_json(levels.microphone);
  out["system"] = common::f32_json(levels.system);
  return out;
}

LiveLevels::LiveLevels(WallNow clock) : clock_(std::move(clock)) {}

std::uint64_t LiveLevels::now_ms() const {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock before the epoch reads as 0 rather than wrapping to a huge unsigned time.
  return since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
}

void LiveLevels::record(DeviceType source, std::span<const float> samples) {
  if (samples.empty()) return;
  float sum = 0.0f;
  for (const float s : samples) sum += s * s;
  const float mean = sum / static_cast<float>(samples.size());
  const float level = level_of(mean);

  // A load and a store, not a read-modify-write: a lost concurrent update
  // only changes what the meter shows for one poll.
  SourceLevel& slot = source == DeviceType::Microphone ? MICROPHONE : SYSTEM;
  const float previous = slot.level.load(std::memory_order_relaxed);
  // A louder buffer shows at once, while a quieter one lets the level fall by 15 percent per
  // buffer: 1.0, 0.85, 0.72.
  slot.level.store(std::max(level, previous * kDecay), std::memory_order_relaxed);
  slot.updated_ms.store(now_ms(), std::memory_order_relaxed);

  if (source != DeviceType::Microphone) return;
  if (mean != 0.0f) {
    // Sound ends the run and re-arms the warning, so a later silence is reported again.
    SILENT_BUFFERS.store(0);
    SILENCE_WARNED.store(false);
    return;
  }
  const std::uint32_t before = SILENT_BUFFERS.fetch_add(1);
  // fetch_add returns the count before this buffer, so the 200th silent one warns. The exchange
  // lets just one caller log per run.
  if (before >= kSilentBuffersBeforeWarning - 1 && !SILENCE_WARNED.exchange(true)) {
    log::warn(kLogTarget,
              "Microphone is delivering pure digital silence. Check that the input is not muted in the sound settings "
              "and the device's input gain.");
  }
}

float displayed_level(float level, std::uint64_t age_ms) noexcept {
  if (age_ms > kStaleAfterMs) return 0.0f;
  // Rounds to steps of 0.05: 0.88 becomes 0.9.
  return std::round(level * 20.0f) / 20.0f;
}

LiveAudioLevels LiveLevels::read() const {
  const std::uint64_t now = now_ms();
  const auto current = [now](const SourceLevel& slot) {
    const std::uint64_t updated = slot.updated_ms.load(std::memory_order_relaxed);
    // A time in the future counts as fresh.
    const std::uint64_t age = now > updated ? now - updated : 0;
    return displayed_level(slot.level.load(std::memory_order_relaxed), age);
  };
  return LiveAudioLevels{current(MICROPHONE), current(SYSTEM)};
}

// The raw level, without the age check and rounding that read applies.
float LiveLevels::stored_level(DeviceType source) const noexcept {
  return (source == DeviceType::Microphone ? MICROPHONE : SYSTEM).level.load(std::memory_order_relaxed);
}

LiveLevels& process_live_levels() {
  static LiveLevels levels;
  return levels;
}

void record(DeviceType source, std::span<const float> samples) { process_live_levels().record(source, samples); }

LiveAudioLevels get_live_audio_levels() { return process_live_levels().read(); }

}  // namespace app_lib::audio::live_levels
