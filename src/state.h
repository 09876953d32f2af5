#pragma once
// The managed state registered at start-up (in this order: the batch
// processor, the notification manager slot, the system-audio detector slot,
// the built-in model manager) and the quit guard's process-wide flags.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "notifications/manager.h"
#include "runtime/async_mutex.h"
#include "whisper_engine/parallel_commands.h"
#include "audio/monitors/system_detector.h"
#include "summary/summary_engine/model_manager.h"

namespace app_lib {

// The Whisper batch processor's state (key `state` of its commands).
using ParallelProcessorState = whisper_engine::ParallelProcessorState;

using NotificationManager = notifications::NotificationManager;
// Filled by the start-up task; key `managerState`.
using NotificationManagerSlot = notifications::Slot;

using SystemAudioDetector = audio::system_detector::SystemAudioDetector;

// Key `detectorState`; filled when monitoring starts.
struct SystemAudioDetectorSlot {
  std::mutex mutex;
  std::optional<SystemAudioDetector> detector;  // guarded by mutex
};

// The built-in model manager over its models folder.
using ModelManager = summary::summary_engine::model_manager::ModelManager;

// Filled by the start-up task, or by the first command that needs it; key
// `state` of the built-in model commands.
struct ModelManagerState {
  runtime::AsyncMutex lock;
  std::shared_ptr<ModelManager> manager;  // guarded by lock
  // Held across a creation, so two first commands never make two managers.
  runtime::AsyncMutex creating;
  // How the application makes a manager (its Services), so a command that
  // gets there before the start-up task makes the same one. Set before the
  // application runs; empty: the host's own.
  std::function<std::expected<std::shared_ptr<ModelManager>, std::string>(std::optional<std::filesystem::path>)> make;
};

// The quit guard: the user confirmed quitting although notes were still
// being written; a confirmation dialog is open.
extern std::atomic<bool> QUIT_CONFIRMED;
extern std::atomic<bool> ASKING;

}  // namespace app_lib
