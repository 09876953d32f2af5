/*
 * Fills a set of callbacks that route a recording session's calls to the tray, notifications,
 * database, session store and speech engines, and keeps one process-wide copy of that set. The
 * copy is built on first use and handed out by mutable reference, so a member replaced later is
 * what the next lookup finds. The two wrappers at the end do that lookup on every call instead of
 * holding a callback. Errors from the services pass through to the caller, but an absent
 * notification slot counts as success and an unusable database as null.
 */
#include "audio/recording/hooks.h"

#include <utility>

#include "audio/devices/discovery.h"
#include "common/log.h"
#include "confidential/session_store.h"
#include "database/pool.h"
#include "notifications/manager.h"
#include "parakeet_engine/parakeet_engine.h"
#include "tray/tray.h"
#include "whisper_engine/commands.h"

namespace app_lib::audio::recording {

namespace log = common::log;

namespace {

inline constexpr std::string_view kCommandsTarget = "app_lib::audio::recording_commands";

// The outcome reaches the log alone, so a caller can't tell an unload from a missing engine. The
// match is exact: "parakeet" takes the first branch, while nullopt, "Parakeet" and an empty string
// all fall through to Whisper.
boost::asio::awaitable<void> unload_process_model(std::optional<std::string> provider) {
  if (provider && *provider == "parakeet") {
    log::info(kCommandsTarget, "🦜 Unloading Parakeet model...");
    // This shared pointer keeps the engine alive while the coroutine is suspended in the unload
    // below.
    std::shared_ptr<parakeet_engine::ParakeetEngine> engine = parakeet_engine::engine();
    if (!engine) {
      log::warn(kCommandsTarget, "⚠️ No Parakeet engine found to unload model");
      co_return;
    }
    // Read before the unload, so that the success message can still name the model that was
    // released.
    const std::string name = engine->get_current_model().value_or("unknown");
    log::info(kCommandsTarget, "Current Parakeet model before unload: '{}'", name);
    if (co_await engine->unload_model_locked()) {
      log::info(kCommandsTarget, "✅ Parakeet model '{}' unloaded successfully", name);
    } else {
      log::debug(kCommandsTarget, "No Parakeet model loaded in the main process to unload");
    }
    co_return;
  }
  log::info(kCommandsTarget, "🎤 Unloading Whisper model...");
  std::shared_ptr<whisper_engine::WhisperEngine> engine = whisper_engine::current_engine();
  if (!engine) {
    log::warn(kCommandsTarget, "⚠️ No Whisper engine found to unload model");
    co_return;
  }
  const std::string name = engine->get_current_model().value_or("unknown");
  log::info(kCommandsTarget, "Current Whisper model before unload: '{}'", name);
  if (engine->unload_model()) {
    log::info(kCommandsTarget, "✅ Whisper model '{}' unloaded successfully", name);
  } else {
    log::debug(kCommandsTarget, "No Whisper model loaded in the main process to unload");
  }
}

}  // namespace

RecordingHooks default_recording_hooks() {
  // The option structs and waits keep their in-class defaults. Each callback has to be set below,
  // because calling an empty std::function throws std::bad_function_call.
  RecordingHooks hooks;
  hooks.emit = [](const shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
    return app.emit(event, payload);
  };
  hooks.update_tray_menu = [](const shell::AppHandle& app) { tray::update_tray_menu(app); };
  hooks.show_recording_started_notification =
      [](shell::AppHandle app,
         std::optional<std::string> name) -> boost::asio::awaitable<std::expected<void, std::string>> {
    // The handle is a by-value parameter, so the coroutine frame owns it across the await. Without
    // a slot there is nothing to show, and the recording start sees no error.
    auto slot = app.try_state<notifications::Slot>();
    if (!slot) co_return std::expected<void, std::string>();
    co_return co_await notifications::show_recording_started_notification(std::move(slot), std::move(name));
  };
  hooks.show_recording_stopped_notification =
      [](shell::AppHandle app) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto slot = app.try_state<notifications::Slot>();
    if (!slot) co_return std::expected<void, std::string>();
    co_return co_await notifications::show_recording_stopped_notification(std::move(slot));
  };
  hooks.app_state = [](const shell::AppHandle& app) -> std::shared_ptr<database::AppState> {
    std::shared_ptr<database::AppState> state = app.try_state<database::AppState>();
    if (!state) return nullptr;
    const auto& pool = state->db_manager.pool();
    // Filters out a state whose pool is missing or closed, so callers test one pointer. It is a
    // snapshot: the pool may still close after the return.
    if (!pool || pool->is_closed()) return nullptr;
    return state;
  };
  hooks.begin_session = [] { return confidential::begin_session(); };
  hooks.finalize_session = [](std::shared_ptr<database::AppState> state, std::string title) {
    return confidential::finalize_session(std::move(state), std::move(title));
  };
  hooks.read_transcript_config = [](std::shared_ptr<database::AppState> state) {
    return api::api_get_transcript_config(std::move(state));
  };
  hooks.unload_model = unload_process_model;
  hooks.verify_microphone_access = [] { return devices::verify_microphone_access(); };
  return hooks;
}

RecordingHooks& recording_hooks() {
  // Initialisation of a local static is thread-safe and happens once; later changes to the members
  // have no lock here.
  static RecordingHooks hooks = default_recording_hooks();
  return hooks;
}

bool emit_event(const shell::AppHandle& app, std::string_view event, const nlohmann::ordered_json& payload) {
  return recording_hooks().emit(app, event, payload);
}

void refresh_tray(const shell::AppHandle& app) { recording_hooks().update_tray_menu(app); }

}  // namespace app_lib::audio::recording
