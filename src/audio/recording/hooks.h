#pragma once
// What the recording session uses of neighbouring modules, and its waits,
// in one replaceable place. Defaults: the application's own services.
// Tests replace members before a session and restore them after.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/speech_settings.h"
#include "audio/recording/manager.h"
#include "audio/transcription/engine.h"
#include "audio/transcription/isolated_transcriber.h"
#include "audio/transcription/worker.h"
#include "confidential/session_commands.h"
#include "database/app_state.h"
#include "shell/app.h"

namespace app_lib::audio::recording {

struct RecordingHooks {
  // Sends an app-wide event; false when it could not be sent.
  std::function<bool(const shell::AppHandle&, std::string_view, const nlohmann::ordered_json&)> emit;
  // Asks the tray to rebuild itself; returns at once.
  std::function<void(const shell::AppHandle&)> update_tray_menu;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::AppHandle, std::optional<std::string>)>
      show_recording_started_notification;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(shell::AppHandle)>
      show_recording_stopped_notification;
  // The open notebook; null while it is locked (or its pool is closed).
  std::function<std::shared_ptr<database::AppState>(const shell::AppHandle&)> app_state;
  // Opens the new memory-only session.
  std::function<std::expected<void, std::string>()> begin_session;
  std::function<boost::asio::awaitable<std::expected<confidential::FinalizeSessionResponse, std::string>>(
      std::shared_ptr<database::AppState>, std::string)>
      finalize_session;
  std::function<boost::asio::awaitable<std::expected<api::TranscriptConfig, std::string>>(
      std::shared_ptr<database::AppState>)>
      read_transcript_config;
  // Releases the speech model the application process itself holds, for
  // the provider named (Parakeet for exactly "parakeet", Whisper otherwise).
  std::function<boost::asio::awaitable<void>(std::optional<std::string> provider)> unload_model;
  std::function<boost::asio::awaitable<std::expected<void, std::string>>()> verify_microphone_access;
  transcription::ReadinessOptions readiness;
  transcription::TranscriberOptions transcriber;
  transcription::CoordinatorTimings coordinator;
  ManagerOptions manager;

  // Waits of the stop.
  std::chrono::milliseconds stop_poll{100};
  std::chrono::milliseconds stop_wait_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds settings_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds save_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds progress_period{500};
  // Waits of the microphone recovery.
  std::chrono::milliseconds fallback_settle{150};
  std::chrono::milliseconds fallback_requery{300};
  std::chrono::milliseconds swap_gap{50};
  std::chrono::milliseconds swap_retry{500};
  // How long the route wakes hold their output.
  std::chrono::milliseconds wake_hold{300};
  std::chrono::milliseconds swap_wake_hold{150};
};

RecordingHooks default_recording_hooks();
// Process-wide; read at each use.
RecordingHooks& recording_hooks();

// Through recording_hooks().emit; the failure is the caller's to use or ignore.
bool emit_event(const shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload);
void refresh_tray(const shell::AppHandle& app);

}  // namespace app_lib::audio::recording
