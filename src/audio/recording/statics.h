#pragma once
// The process-wide flags and slots of the recording session. Flags and
// counters are sequentially consistent atomics; RECORDING_MANAGER is held
// only for short work that never waits. The coordinator's handle lives in
// the transcription module's TRANSCRIPTION_TASK.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "audio/recording/manager.h"
#include "audio/transcription/worker.h"

namespace app_lib::audio::recording {

inline constexpr std::string_view kCommandsTarget = "app_lib::audio::recording_commands";

extern std::atomic<bool> IS_RECORDING;
extern std::atomic<bool> IS_RECORDING_STOPPING;
extern std::atomic<bool> MIC_SWAP_IN_PROGRESS;
extern std::atomic<std::uint32_t> MIC_FALLBACK_FAILED_ATTEMPTS;

struct RecordingManagerSlot {
  std::mutex mutex;
  std::unique_ptr<RecordingManager> manager;  // guarded by mutex
};
extern RecordingManagerSlot RECORDING_MANAGER;

using transcription::TRANSCRIPTION_TASK;

}  // namespace app_lib::audio::recording
