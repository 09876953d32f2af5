/*
 * Saves and reads the settings for the notes and speech providers: provider, model, address,
 * limits and key. Where input is checked, that happens before a connection is borrowed; a
 * repository function then does the work inside the pool's run. Saves answer a fixed success
 * object, key reads a bare string, and the model settings an object or null. The transcript
 * command writes its settings and its key in two separate runs, while the model command puts both
 * into one transaction. Keys are not passed to the log, and addresses only in their reduced form.
 */
#include "api/settings.h"

#include "common/address_text.h"
#include "common/debug_text.h"

#include <format>
#include <utility>

#include "common/log.h"
#include "database/repositories/setting.h"
#include "database/repositories/unicode_text.h"

namespace app_lib::api {
namespace {

namespace log = common::log;
namespace text = database::repositories::text;
using database::Connection;
using database::repositories::CustomOpenAIConfig;
using database::repositories::SettingsRepository;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "app_lib::api::api";
// Providers that have no key: answered without borrowing a connection,
// which may cost a key derivation.
constexpr std::string_view kKeylessNotesProvider = "builtin-ai";
constexpr std::string_view kKeylessSpeechProvider = "parakeet";

// The one shape of a successful save. The status comes first because ordered_json keeps the order
// of insertion.
Json saved(std::string_view message) {
  Json out = Json::object();
  out["status"] = "success";
  out["message"] = message;
  return out;
}

// Writes an absent value as null, so the member is there either way; an empty string stays "" and
// is not turned into null. Both branches name Json so that the conditional has one type.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// An optional address as the log shows it: None, or Some("...") with only
// its scheme, host and port, quoted and escaped.
std::string optional_address_for_log(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + common::debug_text(common::address_for_log(*value)) + ")";
}

// The first failed check of a custom server record, in the order the
// settings dialog reports them.
std::optional<std::string_view> custom_config_refusal(std::string_view endpoint, std::string_view model,
                                                      std::optional<std::int32_t> max_tokens,
                                                      std::optional<float> temperature, std::optional<float> top_p) {
  // Only the first failure is reported: with a blank endpoint and a blank model, the user sees the
  // endpoint text. The views returned point to string literals, so they remain valid after the
  // return.
  if (text::trim(endpoint).empty()) return "Endpoint URL is required";
  if (text::trim(model).empty()) return "Model name is required";
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return "Endpoint must start with http:// or https://";
  }
  // Written so that a NaN fails too.
  if (temperature && !(*temperature >= 0.0f && *temperature <= 2.0f)) return "Temperature must be between 0.0 and 2.0";
  // Both ends are allowed: 0.0 and 1.0 pass, 1.5 is refused. An absent value is not checked.
  if (top_p && !(*top_p >= 0.0f && *top_p <= 1.0f)) return "Top P must be between 0.0 and 1.0";
  // Zero and negative limits are refused; an absent one passes and is handed on as absent.
  if (max_tokens && *max_tokens < 1) return "Max tokens must be at least 1";
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<JsonResult> api_save_custom_openai_config(std::shared_ptr<database::AppState> state,
                                                                std::string endpoint,
                                                                std::optional<std::string> api_key,
                                                                std::string model,
                                                                std::optional<std::int32_t> max_tokens,
                                                                std::optional<float> temperature,
                                                                std::optional<float> top_p) {
  log::info(kTarget, "api_save_custom_openai_config called: endpoint='{}', model='{}'",
            common::address_for_log(endpoint), model);
  // A refusal is the user's own input being turned down: it is answered without an error record
  // and before the pool is touched.
  if (auto refusal = custom_config_refusal(endpoint, model, max_tokens, temperature, top_p)) {
    co_return std::unexpected(std::string(*refusal));
  }
  // Endpoint and model are stored trimmed. The key is trimmed only for the test: " k " is kept
  // with its blanks, while a key of blanks alone becomes absent. api_key may be moved from here,
  // so it must not be read below this point.
  CustomOpenAIConfig config{
      .endpoint = std::string(text::trim(endpoint)),
      .apiKey = (api_key && !text::trim(*api_key).empty()) ? std::move(api_key) : std::nullopt,
      .model = std::string(text::trim(model)),
      .maxTokens = max_tokens,
      .temperature = temperature,
      .topP = top_p,
  };
  auto stored = co_await state->db_manager.pool()->run(
      [&](Connection& db) { return SettingsRepository::save_custom_openai_config(db, config); });
  if (!stored) {
    log::error(kTarget, "❌ Failed to save custom OpenAI config: {}", stored.error());
    co_return std::unexpected("Failed to save custom OpenAI configuration: " + stored.error());
  }
  log::info(kTarget, "✅ Successfully saved custom OpenAI config for endpoint: {}",
            common::address_for_log(config.endpoint));
  co_return saved("Custom OpenAI configuration saved successfully");
}

boost::asio::awaitable<JsonResult> api_get_transcript_api_key(std::shared_ptr<database::AppState> state,
                                                             std::string provider,
                                                             std::optional<std::string>) {
  log::info(kTarget, "api_get_transcript_api_key called (native) for provider '{}'", provider);
  // Both branches must give the same type. For the provider without a key this is a default
  // expected, which holds an empty optional: it passes the error check below and comes out as "".
  auto key = provider == kKeylessSpeechProvider
                 ? std::expected<std::optional<std::string>, std::string>()
                 : co_await state->db_manager.pool()->run(
                       [&](Connection& db) { return SettingsRepository::get_transcript_api_key(db, provider); });
  if (!key) {
    log::error(kTarget, "Failed to get transcript API key for provider '{}': {}", provider, key.error());
    co_return std::unexpected(std::move(key.error()));
  }
  log::info(kTarget, "Successfully retrieved transcript API key for provider '{}'.", provider);
  // An absent key is answered as "" and not as null, so the caller cannot tell from this a stored
  // empty key from none at all.
  co_return Json(key->value_or(std::string()));
}

boost::asio::awaitable<JsonResult> api_save_transcript_config(std::shared_ptr<database::AppState> state,
                                                             std::string provider, std::string model,
                                                             std::optional<std::string> api_key,
                                                             std::optional<std::string>) {
  log::info(kTarget, "api_save_transcript_config called (native) for provider '{}'", provider);
  auto pool = state->db_manager.pool();
  // This run is complete before the key is looked at. If saving the key then fails, the command
  // answers an error, but nothing here takes the provider and model back.
  auto stored = co_await pool->run(
      [&](Connection& db) { return SettingsRepository::save_transcript_config(db, provider, model); });
  if (!stored) {
    log::error(kTarget, "Failed to save transcript config: {}", stored.error());
    co_return std::unexpected(std::move(stored.error()));
  }
  // Not trimmed: a key of blanks is still a key the user typed.
  if (api_key && !api_key->empty()) {
    log::info(kTarget, "API key provided, saving for transcript provider...");
    // Reached only with a key that is not empty; otherwise this command leaves the stored key as
    // it is.
    auto key_stored = co_await pool->run(
        [&](Connection& db) { return SettingsRepository::save_transcript_api_key(db, provider, *api_key); });
    if (!key_stored) {
      log::error(kTarget, "Failed to save transcript API key: {}", key_stored.error());
      co_return std::unexpected(std::move(key_stored.error()));
    }
  }
  log::info(kTarget, "Successfully saved transcript configuration.");
  co_return saved("Transcript configuration saved successfully");
}

boost::asio::awaitable<JsonResult> api_get_api_key(std::shared_ptr<database::AppState> state, std::string provider,
                                                  std::optional<std::string>) {
  log::info(kTarget, "api_get_api_key called (native) for provider '{}'", provider);
  // The same pattern as the transcript key: the built-in notes provider gets a default expected
  // and borrows no connection, and any other provider is looked up.
  auto key = provider == kKeylessNotesProvider
                 ? std::expected<std::optional<std::string>, std::string>()
                 : co_await state->db_manager.pool()->run(
                       [&](Connection& db) { return SettingsRepository::get_api_key(db, provider); });
  if (!key) {
    log::error(kTarget, "Failed to get API key for provider '{}': {}", provider, key.error());
    co_return std::unexpected(std::move(key.error()));
  }
  log::info(kTarget, "Successfully retrieved API key for provider '{}'.", provider);
  // An absent key, including that of the built-in provider, becomes an empty string.
  co_return Json(key->value_or(std::string()));
}

boost::asio::awaitable<JsonResult> api_save_model_config(std::shared_ptr<database::AppState> state,
                                                        std::string provider, std::string model,
                                                        std::string whisper_model, std::optional<std::string> api_key,
                                                        std::optional<std::string> ollama_endpoint,
                                                        std::optional<std::string>) {
  // Only these two names are accepted, compared exactly. The check stands before the first log
  // record, so a refused call leaves none and stores nothing.
  if (provider != "builtin-ai" && provider != "nearai") co_return std::unexpected(std::string(kOnlyLocalOrEnclave));
  log::info(kTarget,
            "💾 api_save_model_config called (native): provider='{}', model='{}', whisperModel='{}', "
            "ollamaEndpoint={}",
            provider, model, whisper_model, optional_address_for_log(ollama_endpoint));
  // No other command stores the private cloud's key, and a note run on it
  // cannot start without one; an empty key keeps the stored one. The
  // built-in model has no key.
  const bool store_key = provider == "nearai" && api_key && !text::trim(*api_key).empty();
  // BEGIN, both writes and COMMIT have to share this one run call, because a transaction belongs
  // to a single connection. and_then stops at the first error, so COMMIT is reached only when both
  // writes succeeded. With "nearai" and a key of blanks, store_key is false and the settings are
  // written alone.
  auto stored = co_await state->db_manager.pool()->run([&](Connection& db) -> std::expected<void, std::string> {
    // Shared by both paths, so they write the same settings. It takes no arguments because
    // and_then on a result without a value calls it with none. The views it passes point into the
    // coroutine's parameters, which outlive the run.
    const auto save_config = [&] {
      return SettingsRepository::save_model_config(
          db, provider, model, whisper_model,
          ollama_endpoint ? std::optional<std::string_view>(*ollama_endpoint) : std::nullopt);
    };
    // Without a key there is just one repository call, so no explicit transaction is opened.
    if (!store_key) return save_config();
    // Both or neither: an open transaction handed back is rolled back.
    return db.execute("BEGIN IMMEDIATE")
        .and_then(save_config)
        .and_then([&] { return SettingsRepository::save_api_key(db, provider, *api_key); })
        .and_then([&] { return db.execute("COMMIT"); });
  });
  if (!stored) {
    log::error(kTarget, "❌ Failed to save model config to database: {}", stored.error());
    co_return std::unexpected(std::move(stored.error()));
  }
  if (provider == "builtin-ai" && api_key && !api_key->empty()) log::info(kTarget, "🔑 API key provided, saving...");
  log::info(kTarget, "✅ Successfully saved model configuration to database");
  co_return saved("Model configuration saved successfully");
}

boost::asio::awaitable<JsonResult> api_get_model_config(std::shared_ptr<database::AppState> state,
                                                       std::optional<std::string>) {
  log::info(kTarget, "api_get_model_config called (native)");
  auto pool = state->db_manager.pool();
  // The row has to be read first, since it names the provider whose key the second run asks for.
  auto row = co_await pool->run([](Connection& db) { return SettingsRepository::get_model_config(db); });
  if (!row) {
    log::error(kTarget, "❌ Failed to get model config from database: {}", row.error());
    co_return std::unexpected(std::move(row.error()));
  }
  // Having no settings yet is not a failure: it is logged as a warning.
  if (!*row) {
    log::warn(kTarget,
              "⚠️ No model config found in database - database may be empty or settings table not initialized");
    // Becomes a successful result holding JSON null, so the receiver has to expect null as well as
    // an object.
    co_return nullptr;
  }
  // Refers into row, which must stay untouched until the answer is built; the key lookup below
  // reads the provider through it too.
  const auto& setting = **row;
  log::info(kTarget, "✅ Found model config in database: provider={}, model={}, whisperModel={}, ollamaEndpoint={}",
            setting.provider, setting.model, setting.whisperModel, optional_address_for_log(setting.ollamaEndpoint));
  std::optional<std::string> key;
  // For "nearai" the key is not read at all, and apiKey is answered as null whether or not one is
  // stored. For another provider, a failed key read fails the whole command, although the settings
  // were found.
  if (setting.provider != "nearai") {
    auto read = co_await pool->run(
        [&](Connection& db) { return SettingsRepository::get_api_key(db, setting.provider); });
    if (!read) {
      log::error(kTarget, "Failed to get API key for provider {}: {}", setting.provider, read.error());
      co_return std::unexpected(std::move(read.error()));
    }
    key = std::move(*read);
  }
  log::info(kTarget, "Successfully retrieved model config and API key.");
  // All five members are written each time; the key and the Ollama address become null when
  // absent.
  Json out = Json::object();
  out["provider"] = setting.provider;
  out["model"] = setting.model;
  out["whisperModel"] = setting.whisperModel;
  out["apiKey"] = or_null(key);
  out["ollamaEndpoint"] = or_null(setting.ollamaEndpoint);
  co_return out;
}

}  // namespace app_lib::api
