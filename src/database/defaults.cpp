/*
 * Fills in a notebook's missing notes-model and speech-model rows, in that order, stopping at the
 * first failure. The blocking overload does the work on one connection; the coroutine overload
 * runs it through the pool and reduces other errors to one of the same fixed texts.
 */
#include "database/defaults.h"

#include <utility>

#include "database/repositories/setting.h"

namespace app_lib::database {

using repositories::SettingsRepository;

std::expected<void, std::string> initialize_vault_defaults(Connection& db, const RecommendNotesModel& recommend) {
  auto settings = SettingsRepository::get_model_config(db);
  // The outer result tells whether the read worked, the inner one whether a row exists.
  if (!settings) return std::unexpected(std::string(kCannotReadSettings));
  if (!*settings) {
    std::optional<std::string> recommended = recommend ? recommend() : std::nullopt;
    const std::string model = recommended && !recommended->empty() ? *recommended : std::string(kFallbackNotesModel);
    if (!SettingsRepository::save_model_config(db, kDefaultNotesProvider, model, kDefaultWhisperModel, std::nullopt)) {
      return std::unexpected(std::string(kCannotInitNotesModel));
    }
  }

  // A failure from here on leaves the notes row written; the next call finds it and resumes with
  // speech.
  auto speech = SettingsRepository::get_transcript_config(db);
  if (!speech) return std::unexpected(std::string(kCannotReadSpeechSettings));
  if (!*speech) {
    if (!SettingsRepository::save_transcript_config(db, kDefaultSpeechProvider, kDefaultSpeechModel)) {
      return std::unexpected(std::string(kCannotInitSpeechModel));
    }
  }
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> initialize_vault_defaults(
    std::shared_ptr<ConnectionPool> pool, RecommendNotesModel recommend) {
  // The callback moves into the closure, so the work owns it while the coroutine is suspended.
  auto done = co_await pool->run([recommend = std::move(recommend)](Connection& db) {
    return initialize_vault_defaults(db, recommend);
  });
  // Not even a connection: the settings could not be read.
  if (!done && done.error() != kCannotInitNotesModel && done.error() != kCannotReadSpeechSettings &&
      done.error() != kCannotInitSpeechModel) {
    co_return std::unexpected(std::string(kCannotReadSettings));
  }
  co_return done;
}

}  // namespace app_lib::database
