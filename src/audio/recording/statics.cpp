/*
 * Defines the session's shared atomics and manager slot, starting idle: flags down, counter zero,
 * no manager.
 */
#include "audio/recording/statics.h"

namespace app_lib::audio::recording {

std::atomic<bool> IS_RECORDING{false};
std::atomic<bool> IS_RECORDING_STOPPING{false};
std::atomic<bool> MIC_SWAP_IN_PROGRESS{false};
std::atomic<std::uint32_t> MIC_FALLBACK_FAILED_ATTEMPTS{0};
RecordingManagerSlot RECORDING_MANAGER;

}  // namespace app_lib::audio::recording
