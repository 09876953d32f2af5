#pragma once
// The first-run flow's progress record, kept under the key "status" of the
// store file "onboarding-status.json". Reading never fails (every problem
// yields the default record); writers that read before they write
// (completion and the progress save) take STATUS_WRITE, so a late progress
// save can never undo a completion.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "runtime/async_mutex.h"

namespace app_lib::database {
struct AppState;
}
namespace app_lib::shell {
class AppHandle;
class Store;
}  // namespace app_lib::shell

namespace app_lib::onboarding {

inline constexpr char kStoreFile[] = "onboarding-status.json";
inline constexpr char kStatusKey[] = "status";
// What completion stores as the default choices besides the notes model.
inline constexpr char kNotesProvider[] = "builtin-ai";
inline constexpr char kWhisperModel[] = "large-v3";
inline constexpr char kSpeechProvider[] = "parakeet";
inline constexpr char kSpeechModel[] = "parakeet-tdt-0.6b-v3-int8";

struct ModelStatus {
  std::string parakeet = "not_downloaded";
  std::string summary = "not_downloaded";
  std::optional<std::string> selected_summary_model;
  bool operator==(const ModelStatus&) const = default;
};

struct OnboardingStatus {
  std::string version = "1.0";
  bool completed = false;
  std::uint8_t current_step = 1;
  ModelStatus model_status;
  std::string last_updated;
  bool system_audio_skipped = false;

  bool operator==(const OnboardingStatus&) const = default;

  // The default record, stamped with `now`.
  static OnboardingStatus make_default(common::DateTimeUtc now);
  // Strict reading: unknown keys ignored; only system_audio_skipped and
  // selected_summary_model may be missing (the latter also null).
  static std::expected<OnboardingStatus, std::string> decode(const nlohmann::ordered_json& json);
  // Keys in their fixed order; selected_summary_model omitted when none.
  nlohmann::ordered_json to_json() const;
};

// Where the record lives and what time it is; the application's are
// env_for(app), tests bring their own.
struct Env {
  std::function<std::expected<std::shared_ptr<shell::Store>, std::string>()> open_store;
  std::function<common::DateTimeUtc()> now = [] { return common::DateTimeUtc::now(); };
};
Env env_for(const shell::AppHandle& app);

// Serialises completion against progress saves; holds nothing.
runtime::AsyncMutex& STATUS_WRITE();

OnboardingStatus load_onboarding_status(const Env& env);
OnboardingStatus load_onboarding_status(const shell::AppHandle& app);
// Writes a copy with last_updated set to now.
std::expected<void, std::string> save_onboarding_status(const Env& env, const OnboardingStatus& status);
std::expected<void, std::string> reset_onboarding_status(const Env& env);
bool is_completed(const Env& env);
bool is_completed(const shell::AppHandle& app);

// --- Command bodies (errors are the texts the front end shows) ----------
boost::asio::awaitable<std::expected<void, std::string>> complete_onboarding(
    Env env, std::shared_ptr<database::AppState> state, std::string model);
boost::asio::awaitable<std::expected<void, std::string>> save_onboarding_status_cmd(Env env,
                                                                                    OnboardingStatus status);
// None when no record has been stored.
std::expected<std::optional<OnboardingStatus>, std::string> get_onboarding_status(const Env& env);
std::expected<void, std::string> reset_onboarding_status_cmd(const Env& env);

}  // namespace app_lib::onboarding
