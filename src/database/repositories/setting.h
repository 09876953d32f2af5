#pragma once
// Reads and writes of the two single-row settings tables (row id '1'):
// settings (notes provider, models, keys, custom server) and
// transcript_settings (speech provider, model, keys). Stateless; see
// meeting.h for how the operations run and fail.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/models.h"
#include "database/sqlite.h"

namespace app_lib::database::repositories {

inline constexpr std::string_view kSettingLogTarget = "app_lib::database::repositories::setting";
// The speech model a transcript_settings row is created with when a key is
// saved before any speech settings.
inline constexpr std::string_view kDefaultTranscriptModel = "parakeet-tdt-0.6b-v3-int8";

struct SettingsRepository {
  // The first settings row, or none.
  static std::expected<std::optional<Setting>, std::string> get_model_config(Connection& db);
  // Upsert of row '1' that sets provider, model, whisperModel and
  // ollamaEndpoint only (none writes NULL).
  static std::expected<void, std::string> save_model_config(Connection& db, std::string_view provider,
                                                            std::string_view model, std::string_view whisper_model,
                                                            std::optional<std::string_view> ollama_endpoint);
  // The key of a notes provider ("openai", "claude", "groq", "ollama",
  // "openrouter", "nearai"; exact case): none when row '1' is missing, ""
  // when its column is NULL. "builtin-ai" has no key (nothing is read);
  // "custom-openai" answers the stored record's apiKey. Any other id fails
  // with "Invalid provider: <id>".
  static std::expected<std::optional<std::string>, std::string> get_api_key(Connection& db,
                                                                            std::string_view provider);
  // Writes a notes provider's key column of row '1', creating the row as
  // ('1', 'openai', 'gpt-4o-2024-11-20', 'large-v3') when missing.
  // "builtin-ai" stores nothing; "custom-openai" is refused (its key lives in
  // the custom server record).
  static std::expected<void, std::string> save_api_key(Connection& db, std::string_view provider,
                                                       std::string_view key);

  // The first transcript_settings row, or none.
  static std::expected<std::optional<TranscriptSetting>, std::string> get_transcript_config(Connection& db);
  // Upsert of row '1' that sets provider and model only.
  static std::expected<void, std::string> save_transcript_config(Connection& db, std::string_view provider,
                                                                 std::string_view model);
  // The key of a speech provider ("localWhisper", "deepgram", "elevenLabs",
  // "groq", "openai"): as get_api_key. "parakeet" has no key.
  static std::expected<std::optional<std::string>, std::string> get_transcript_api_key(Connection& db,
                                                                                       std::string_view provider);
  // Writes a speech provider's key column of row '1', creating the row as
  // ('1', 'parakeet', kDefaultTranscriptModel) when missing. "parakeet"
  // stores nothing.
  static std::expected<void, std::string> save_transcript_api_key(Connection& db, std::string_view provider,
                                                                  std::string_view key);

  // The custom server record of row '1'; none without a row or record. A
  // stored text that is not a valid record fails with
  // "Invalid JSON in customOpenAIConfig: <reason>".
  static std::expected<std::optional<CustomOpenAIConfig>, std::string> get_custom_openai_config(Connection& db);
  // Writes the record into row '1', creating the row as
  // ('1', 'custom-openai', <model>, 'large-v3') when missing; an existing
  // row keeps its provider and model.
  static std::expected<void, std::string> save_custom_openai_config(Connection& db,
                                                                    const CustomOpenAIConfig& config);
};

}  // namespace app_lib::database::repositories
