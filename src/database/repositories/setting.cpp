/*
 * Turns settings requests into SQL on two tables, each holding its data in the row with id '1'.
 * For keys, a provider id first goes through a fixed table that yields a column name; that name
 * becomes part of the SQL text, while the key itself is bound as a parameter. Writes are upserts
 * that list just the columns they own, so saving a model, a key or the custom server record leaves
 * the rest of an existing row alone. Reads pass through RowReader, and failures travel back as the
 * error text of std::expected.
 */
#include "database/repositories/setting.h"

#include <nlohmann/json.hpp>

#include "database/repositories/json_forms.h"
#include "database/repositories/query.h"

namespace app_lib::database::repositories {
namespace {

// Key columns come from these fixed tables only, never from caller text.
struct KeyColumn {
  // Compared byte for byte by key_column, so "OpenAI" does not match "openai".
  std::string_view provider;
  std::string_view column;  // empty: the provider has no key
};

// Ids and columns need not resemble each other ("claude" is stored in anthropicApiKey), so a new
// provider needs its own entry here and a column of that name in settings.
constexpr KeyColumn kNotesKeyColumns[] = {
    {"openai", "openaiApiKey"},   {"claude", "anthropicApiKey"},      {"groq", "groqApiKey"},
    {"ollama", "ollamaApiKey"},   {"openrouter", "openRouterApiKey"}, {"nearai", "nearaiApiKey"},
    {"builtin-ai", ""},
};

// These columns belong to transcript_settings. "groq" and "openai" have the same column names in
// both tables but separate values: a key saved for notes is not found by a speech lookup.
constexpr KeyColumn kSpeechKeyColumns[] = {
    {"localWhisper", "whisperApiKey"}, {"deepgram", "deepgramApiKey"}, {"elevenLabs", "elevenLabsApiKey"},
    {"groq", "groqApiKey"},            {"openai", "openaiApiKey"},     {"parakeet", ""},
};

// Not an entry of kNotesKeyColumns, so the key methods must test for it before they call
// key_column, which would answer "Invalid provider".
constexpr std::string_view kCustomOpenAI = "custom-openai";

// Has three outcomes callers must tell apart: a column name, an empty name for a known provider
// without a key, and an error for an unknown id. The returned view points at a string literal, so
// it stays valid after the call.
template <std::size_t N>
std::expected<std::string_view, std::string> key_column(const KeyColumn (&table)[N], std::string_view provider) {
  for (const auto& entry : table) {
    if (entry.provider == provider) return entry.column;
  }
  return std::unexpected(protocol_error("Invalid provider: " + std::string(provider)));
}

// SQL parameters can stand for values but not for table or column names, so both are joined into
// the text; pass only fixed names and non-empty results of key_column. Reading with text() turns a
// NULL column into "", which keeps "row without a key" apart from "no row" (none).
std::expected<std::optional<std::string>, std::string> read_key(Connection& db, std::string_view table,
                                                                std::string_view column) {
  auto statement = db.prepare("SELECT " + std::string(column) + " FROM " + std::string(table) +
                              " WHERE id = '1' LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return fetch_optional(*statement, [column](const RowReader& r) { return r.text(column); });
}

std::expected<void, std::string> run(Statement& statement) { return statement.run(); }

// The && chain stops at the first column that fails, so the error names that column and the
// half-filled Setting is dropped. The first four fields use text(), where NULL becomes ""; the
// others use optional_text() and keep NULL as none.
std::expected<Setting, std::string> read_setting(const RowReader& r) {
  Setting s;
  std::string e;
  if (assign(s.id, r.text("id"), e) && assign(s.provider, r.text("provider"), e) &&
      assign(s.model, r.text("model"), e) && assign(s.whisperModel, r.text("whisperModel"), e) &&
      assign(s.groqApiKey, r.optional_text("groqApiKey"), e) &&
      assign(s.openaiApiKey, r.optional_text("openaiApiKey"), e) &&
      assign(s.anthropicApiKey, r.optional_text("anthropicApiKey"), e) &&
      assign(s.ollamaApiKey, r.optional_text("ollamaApiKey"), e) &&
      assign(s.openRouterApiKey, r.optional_text("openRouterApiKey"), e) &&
      assign(s.ollamaEndpoint, r.optional_text("ollamaEndpoint"), e) &&
      assign(s.customOpenAIConfig, r.optional_text("customOpenAIConfig"), e)) {
    return s;
  }
  return std::unexpected(std::move(e));
}

// Works as read_setting does. Columns are found by name, so their order in the table is free, but
// renaming one fails the whole read.
std::expected<TranscriptSetting, std::string> read_transcript_setting(const RowReader& r) {
  TranscriptSetting s;
  std::string e;
  if (assign(s.id, r.text("id"), e) && assign(s.provider, r.text("provider"), e) &&
      assign(s.model, r.text("model"), e) && assign(s.whisperApiKey, r.optional_text("whisperApiKey"), e) &&
      assign(s.deepgramApiKey, r.optional_text("deepgramApiKey"), e) &&
      assign(s.elevenLabsApiKey, r.optional_text("elevenLabsApiKey"), e) &&
      assign(s.groqApiKey, r.optional_text("groqApiKey"), e) &&
      assign(s.openaiApiKey, r.optional_text("openaiApiKey"), e)) {
    return s;
  }
  return std::unexpected(std::move(e));
}

}  // namespace

std::expected<std::optional<Setting>, std::string> SettingsRepository::get_model_config(Connection& db) {
  // Without a WHERE clause this takes whichever row comes first, while read_key asks for id '1'.
  // Both see the same row as long as '1' is the only id in the table.
  auto statement = db.prepare("SELECT * FROM settings LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return fetch_optional(*statement, read_setting);
}

std::expected<void, std::string> SettingsRepository::save_model_config(
    Connection& db, std::string_view provider, std::string_view model, std::string_view whisper_model,
    std::optional<std::string_view> ollama_endpoint) {
  // SQLite treats "$1" as a name and numbers parameters by first appearance. Here $1 to $4 appear
  // in order, so they match bind positions 1 to 4; reordering them in the text would shift the
  // values. "excluded" is the row the INSERT tried to add.
  auto statement = db.prepare(
      "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint)\n"
      "VALUES ('1', $1, $2, $3, $4)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "provider = excluded.provider,\n"
      "model = excluded.model,\n"
      "whisperModel = excluded.whisperModel,\n"
      "ollamaEndpoint = excluded.ollamaEndpoint");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, provider).bind(2, model).bind(3, whisper_model);
  if (ollama_endpoint) {
    statement->bind(4, *ollama_endpoint);
  } else {
    // Position 4 is also copied by the update, so saving without an endpoint erases one stored
    // earlier.
    statement->bind(4, nullptr);
  }
  return run(*statement);
}

std::expected<std::optional<std::string>, std::string> SettingsRepository::get_api_key(Connection& db,
                                                                                       std::string_view provider) {
  // This key sits inside the JSON record, so the whole record is parsed to get it, and a record
  // that does not parse fails the key lookup too.
  if (provider == kCustomOpenAI) {
    auto config = get_custom_openai_config(db);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!*config) return std::optional<std::string>();
    return std::move((*config)->apiKey);
  }
  const auto column = key_column(kNotesKeyColumns, provider);
  if (!column) return std::unexpected(column.error());
  // Must come before read_key, which would otherwise build a SELECT with no column name.
  if (column->empty()) return std::optional<std::string>();
  return read_key(db, "settings", *column);
}

std::expected<void, std::string> SettingsRepository::save_api_key(Connection& db, std::string_view provider,
                                                                  std::string_view key) {
  if (provider == kCustomOpenAI) {
    return std::unexpected(protocol_error(
        "custom-openai provider should use save_custom_openai_config() instead of save_api_key()"));
  }
  const auto column = key_column(kNotesKeyColumns, provider);
  if (!column) return std::unexpected(column.error());
  // Reports success although nothing is written, so callers need not treat providers without a key
  // specially.
  if (column->empty()) return {};
  const std::string quoted = "\"" + std::string(*column) + "\"";
  // $1 stands in the text twice but is one parameter, so a single bind fills both the INSERT and
  // the UPDATE. The literal provider and models count only when the row is new: with a row set to
  // "claude", saving a "groq" key changes groqApiKey and nothing else.
  auto statement = db.prepare("INSERT INTO settings (id, provider, model, whisperModel, " + quoted +
                              ")\n"
                              "VALUES ('1', 'openai', 'gpt-4o-2024-11-20', 'large-v3', $1)\n"
                              "ON CONFLICT(id) DO UPDATE SET\n" +
                              quoted + " = $1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, key);
  return run(*statement);
}

std::expected<std::optional<TranscriptSetting>, std::string> SettingsRepository::get_transcript_config(
    Connection& db) {
  auto statement = db.prepare("SELECT * FROM transcript_settings LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return fetch_optional(*statement, read_transcript_setting);
}

std::expected<void, std::string> SettingsRepository::save_transcript_config(Connection& db,
                                                                            std::string_view provider,
                                                                            std::string_view model) {
  // The key columns are not named, so switching the speech provider keeps all stored keys.
  auto statement = db.prepare(
      "INSERT INTO transcript_settings (id, provider, model)\n"
      "VALUES ('1', $1, $2)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "provider = excluded.provider,\n"
      "model = excluded.model");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, provider).bind(2, model);
  return run(*statement);
}

std::expected<std::optional<std::string>, std::string> SettingsRepository::get_transcript_api_key(
    Connection& db, std::string_view provider) {
  // There is no custom server branch here: "custom-openai" is not in the speech table and fails as
  // an invalid provider.
  const auto column = key_column(kSpeechKeyColumns, provider);
  if (!column) return std::unexpected(column.error());
  if (column->empty()) return std::optional<std::string>();
  return read_key(db, "transcript_settings", *column);
}

std::expected<void, std::string> SettingsRepository::save_transcript_api_key(Connection& db,
                                                                             std::string_view provider,
                                                                             std::string_view key) {
  const auto column = key_column(kSpeechKeyColumns, provider);
  if (!column) return std::unexpected(column.error());
  if (column->empty()) return {};
  const std::string quoted = "\"" + std::string(*column) + "\"";
  // The default model is placed between single quotes in the SQL text, so the constant must not
  // contain a single quote itself.
  auto statement = db.prepare("INSERT INTO transcript_settings (id, provider, model, " + quoted +
                              ")\n"
                              "VALUES ('1', 'parakeet', '" +
                              std::string(kDefaultTranscriptModel) +
                              "', $1)\n"
                              "ON CONFLICT(id) DO UPDATE SET\n" +
                              quoted + " = $1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, key);
  return run(*statement);
}

std::expected<std::optional<CustomOpenAIConfig>, std::string> SettingsRepository::get_custom_openai_config(
    Connection& db) {
  auto statement = db.prepare("SELECT customOpenAIConfig FROM settings WHERE id = '1' LIMIT 1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto stored = fetch_optional(*statement, [](const RowReader& r) { return r.optional_text("customOpenAIConfig"); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Three layers are opened in turn: *stored is the row, **stored the column value, ***stored the
  // text. A missing row and a NULL column both mean no record, which is why the column is read
  // with optional_text().
  if (!*stored || !**stored) return std::optional<CustomOpenAIConfig>();
  auto config = parse_custom_openai_config(***stored);
  if (!config) return std::unexpected(protocol_error("Invalid JSON in customOpenAIConfig: " + config.error()));
  return std::optional<CustomOpenAIConfig>(std::move(*config));
}

std::expected<void, std::string> SettingsRepository::save_custom_openai_config(Connection& db,
                                                                               const CustomOpenAIConfig& config) {
  // Serialized before any statement is prepared, so a refused record leaves the database
  // untouched. The -1 gives compact JSON without line breaks.
  std::string text;
  try {
    // Strict: a record holding invalid UTF-8 is refused, not altered.
    text = to_ordered_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(protocol_error(std::string("Failed to serialize config to JSON: ") + e.what()));
  }
  // The model is written twice for a new row, in its own column and inside the JSON. For an
  // existing row only the JSON changes, so a row set to "openai" stays on it until
  // save_model_config selects another provider.
  auto statement = db.prepare(
      "INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig)\n"
      "VALUES ('1', 'custom-openai', $1, 'large-v3', $2)\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "customOpenAIConfig = excluded.customOpenAIConfig");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, config.model).bind(2, text);
  return run(*statement);
}

}  // namespace app_lib::database::repositories
