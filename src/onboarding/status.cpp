/*
 * Loads, saves, completes and resets the onboarding record, reaching the store and the clock
 * through Env. Loading answers every failure with the default record, while saving and resetting
 * return theirs as text. complete_onboarding writes two model configurations to the database first
 * and marks the record last, so a database failure leaves it unmarked. The two coroutines hold
 * STATUS_WRITE from their read of the record to their save; the plain functions take no lock,
 * which is why the coroutines can call them while holding it.
 */
#include "onboarding/status.h"

#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "database/app_state.h"
#include "database/repositories/setting.h"
#include "shell/app.h"
#include "shell/store.h"

namespace app_lib::onboarding {

namespace log = common::log;
using nlohmann::ordered_json;

namespace {
constexpr std::string_view kTarget = "app_lib::onboarding";
}  // namespace

Env env_for(const shell::AppHandle& app) {
  Env env;
  // The handle is captured by value, so the Env may outlive the reference passed in. now keeps its
  // default, the real clock.
  env.open_store = [app] { return app.store(kStoreFile); };
  return env;
}

runtime::AsyncMutex& STATUS_WRITE() {
  // Created on the first call and shared by the whole process, so two callers with separate Envs
  // still wait for each other.
  static runtime::AsyncMutex mutex;
  return mutex;
}

// A default returned from here is not written back: a missing record stays missing, and one that
// cannot be decoded stays in the store as it was.
OnboardingStatus load_onboarding_status(const Env& env) {
  auto store = env.open_store();
  if (!store) {
    log::warn(kTarget, "Failed to access onboarding store: {}", store.error());
    return OnboardingStatus::make_default(env.now());
  }
  auto value = (*store)->get(kStatusKey);
  if (!value) {
    log::info(kTarget, "No stored onboarding status found, using defaults");
    return OnboardingStatus::make_default(env.now());
  }
  auto status = OnboardingStatus::decode(*value);
  if (!status) {
    log::warn(kTarget, "Failed to deserialize onboarding status: {}", status.error());
    return OnboardingStatus::make_default(env.now());
  }
  log::info(kTarget, "Loaded onboarding status from store - Step: {}, Completed: {}", status->current_step,
            status->completed);
  return std::move(*status);
}

OnboardingStatus load_onboarding_status(const shell::AppHandle& app) { return load_onboarding_status(env_for(app)); }

std::expected<void, std::string> save_onboarding_status(const Env& env, const OnboardingStatus& status) {
  log::info(kTarget, "Saving onboarding status: step={}, completed={}", status.current_step, status.completed);
  auto store = env.open_store();
  if (!store) return std::unexpected("Failed to access onboarding store: " + store.error());
  // The caller's record is const and keeps its old last_updated; the new time goes into the copy
  // that is stored.
  OnboardingStatus copy = status;
  copy.last_updated = common::format_rfc3339(env.now());
  ordered_json json;
  try {
    json = copy.to_json();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize onboarding status: ") + e.what());
  }
  (*store)->set(kStatusKey, std::move(json));
  // set alone does not count as success: the call succeeds only once save does. When save fails,
  // the value already set is not taken back here.
  if (auto saved = (*store)->save(); !saved) {
    return std::unexpected("Failed to save onboarding store to disk: " + saved.error());
  }
  log::info(kTarget, "Successfully persisted onboarding status to disk");
  return {};
}

// Erases the key instead of storing a default record, so that get_onboarding_status can afterwards
// answer none.
std::expected<void, std::string> reset_onboarding_status(const Env& env) {
  auto store = env.open_store();
  if (!store) return std::unexpected("Failed to access onboarding store: " + store.error());
  (*store)->erase(kStatusKey);
  if (auto saved = (*store)->save(); !saved) {
    return std::unexpected("Failed to save onboarding store after reset: " + saved.error());
  }
  return {};
}

// A store that cannot be opened, a missing record and an unreadable one all count as not
// completed.
bool is_completed(const Env& env) {
  auto store = env.open_store();
  if (!store) return false;
  auto value = (*store)->get(kStatusKey);
  if (!value) return false;
  auto status = OnboardingStatus::decode(*value);
  return status && status->completed;
}

bool is_completed(const shell::AppHandle& app) { return is_completed(env_for(app)); }

// The arguments are taken by value because the coroutine suspends several times, and references
// could dangle before it resumes.
boost::asio::awaitable<std::expected<void, std::string>> complete_onboarding(
    Env env, std::shared_ptr<database::AppState> state, std::string model) {
  using database::repositories::SettingsRepository;
  log::info(kTarget, "Completing onboarding with builtin-ai model: {}", model);

  auto pool = state->db_manager.pool();
  // The lambda copies model rather than moving it, as the log lines and the record below still
  // need it.
  auto notes = co_await pool->run([model](database::Connection& db) {
    return SettingsRepository::save_model_config(db, kNotesProvider, model, kWhisperModel, std::nullopt);
  });
  if (!notes) {
    std::string text = "Failed to save builtin-ai model config: " + notes.error();
    log::error(kTarget, "{}", text);
    co_return std::unexpected(std::move(text));
  }
  log::info(kTarget, "Saved builtin-ai model config: model={}", model);

  // If this second write fails, the notes configuration saved above stays in place. Calling again
  // repeats both writes.
  auto speech = co_await pool->run([](database::Connection& db) {
    return SettingsRepository::save_transcript_config(db, kSpeechProvider, kSpeechModel);
  });
  if (!speech) {
    std::string text = "Failed to save transcription model config: " + speech.error();
    log::error(kTarget, "{}", text);
    co_return std::unexpected(std::move(text));
  }
  log::info(kTarget, "Saved transcription model config: provider=parakeet, model={}", kSpeechModel);

  // Taken only after the database work, so progress saves do not wait for that. The guard lives
  // until the coroutine returns, which keeps the load, the changes and the save in one turn.
  runtime::MutexGuard guard = co_await STATUS_WRITE().lock();
  // Starting from the stored record keeps fields not set below, such as system_audio_skipped.
  OnboardingStatus status = load_onboarding_status(env);
  status.completed = true;
  status.version = "2.0";
  status.current_step = 4;
  status.model_status.parakeet = "downloaded";
  status.model_status.summary = "downloaded";
  status.model_status.selected_summary_model = model;
  if (auto saved = save_onboarding_status(env, status); !saved) {
    co_return std::unexpected("Failed to save completed onboarding status: " + saved.error());
  }
  log::info(kTarget, "Onboarding completed successfully with model: {}", model);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> save_onboarding_status_cmd(Env env,
                                                                                    OnboardingStatus status) {
  runtime::MutexGuard guard = co_await STATUS_WRITE().lock();
  // Must run under the lock, or a completion could slip in between the check and the save. A save
  // of step 3 with completed false that arrives after completion is dropped, yet answered as
  // success; a record with completed true goes through.
  if (!status.completed && is_completed(env)) {
    log::info(kTarget, "Ignoring onboarding progress save: onboarding is already complete");
    co_return std::expected<void, std::string>{};
  }
  if (auto saved = save_onboarding_status(env, status); !saved) {
    co_return std::unexpected("Failed to save onboarding status: " + saved.error());
  }
  co_return std::expected<void, std::string>{};
}

// Loading hides whether a record exists, so the key is looked up separately. A stored record that
// cannot be decoded still has its key, and so gives the default record rather than none.
std::expected<std::optional<OnboardingStatus>, std::string> get_onboarding_status(const Env& env) {
  OnboardingStatus status = load_onboarding_status(env);
  auto store = env.open_store();
  if (!store) return std::unexpected("Failed to access store: " + store.error());
  if (!(*store)->has(kStatusKey)) return std::optional<OnboardingStatus>();
  return std::optional<OnboardingStatus>(std::move(status));
}

std::expected<void, std::string> reset_onboarding_status_cmd(const Env& env) {
  log::info(kTarget, "Resetting onboarding status");
  if (auto reset = reset_onboarding_status(env); !reset) {
    return std::unexpected("Failed to reset onboarding status: " + reset.error());
  }
  log::info(kTarget, "Successfully reset onboarding status");
  return {};
}

}  // namespace app_lib::onboarding
