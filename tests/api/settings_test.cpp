// The settings commands on a real encrypted notebook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/settings.h"
#include "api/speech_settings.h"
#include "api/support.h"
#include "common/log_capture.h"

namespace {

using api_test::text_of;
using ::testing::HasSubstr;
using ::testing::Not;
namespace api = app_lib::api;
namespace log = app_lib::common::log;

// Calls the commands that save and read the notes model, a custom OpenAI-compatible server and the
// speech provider, and compares the answers, the stored rows and the log lines as exact text. The
// fixture gives a test its own fresh notebook, so tests share no rows and may insert a row with id
// '1' freely. A command runs to its end through run(), and text_of() turns its result into compact
// JSON or "error: ..." text. Where a command cannot produce the row a test needs, exec() writes it
// with SQL, and query_text() reads columns without going through the commands under test.
constexpr std::string_view kApiTarget = "app_lib::api::api";
// The replies are compared as whole strings, so the member order and the spelling of the message
// are part of what the tests fix.
constexpr std::string_view kSaved = R"({"status":"success","message":"Model configuration saved successfully"})";
constexpr std::string_view kCustomSaved =
    R"({"status":"success","message":"Custom OpenAI configuration saved successfully"})";
constexpr std::string_view kTranscriptSaved =
    R"({"status":"success","message":"Transcript configuration saved successfully"})";

// Gives the text as text_of() renders it, with its "error: " prefix, so it can only be compared
// with a text_of() result and not with a bare .error().
std::string invalid_provider(std::string_view provider) {
  return "error: encountered unexpected or invalid data: Invalid provider: " + std::string(provider);
}

// Adds savers with valid fixed values to the notebook fixture, so that a test spells out only the
// values it is about.
class SettingsTest : public api_test::NotebookTest {
 protected:
  // The endpoint comes before the key here, while the command takes the key first. Both are
  // optional strings, so the compiler would not notice a swap. The model and speech model are
  // fixed, which is why "qwen3.5:4b" and "large-v3" appear in the expected texts below.
  api::JsonResult save_model(std::string provider, std::optional<std::string> endpoint,
                             std::optional<std::string> key = std::nullopt) {
    return run(api::api_save_model_config(state_, std::move(provider), "qwen3.5:4b", "large-v3", std::move(key),
                                          std::move(endpoint), std::nullopt));
  }

  // The defaults form a configuration that passes the checks, so a case overrides only the members
  // it wants to break. Designated initializers must follow the declaration order, so moving a
  // member here can stop the cases below from compiling.
  struct Custom {
    std::string endpoint = "https://llm.example.com/v1";
    std::optional<std::string> key{};
    std::string model = "gpt-oss";
    std::optional<std::int32_t> max_tokens{};
    std::optional<float> temperature{};
    std::optional<float> top_p{};
  };
  api::JsonResult save_custom(Custom c) {
    return run(api::api_save_custom_openai_config(state_, c.endpoint, c.key, c.model, c.max_tokens, c.temperature,
                                                  c.top_p));
  }
  // Reads the raw column, so a test can tell what was stored from what the read command answers. A
  // NULL column and a missing row both give nullopt.
  std::optional<std::string> stored_custom() {
    return query_text("SELECT customOpenAIConfig FROM settings WHERE id = '1'");
  }
};

// --- Notes model --------------------------------------------------------

TEST_F(SettingsTest, ModelConfigIsNullUntilSavedThenReadsBackInOrder) {
  // "null" here is a successful answer holding JSON null; a failed read would start with "error:
  // ".
  EXPECT_EQ(text_of(run(api::api_get_model_config(state_, std::nullopt))), "null");
  EXPECT_EQ(text_of(save_model("builtin-ai", "http://localhost:11434")), kSaved);
  EXPECT_EQ(text_of(run(api::api_get_model_config(state_, std::nullopt))),
            R"({"provider":"builtin-ai","model":"qwen3.5:4b","whisperModel":"large-v3","apiKey":null,)"
            R"("ollamaEndpoint":"http://localhost:11434"})");
  // Saving without an address clears it.
  EXPECT_EQ(text_of(save_model("builtin-ai", std::nullopt)), kSaved);
  EXPECT_EQ(text_of(run(api::api_get_model_config(state_, std::nullopt))),
            R"({"provider":"builtin-ai","model":"qwen3.5:4b","whisperModel":"large-v3","apiKey":null,)"
            R"("ollamaEndpoint":null})");
}

// A valid row is saved first, so the refused calls have something they could overwrite, and the
// checks at the end can show that it kept its values.
TEST_F(SettingsTest, OnlyTheLocalModelAndTheEnclaveMayBeChosen) {
  ASSERT_TRUE(save_model("builtin-ai", std::nullopt).has_value());
  // The sink is created after the valid save, so that save's log lines do not count against the
  // empty-log check below.
  log::CaptureSink sink;
  // "BUILTIN-AI" and "NearAI" differ from accepted names only in case, which shows that the names
  // are matched exactly.
  for (const char* provider : {"openai", "BUILTIN-AI", "NearAI", "custom-openai", "ollama", ""}) {
    SCOPED_TRACE(provider);
    EXPECT_EQ(text_of(save_model(provider, "http://x")), "error: " + std::string(api::kOnlyLocalOrEnclave));
  }
  // A refusal comes before the command's usual "called" line, so nothing at all is logged for it.
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(query_text("SELECT provider FROM settings"), "builtin-ai");
  EXPECT_EQ(query_text("SELECT ollamaEndpoint FROM settings"), std::nullopt);
}

// A key given with "nearai" is stored, an empty or absent one keeps the
// stored key, and the built-in model stores none anywhere.
TEST_F(SettingsTest, TheModelDialogStoresOnlyThePrivateCloudsKey) {
  exec("INSERT INTO settings (id, provider, model, whisperModel, nearaiApiKey) "
       "VALUES ('1', 'builtin-ai', 'm', 'w', 'enclave-key')");
  // The second value is a single space, not an empty string: a key of blanks counts as no key for
  // this command.
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    EXPECT_EQ(text_of(save_model("nearai", std::nullopt, blank)), kSaved);
    EXPECT_EQ(query_text("SELECT nearaiApiKey FROM settings"), "enclave-key");
  }
  // The call succeeds although the typed key is dropped; the next two checks look for it in the
  // enclave's column and in two other key columns.
  EXPECT_EQ(text_of(save_model("builtin-ai", std::nullopt, "typed-key")), kSaved);
  EXPECT_EQ(query_text("SELECT nearaiApiKey FROM settings"), "enclave-key");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE openaiApiKey IS NOT NULL OR groqApiKey IS NOT NULL"), 0);
  EXPECT_EQ(text_of(save_model("nearai", std::nullopt, "typed-key")), kSaved);
  EXPECT_EQ(query_text("SELECT nearaiApiKey FROM settings"), "typed-key");
  EXPECT_EQ(query_text("SELECT provider FROM settings"), "nearai");
  // The key is answered as a JSON string, so the quotes belong to the expected text.
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "nearai", std::nullopt))), R"("typed-key")");
}

// The model configuration answers a null key for "nearai" even when one is stored. A caller that
// needs this key has to ask for it by provider name.
TEST_F(SettingsTest, EnclaveKeyIsHiddenFromModelConfigButReadableAlone) {
  exec("INSERT INTO settings (id, provider, model, whisperModel, nearaiApiKey) "
       "VALUES ('1', 'nearai', 'enclave-model', 'large-v3', 'enclave-key')");
  EXPECT_EQ(text_of(run(api::api_get_model_config(state_, std::nullopt))),
            R"({"provider":"nearai","model":"enclave-model","whisperModel":"large-v3","apiKey":null,)"
            R"("ollamaEndpoint":null})");
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "nearai", std::nullopt))), R"("enclave-key")");
}

// The row is written with SQL because saving "openai" through the model command is refused, while
// a row that already holds it must still be readable, key included.
TEST_F(SettingsTest, ModelConfigCarriesTheStoredProvidersKey) {
  exec("INSERT INTO settings (id, provider, model, whisperModel, openaiApiKey) "
       "VALUES ('1', 'openai', 'gpt', 'large-v3', 'sk-1')");
  EXPECT_EQ(text_of(run(api::api_get_model_config(state_, std::nullopt))),
            R"({"provider":"openai","model":"gpt","whisperModel":"large-v3","apiKey":"sk-1","ollamaEndpoint":null})");
  // A stored provider without a key column fails the whole read.
  exec("UPDATE settings SET provider = 'gemini'");
  // The error replaces the whole answer: the model and speech model are not returned without the
  // key.
  EXPECT_EQ(text_of(run(api::api_get_model_config(state_, std::nullopt))), invalid_provider("gemini"));
}

TEST_F(SettingsTest, ApiKeyReads) {
  // A missing key is an empty JSON string and not null, whether the row is absent, as here, or its
  // column is NULL, as below.
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "openai", std::nullopt))), R"("")");  // no row
  exec("INSERT INTO settings (id, provider, model, whisperModel, anthropicApiKey) "
       "VALUES ('1', 'builtin-ai', 'm', 'w', 'ant-key')");
  // The provider name and the column name differ here: "claude" reads anthropicApiKey.
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "claude", std::nullopt))), R"("ant-key")");
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "openai", std::nullopt))), R"("")");  // NULL column
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "gemini", std::nullopt))), invalid_provider("gemini"));
  // Provider names are case-sensitive, so "Claude" is as unknown as "gemini" although "claude" has
  // just been answered.
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "Claude", std::nullopt))), invalid_provider("Claude"));
}

// With the notebook closed, a command that went to the database would answer an error. The empty
// key therefore shows that these two local providers are answered before any query.
TEST_F(SettingsTest, BuiltInModelKeyIsEmptyWithoutReading) {
  close_notebook();
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "builtin-ai", std::nullopt))), R"("")");
  EXPECT_EQ(text_of(run(api::api_get_transcript_api_key(state_, "parakeet", std::nullopt))), R"("")");
}

// An address is logged by its scheme, host and port, never its path, user
// part or query, which may carry a password or a token.
TEST_F(SettingsTest, ModelLogsQuoteTheAddressAndNeverTheKey) {
  log::CaptureSink sink;
  ASSERT_TRUE(save_model("builtin-ai", "http://h:1/\"q\"", "sk-secret").has_value());
  ASSERT_TRUE(run(api::api_get_model_config(state_, std::nullopt)).has_value());
  ASSERT_TRUE(save_model("nearai", std::nullopt, "sk-secret").has_value());
  // The complete list for this target is compared in order, so adding, dropping or moving a log
  // line in these commands means changing this list too.
  EXPECT_EQ(sink.messages(kApiTarget),
            (std::vector<std::string>{
                R"(💾 api_save_model_config called (native): provider='builtin-ai', model='qwen3.5:4b', )"
                R"(whisperModel='large-v3', ollamaEndpoint=Some("http://h:1"))",
                "🔑 API key provided, saving...",
                "✅ Successfully saved model configuration to database",
                "api_get_model_config called (native)",
                R"(✅ Found model config in database: provider=builtin-ai, model=qwen3.5:4b, whisperModel=large-v3, )"
                R"(ollamaEndpoint=Some("http://h:1"))",
                "Successfully retrieved model config and API key.",
                "💾 api_save_model_config called (native): provider='nearai', model='qwen3.5:4b', "
                "whisperModel='large-v3', ollamaEndpoint=None",
                "✅ Successfully saved model configuration to database",
            }));
  // This goes through the captured records of whatever target, so a key logged by a lower layer
  // would fail the test as well.
  for (const auto& record : sink.records()) EXPECT_THAT(record.message, Not(HasSubstr("sk-secret")));
}

// --- Custom OpenAI-compatible server -----------------------------------

TEST_F(SettingsTest, CustomServerChecksComeInOrder) {
  // A case may break several rules at once; the expected error is the one whose check comes first,
  // which is how the table fixes the order of the checks.
  struct Case {
    Custom config;
    std::string_view error;
  };
  const Case cases[] = {
      {{.endpoint = "  ", .model = " "}, "Endpoint URL is required"},
      {{.endpoint = "ftp://x", .model = ""}, "Model name is required"},
      {{.endpoint = " https://x"}, "Endpoint must start with http:// or https://"},
      {{.endpoint = "HTTPS://x"}, "Endpoint must start with http:// or https://"},
      {{.endpoint = "ftp://x"}, "Endpoint must start with http:// or https://"},
      {{.max_tokens = 0, .temperature = 2.01f, .top_p = 7.0f}, "Temperature must be between 0.0 and 2.0"},
      {{.temperature = -0.01f}, "Temperature must be between 0.0 and 2.0"},
      {{.max_tokens = 0, .top_p = 1.001f}, "Top P must be between 0.0 and 1.0"},
      {{.top_p = -1.0f}, "Top P must be between 0.0 and 1.0"},
      {{.max_tokens = 0}, "Max tokens must be at least 1"},
      {{.max_tokens = -5}, "Max tokens must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " for '" + c.config.endpoint + "'");
    EXPECT_EQ(text_of(save_custom(c.config)), "error: " + std::string(c.error));
  }
  // No refused configuration may leave a row behind, so the checks have to finish before the first
  // write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(SettingsTest, CustomServerBoundsAreInclusive) {
  for (const Custom& ok : {Custom{.max_tokens = 1, .temperature = 2.0f, .top_p = 0.0f},
                           Custom{.temperature = 0.0f, .top_p = 1.0f}, Custom{.endpoint = "http://"}}) {
    EXPECT_EQ(text_of(save_custom(ok)), kCustomSaved);
  }
}

TEST_F(SettingsTest, CustomServerRecordIsStoredTrimmedWithShortestFloats) {
  // The endpoint has only trailing blanks because a leading one would be refused. The model is
  // trimmed on both sides, while a key that is not blank keeps its padding as typed.
  EXPECT_EQ(text_of(save_custom({.endpoint = "https://llm.example.com/v1  ",
                                 .key = " sk-padded ",
                                 .model = "  gpt-oss ",
                                 .max_tokens = 512,
                                 .temperature = 0.7f,
                                 .top_p = 0.9f})),
            kCustomSaved);
  // 0.7f widened to double would print as 0.699999988079071, so the floats must be written with
  // the shortest digits that still give the same float, here 0.7 and 0.9.
  const std::string record =
      R"({"endpoint":"https://llm.example.com/v1","apiKey":" sk-padded ","model":"gpt-oss","maxTokens":512,)"
      R"("temperature":0.7,"topP":0.9})";
  EXPECT_EQ(stored_custom(), record);
  // The read answers the same text that is stored, so the member order and the number format
  // survive parsing and writing again.
  EXPECT_EQ(text_of(run(api::api_get_custom_openai_config(state_))), record);
  // A new row takes the record's model and the custom provider.
  EXPECT_EQ(query_text("SELECT provider || '|' || model || '|' || whisperModel FROM settings"),
            "custom-openai|gpt-oss|large-v3");
}

TEST_F(SettingsTest, CustomServerWithoutOptionsStoresNulls) {
  // A key of blanks is stored as null, unlike the padded key above, which is kept whole. Read
  // alone, the null key becomes empty text.
  EXPECT_EQ(text_of(save_custom({.key = "   "})), kCustomSaved);
  EXPECT_EQ(stored_custom(),
            R"({"endpoint":"https://llm.example.com/v1","apiKey":null,"model":"gpt-oss","maxTokens":null,)"
            R"("temperature":null,"topP":null})");
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "custom-openai", std::nullopt))), R"("")");
}

// The row already exists here, so only the custom record is added. On an empty table the same save
// also sets the provider and the model, as the test of the trimmed record shows.
TEST_F(SettingsTest, SavingACustomServerKeepsTheChosenProvider) {
  ASSERT_TRUE(save_model("builtin-ai", "http://localhost:11434").has_value());
  EXPECT_EQ(text_of(save_custom({.key = "sk-custom"})), kCustomSaved);
  EXPECT_EQ(query_text("SELECT provider || '|' || model || '|' || ollamaEndpoint FROM settings"),
            "builtin-ai|qwen3.5:4b|http://localhost:11434");
  // The key is readable under "custom-openai" although the chosen provider is still "builtin-ai".
  EXPECT_EQ(text_of(run(api::api_get_api_key(state_, "custom-openai", std::nullopt))), R"("sk-custom")");
}

TEST_F(SettingsTest, CustomServerReadAnswersNullOrTheBrokenRecordsError) {
  EXPECT_EQ(text_of(run(api::api_get_custom_openai_config(state_))), "null");
  exec("INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) "
       "VALUES ('1', 'builtin-ai', 'm', 'w', 'not json')");
  const auto answer = text_of(run(api::api_get_custom_openai_config(state_)));
  // Only the start is compared, because the JSON parser's own message follows it and its wording
  // is not fixed here.
  EXPECT_THAT(answer, ::testing::StartsWith("error: Failed to get custom OpenAI configuration: encountered "
                                            "unexpected or invalid data: Invalid JSON in customOpenAIConfig: "));
}

TEST_F(SettingsTest, CustomServerLogsNeverCarryTheKey) {
  log::CaptureSink sink;
  // This call is refused for its leading space, yet it is logged first, with the address already
  // trimmed. That is why the first expected line has no success line after it.
  ASSERT_TRUE(save_custom({.endpoint = " https://x"}).error().size());
  ASSERT_TRUE(save_custom({.endpoint = "https://h/v1 ", .key = "sk-secret"}).has_value());
  ASSERT_TRUE(run(api::api_get_custom_openai_config(state_)).has_value());
  EXPECT_EQ(sink.messages(kApiTarget),
            (std::vector<std::string>{
                "api_save_custom_openai_config called: endpoint='https://x', model='gpt-oss'",
                "api_save_custom_openai_config called: endpoint='https://h', model='gpt-oss'",
                "✅ Successfully saved custom OpenAI config for endpoint: https://h",
                "api_get_custom_openai_config called",
                "✅ Found custom OpenAI config: endpoint='https://h', model='gpt-oss'",
            }));
  for (const auto& record : sink.records()) EXPECT_THAT(record.message, Not(HasSubstr("sk-secret")));
}

// --- Speech settings ----------------------------------------------------

TEST_F(SettingsTest, TranscriptConfigDefaultsWithoutARow) {
  auto config = run(api::api_get_transcript_config(state_));
  // Stops the test on an error, because the next step dereferences the result.
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(app_lib::common::dump_compact(api::to_ordered_json(*config)),
            R"({"provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","apiKey":null})");
}

TEST_F(SettingsTest, TranscriptConfigSavesAndReadsBack) {
  EXPECT_EQ(text_of(run(api::api_save_transcript_config(state_, "groq", "whisper-large-v3", "gsk-1", std::nullopt))),
            kTranscriptSaved);
  auto config = run(api::api_get_transcript_config(state_));
  ASSERT_TRUE(config.has_value()) << config.error();
  // This command returns a record and not JSON, so it can be compared member by member through its
  // equality operator.
  EXPECT_EQ(*config, (api::TranscriptConfig{"groq", "whisper-large-v3", "gsk-1"}));
  EXPECT_EQ(text_of(run(api::api_get_transcript_api_key(state_, "groq", std::nullopt))), R"("gsk-1")");

  // A key of blanks is still a key; an empty one stores nothing.
  EXPECT_EQ(text_of(run(api::api_save_transcript_config(state_, "openai", "whisper-1", "  ", std::nullopt))),
            kTranscriptSaved);
  EXPECT_EQ(text_of(run(api::api_save_transcript_config(state_, "groq", "turbo", "", std::nullopt))),
            kTranscriptSaved);
  // The "openai" save put two blanks in openaiApiKey, and the later "groq" save with an empty key
  // changed the model to "turbo" but left "gsk-1" in place. Keys live in one column per provider,
  // so switching providers loses none. In SQL, || gives NULL if any part is NULL, so the match
  // also proves that both keys are set.
  EXPECT_EQ(query_text("SELECT provider || '|' || model || '|' || groqApiKey || '|' || openaiApiKey "
                       "FROM transcript_settings"),
            "groq|turbo|gsk-1|  ");
}

TEST_F(SettingsTest, SpeechKeyOfALocalWhisperWithoutKeyIsEmptyTextAndParakeetsIsNull) {
  exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'localWhisper', 'large-v3')");
  auto whisper = run(api::api_get_transcript_config(state_));
  ASSERT_TRUE(whisper.has_value()) << whisper.error();
  // Compared as an optional holding empty text, because "" and nullopt are different answers here.
  // The row is the same in both halves of the test and only its provider changes, so the provider
  // name alone decides between them.
  EXPECT_EQ(whisper->apiKey, std::optional<std::string>(""));
  exec("UPDATE transcript_settings SET provider = 'parakeet'");
  auto parakeet = run(api::api_get_transcript_config(state_));
  ASSERT_TRUE(parakeet.has_value()) << parakeet.error();
  EXPECT_EQ(parakeet->apiKey, std::nullopt);
}

TEST_F(SettingsTest, UnlistedSpeechProviderIsStoredButItsKeyIsRefused) {
  // "whisper" is saved without complaint because no key is given. The provider name is checked
  // only when a key has to be stored or read.
  EXPECT_EQ(text_of(run(api::api_save_transcript_config(state_, "whisper", "base", std::nullopt, std::nullopt))),
            kTranscriptSaved);
  // The answer is an error, but the provider and model have already been written. A caller must
  // not take an error from this command to mean that nothing changed.
  EXPECT_EQ(text_of(run(api::api_save_transcript_config(state_, "acme", "m1", "key", std::nullopt))),
            invalid_provider("acme"));
  // The first of the two writes stays.
  EXPECT_EQ(query_text("SELECT provider || '|' || model FROM transcript_settings"), "acme|m1");
  // Reading the configuration also looks up the provider's key, so the stored "acme" makes this
  // read fail until another provider is saved.
  EXPECT_EQ(text_of(run(api::api_get_transcript_config(state_))), invalid_provider("acme"));
  EXPECT_EQ(text_of(run(api::api_get_transcript_api_key(state_, "acme", std::nullopt))), invalid_provider("acme"));
  // Until a known provider is saved.
  ASSERT_TRUE(run(api::api_save_transcript_config(state_, "parakeet", "p", std::nullopt, std::nullopt)).has_value());
  EXPECT_TRUE(run(api::api_get_transcript_config(state_)).has_value());
}

TEST_F(SettingsTest, SpeechLogsNeverCarryTheKey) {
  log::CaptureSink sink;
  // The last argument is filled in here, unlike in the tests above; the expected lines show that
  // it is not logged.
  ASSERT_TRUE(run(api::api_save_transcript_config(state_, "deepgram", "nova", "dg-secret", "t")).has_value());
  ASSERT_TRUE(run(api::api_get_transcript_config(state_)).has_value());
  ASSERT_TRUE(run(api::api_get_transcript_api_key(state_, "deepgram", std::nullopt)).has_value());
  EXPECT_EQ(sink.messages(kApiTarget), (std::vector<std::string>{
                                           "api_save_transcript_config called (native) for provider 'deepgram'",
                                           "API key provided, saving for transcript provider...",
                                           "Successfully saved transcript configuration.",
                                           "api_get_transcript_config called (native)",
                                           "Found transcript config: provider=deepgram, model=nova",
                                           "Successfully retrieved transcript config and API key.",
                                           "api_get_transcript_api_key called (native) for provider 'deepgram'",
                                           "Successfully retrieved transcript API key for provider 'deepgram'.",
                                       }));
  for (const auto& record : sink.records()) EXPECT_THAT(record.message, Not(HasSubstr("dg-secret")));
}

}  // namespace
