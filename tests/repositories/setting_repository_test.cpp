/*
 * Checks how saved model settings, transcript settings and API keys are written to and read back
 * from the test database, often comparing whole rows so that a change to an unrelated column shows
 * up. Each test starts from the fixture's database and builds the rows it needs through the
 * repository or with raw SQL. Later steps in a test rely on what earlier ones left in the single
 * settings row, so the order of statements matters. Refusals are matched by their exact text or
 * prefix, which makes the wording part of the contract.
 */
#include "database/repositories/setting.h"

#include <gtest/gtest.h>

#include <string>

#include "database/repositories/json_forms.h"
#include "repositories/notebook_fixture.h"

namespace app_lib::database::repositories {
namespace {

using SettingsTest = testing::NotebookTest;

// Refusals that come from the repository's own checks begin with this text; a row that cannot be
// decoded uses a different wording, as the last test shows.
const std::string kInvalidData = "encountered unexpected or invalid data: ";

TEST_F(SettingsTest, ModelConfigUpsertTouchesOnlyItsColumns) {
  // An empty table is a successful read holding no setting, not an error.
  EXPECT_EQ(SettingsRepository::get_model_config(db()).value(), std::nullopt);
  ASSERT_TRUE(SettingsRepository::save_model_config(db(), "builtin-ai", "qwen3.5:2b", "large-v3", std::nullopt));
  // Fields left as {} stand for NULL columns, so a fresh row holds nothing beyond the saved names
  // and its fixed id "1".
  EXPECT_EQ(SettingsRepository::get_model_config(db()).value(),
            (Setting{"1", "builtin-ai", "qwen3.5:2b", "large-v3", {}, {}, {}, {}, {}, {}, {}}));

  // Fills columns that save_model_config does not own, so the next save would reveal any it
  // overwrites.
  exec("UPDATE settings SET openaiApiKey = 'sk-1', customOpenAIConfig = '{}', nearaiApiKey = 'near'");
  ASSERT_TRUE(SettingsRepository::save_model_config(db(), "nearai", "model-x", "base", "http://localhost:11434"));
  const auto setting = SettingsRepository::get_model_config(db()).value();
  ASSERT_TRUE(setting.has_value());
  EXPECT_EQ(*setting, (Setting{"1", "nearai", "model-x", "base", {}, "sk-1", {}, {}, {}, "http://localhost:11434", "{}"}));
  // The row struct compared above has no field showing this key, so it is read back separately to
  // prove that it survived.
  EXPECT_EQ(SettingsRepository::get_api_key(db(), "nearai").value(), "near");
  // Passing no endpoint clears the stored one; it does not mean "keep the old value".
  ASSERT_TRUE(SettingsRepository::save_model_config(db(), "nearai", "model-x", "base", std::nullopt));
  EXPECT_EQ(query_int("SELECT ollamaEndpoint IS NULL FROM settings"), 1);
  // Three saves still leave one row, because later saves update the row with id "1" instead of
  // adding another.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(SettingsTest, KeysByProvider) {
  // No key providers answer without reading (the schema-less connection
  // would fail any statement); unknown ids are refused, case included.
  EXPECT_EQ(SettingsRepository::get_api_key(empty_db(), "builtin-ai").value(), std::nullopt);
  // The id must match exactly: "claude" is known, "Claude" is not, and the refusal repeats the
  // text as it was given.
  EXPECT_EQ(SettingsRepository::get_api_key(empty_db(), "Claude").error(), kInvalidData + "Invalid provider: Claude");
  EXPECT_EQ(SettingsRepository::get_transcript_api_key(empty_db(), "parakeet").value(), std::nullopt);
  // The speech id is "localWhisper"; the shorter "whisper" is refused even though the column is
  // called whisperApiKey.
  EXPECT_EQ(SettingsRepository::get_transcript_api_key(empty_db(), "whisper").error(),
            kInvalidData + "Invalid provider: whisper");

  // No row: none. A row with a NULL key: the empty text.
  EXPECT_EQ(SettingsRepository::get_api_key(db(), "openai").value(), std::nullopt);
  EXPECT_EQ(SettingsRepository::get_transcript_api_key(db(), "localWhisper").value(), std::nullopt);
  // These two saves create the rows without any key, which moves the answer from "none" to the
  // empty text for the same providers.
  ASSERT_TRUE(SettingsRepository::save_model_config(db(), "openai", "gpt", "large-v3", std::nullopt));
  ASSERT_TRUE(SettingsRepository::save_transcript_config(db(), "localWhisper", "large-v3"));
  EXPECT_EQ(SettingsRepository::get_api_key(db(), "openai").value(), "");
  EXPECT_EQ(SettingsRepository::get_transcript_api_key(db(), "localWhisper").value(), "");

  // Pairs provider ids with columns, since one cannot be derived from the other: "claude" reads
  // anthropicApiKey.
  const struct {
    const char* provider;
    const char* column;
  } notes[] = {{"openai", "openaiApiKey"}, {"claude", "anthropicApiKey"},      {"groq", "groqApiKey"},
               {"ollama", "ollamaApiKey"}, {"openrouter", "openRouterApiKey"}, {"nearai", "nearaiApiKey"}};
  for (const auto& n : notes) {
    // Keys from earlier passes stay in the row. If "claude" read the openai column, it would
    // return "key-of-openai" and fail, so a wrong mapping cannot go unnoticed.
    exec(std::string("UPDATE settings SET ") + n.column + " = 'key-of-" + n.provider + "'");
    EXPECT_EQ(SettingsRepository::get_api_key(db(), n.provider).value(), std::string("key-of-") + n.provider);
  }
  // "groq" and "openai" appear in both lists with the same column names but in different tables.
  // The "stt-" prefix tells them apart: a lookup in the settings table would return "key-of-groq"
  // instead of "stt-groq".
  const struct {
    const char* provider;
    const char* column;
  } speech[] = {{"localWhisper", "whisperApiKey"},
                {"deepgram", "deepgramApiKey"},
                {"elevenLabs", "elevenLabsApiKey"},
                {"groq", "groqApiKey"},
                {"openai", "openaiApiKey"}};
  for (const auto& s : speech) {
    exec(std::string("UPDATE transcript_settings SET ") + s.column + " = 'stt-" + s.provider + "'");
    EXPECT_EQ(SettingsRepository::get_transcript_api_key(db(), s.provider).value(), std::string("stt-") + s.provider);
  }
}

TEST_F(SettingsTest, SavingKeys) {
  // With no row yet, saving a key has to create one, so provider and models are filled with
  // defaults around the key.
  ASSERT_TRUE(SettingsRepository::save_api_key(db(), "claude", "sk-ant"));
  EXPECT_EQ(SettingsRepository::get_model_config(db()).value(),
            (Setting{"1", "openai", "gpt-4o-2024-11-20", "large-v3", {}, {}, "sk-ant", {}, {}, {}, {}}));
  // Now the other way round: saving the models must leave the stored claude key alone, and the
  // groq key that follows must leave the models alone.
  ASSERT_TRUE(SettingsRepository::save_model_config(db(), "builtin-ai", "m", "w", std::nullopt));
  ASSERT_TRUE(SettingsRepository::save_api_key(db(), "groq", "gsk"));
  EXPECT_EQ(SettingsRepository::get_model_config(db()).value(),
            (Setting{"1", "builtin-ai", "m", "w", "gsk", {}, "sk-ant", {}, {}, {}, {}}));
  // A provider that needs no key accepts the call and reports success, so callers need no special
  // case for it.
  ASSERT_TRUE(SettingsRepository::save_api_key(db(), "builtin-ai", "ignored"));
  // This provider keeps its key inside the JSON record, so a bare key is refused with a pointer to
  // the right method.
  EXPECT_EQ(SettingsRepository::save_api_key(db(), "custom-openai", "k").error(),
            kInvalidData + "custom-openai provider should use save_custom_openai_config() instead of save_api_key()");
  // The id is compared as a whole with the known names, and the refusal carries the odd text back
  // unchanged.
  EXPECT_EQ(SettingsRepository::save_api_key(db(), "openai\"; DROP TABLE settings; --", "k").error(),
            kInvalidData + "Invalid provider: openai\"; DROP TABLE settings; --");

  // The key is stored exactly as given: the blanks around "dg" are still there when the row is
  // read. As with the settings row, a first key creates the row with default provider and model.
  ASSERT_TRUE(SettingsRepository::save_transcript_api_key(db(), "deepgram", " dg "));
  EXPECT_EQ(SettingsRepository::get_transcript_config(db()).value(),
            (TranscriptSetting{"1", "parakeet", "parakeet-tdt-0.6b-v3-int8", {}, " dg ", {}, {}, {}}));
  ASSERT_TRUE(SettingsRepository::save_transcript_config(db(), "groq", "whisper-large"));
  ASSERT_TRUE(SettingsRepository::save_transcript_api_key(db(), "groq", "gsk2"));
  ASSERT_TRUE(SettingsRepository::save_transcript_api_key(db(), "parakeet", "ignored"));
  // The groq key sits beside the earlier deepgram one, and the "parakeet" save has left no trace
  // in the row.
  EXPECT_EQ(SettingsRepository::get_transcript_config(db()).value(),
            (TranscriptSetting{"1", "groq", "whisper-large", {}, " dg ", {}, "gsk2", {}}));
  EXPECT_EQ(SettingsRepository::save_transcript_api_key(db(), "Groq", "k").error(),
            kInvalidData + "Invalid provider: Groq");
}

TEST_F(SettingsTest, CustomServerRecord) {
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(db()).value(), std::nullopt);
  EXPECT_EQ(SettingsRepository::get_api_key(db(), "custom-openai").value(), std::nullopt);

  const CustomOpenAIConfig config{"https://llm.example/v1", std::nullopt, "my-model", std::nullopt, 0.7f, std::nullopt};
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(db(), config));
  // In SQL, joining with a NULL gives NULL, so this one comparison also proves that all four
  // columns are set. The record writes unset members as null, and 0.7f must appear as 0.7, not as
  // the longer digits of the float widened to a double.
  EXPECT_EQ(query_text("SELECT provider || '|' || model || '|' || whisperModel || '|' || customOpenAIConfig FROM settings"),
            R"(custom-openai|my-model|large-v3|{"endpoint":"https://llm.example/v1","apiKey":null,"model":"my-model",)"
            R"("maxTokens":null,"temperature":0.7,"topP":null})");
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(db()).value(), config);
  // A record without a key answers "none", unlike the column-based providers, where a row with a
  // NULL key answers the empty text.
  EXPECT_EQ(SettingsRepository::get_api_key(db(), "custom-openai").value(), std::nullopt);

  // Over an existing row only the record changes.
  ASSERT_TRUE(SettingsRepository::save_model_config(db(), "builtin-ai", "qwen", "large-v3", std::nullopt));
  // Sets each optional member, so the read below covers the number and text forms as well as null.
  const CustomOpenAIConfig keyed{"http://h", "sk-x", "other", 512, 1.0f, 0.9f};
  ASSERT_TRUE(SettingsRepository::save_custom_openai_config(db(), keyed));
  // The row was switched to "builtin-ai" before this save; storing a server record does not select
  // that server again.
  EXPECT_EQ(query_text("SELECT provider || '|' || model FROM settings"), "builtin-ai|qwen");
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(db()).value(), keyed);
  EXPECT_EQ(SettingsRepository::get_api_key(db(), "custom-openai").value(), "sk-x");

  // A record holding invalid UTF-8 is refused rather than altered.
  const auto refused =
      SettingsRepository::save_custom_openai_config(db(), {"http://h", std::nullopt, "bad\xff", {}, {}, {}});
  // Stops the test here if the save succeeded, since the next line reads the error.
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(kInvalidData + "Failed to serialize config to JSON: ")) << refused.error();
}

TEST_F(SettingsTest, BrokenCustomServerRecords) {
  ASSERT_TRUE(SettingsRepository::save_model_config(db(), "builtin-ai", "qwen", "large-v3", std::nullopt));
  const std::string prefix = kInvalidData + "Invalid JSON in customOpenAIConfig: ";
  // One fault per record: cut-off text, a missing endpoint, a fractional count, a count above
  // 2147483647 (the largest signed 32-bit value), a repeated member, a number in place of text,
  // and an array instead of an object.
  const std::string_view broken[] = {
      "{",
      R"({"model":"m"})",
      R"({"endpoint":"e","model":"m","maxTokens":1.5})",
      R"({"endpoint":"e","model":"m","maxTokens":3000000000})",
      R"({"endpoint":"e","model":"m","model":"n"})",
      R"({"endpoint":5,"model":"m"})",
      R"(["e","k","m"])",
  };
  for (const auto text : broken) {
    auto statement = db().prepare("UPDATE settings SET customOpenAIConfig = ?");
    ASSERT_TRUE(statement.has_value());
    // Parameters count from 1. Binding the text avoids having to quote the JSON inside the SQL.
    statement->bind(1, text);
    ASSERT_TRUE(statement->run().has_value());
    const auto config = SettingsRepository::get_custom_openai_config(db());
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_TRUE(config.error().starts_with(prefix)) << config.error();
    // The key lookup reads the same record, so it has to fail with the same message and not report
    // a missing key.
    EXPECT_EQ(SettingsRepository::get_api_key(db(), "custom-openai").error(), config.error());
  }
  // Unknown members are ignored; null and missing both mean "not set".
  exec(R"(UPDATE settings SET customOpenAIConfig = '{"endpoint":"e","model":"m","apiKey":null,"extra":[1],"topP":1}')");
  // The whole number 1 is accepted for topP and becomes 1.0f, while maxTokens and temperature are
  // absent and stay unset.
  EXPECT_EQ(SettingsRepository::get_custom_openai_config(db()).value(),
            (CustomOpenAIConfig{"e", std::nullopt, "m", std::nullopt, std::nullopt, 1.0f}));
}

TEST_F(SettingsTest, UndecodableRowNamesTheColumn) {
  // SQLite keeps a BLOB literal as a BLOB even in a TEXT column, which gives the reader a value of
  // the wrong type in the first text it decodes after the id.
  exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', X'00', 'm', 'w')");
  EXPECT_EQ(SettingsRepository::get_model_config(db()).error(),
            "error occurred while decoding column \"provider\": expected TEXT, found BLOB");
}

}  // namespace
}  // namespace app_lib::database::repositories
