// The OpenAI, Anthropic and Groq listings against a loopback provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic/anthropic.h"
#include "catalogue/listing.h"
#include "catalogue/support.h"
#include "common/log_capture.h"
#include "groq/groq.h"
#include "openai/openai.h"
#include "support/scripted_server.h"

namespace app_lib::catalogue {
namespace {

using catalogue_test::loopback_config;
using catalogue_test::ManualClock;
using catalogue_test::run;
using test_support::ScriptedServer;
namespace oa = openai::openai;
namespace an = anthropic::anthropic;
namespace gq = groq::groq;

// Checks the three key-based listings, their built-in lists, their name filters and the hiding of
// keys in logs. A listing call takes a config, a cache owned by the test and an optional key, and
// is driven to its end by run. An answer that can be used is filtered and cached; a failed one
// turns into the built-in list, still as a success, so tests tell the two apart by the ids and by
// the server's request count. Cache age follows the clock in the config, which some tests move by
// hand.
std::vector<std::string> ids(const auto& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Three of the six records pass: gpt-4o, GPT-4O and the dated o3-mini. The embedding, realtime and
// bare o3 records are dropped. The two spellings of gpt-4o both stay, so ids are neither
// lower-cased nor merged.
const std::string kOpenAiList =
    R"({"object":"list","data":[)"
    R"({"id":"gpt-4o","object":"model","owned_by":"system"},)"
    R"({"id":"text-embedding-3-small","object":"model","owned_by":"system"},)"
    R"({"id":"gpt-4o-realtime-preview","object":"model","owned_by":"system"},)"
    R"({"id":"GPT-4O","object":"model","owned_by":"system"},)"
    R"({"id":"o3","object":"model","owned_by":"system"},)"
    R"({"id":"o3-mini-2025-01-31","object":"model","owned_by":"system"}]})";

TEST(OpenAiListingTest, KeepsChatModelsInOrderSendsTheTrimmedKeyAndCaches) {
  ScriptedServer server;
  server.reply("/v1/models", 200, kOpenAiList, "application/json");
  ManualClock clock;
  // The clock is handed over with the config, so the cache can age by minutes without any waiting.
  auto config = loopback_config(server.base(), clock);
  ModelsCache<oa::OpenAIModel> cache;

  auto first = run(oa::get_openai_models(config, cache, std::string("  sk-first \n")));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"gpt-4o", "GPT-4O", "o3-mini-2025-01-31"}));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-first");

  // Not keyed: another key within 300 s is answered from the cache.
  clock.advance(std::chrono::seconds(299));
  auto second = run(oa::get_openai_models(config, cache, std::string("sk-other")));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server.request_count(), 1u);

  // 299 + 1 makes the entry exactly 300 s old, which already counts as expired: an entry answers
  // only while it is younger than that.
  clock.advance(std::chrono::seconds(1));
  (void)run(oa::get_openai_models(config, cache, std::string("sk-other")));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(OpenAiListingTest, NoKeyOrBlankKeyGivesTheFallbackWithoutAnyRequest) {
  ScriptedServer server;
  server.reply("/v1/models", 200, kOpenAiList, "application/json");
  auto config = loopback_config(server.base());
  ModelsCache<oa::OpenAIModel> cache;
  // No key, a key of white space and an empty key are one case. The blank one includes U+3000, the
  // ideographic space, so trimming must know more than ASCII blanks.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>(" \t\u3000 "),
                                         std::optional<std::string>("")}) {
    auto models = run(oa::get_openai_models(config, cache, key));
    ASSERT_TRUE(models);
    EXPECT_EQ(*models, oa::get_fallback_models());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Pins ids, order and letter case, as in gpt-4-0125-Preview. A change to a built-in list has to be
// made here as well.
TEST(ProviderListingTest, FallbackListsAreTheBuiltInOnesInOrder) {
  const std::vector<std::string> openai = {
      "gpt-5", "gpt-5-mini", "gpt-4o", "gpt-4.1", "gpt-4-turbo", "gpt-3.5-turbo", "gpt-4o-2024-11-20",
      "gpt-4o-2024-08-06", "gpt-4o-mini-2024-07-18", "gpt-4.1-2025-04-14", "gpt-4.1-nano-2025-04-14",
      "gpt-4.1-mini-2025-04-14", "o4-mini-2025-04-16", "o3-2025-04-16", "o3-mini-2025-01-31", "o1-2024-12-17",
      "o1-mini-2024-09-12", "gpt-4-turbo-2024-04-09", "gpt-4-0125-Preview", "gpt-4-vision-preview",
      "gpt-4-1106-Preview", "gpt-3.5-turbo-0125", "gpt-3.5-turbo-1106"};
  EXPECT_EQ(ids(oa::get_fallback_models()), openai);
  const std::vector<an::AnthropicModel> anthropic = {
      {"claude-sonnet-4-5-20250929", "Claude 4.5 Sonnet"},
      {"claude-haiku-4-5-20251001", "Claude 4.5 Haiku"},
      {"claude-opus-4-1-20250805", "Claude 4.1 Opus"},
      {"claude-sonnet-4-20250514", "Claude 4 Sonnet"}};
  EXPECT_EQ(an::get_fallback_models(), anthropic);
  ASSERT_EQ(gq::get_fallback_models().size(), 1u);
  // An unknown owner is written as null; the member is not left out.
  EXPECT_EQ(common::dump_compact(gq::to_json(gq::get_fallback_models()[0])),
            R"({"id":"llama-3.3-70b-versatile","owned_by":null})");
  EXPECT_EQ(common::dump_compact(an::to_json(an::get_fallback_models()[0])),
            R"({"id":"claude-sonnet-4-5-20250929","display_name":"Claude 4.5 Sonnet"})");
}

// The two filters are not interchangeable. The OpenAI one turns away bare o1 and o3 and the tts,
// realtime, audio and instruct variants, all of which the Groq one lets through along with
// dall-e-3. Mixed-case names are in the table because letter case must not change the verdict:
// GPT-4O passes both and nomic-EMBED-text passes neither.
TEST(ProviderListingTest, ChatFilters) {
  struct Case {
    const char* id;
    bool openai;
    bool groq;
  };
  const Case cases[] = {
      {"gpt-4o", true, true},
      {"GPT-4O", true, true},
      {"gpt-4o-mini-tts", false, true},
      {"gpt-4o-realtime-preview", false, true},
      {"gpt-4o-audio-preview", false, true},
      {"gpt-3.5-turbo-instruct", false, true},
      {"text-embedding-3-large", false, false},
      {"o3", false, true},
      {"o1", false, true},
      {"o3-mini-2025-01-31", true, true},
      {"chatgpt-4o-latest", true, true},
      {"whisper-large-v3", false, false},
      {"llama-guard-4-12b", false, false},
      {"llama3-groq-70b-tool-use", false, false},
      {"nomic-EMBED-text", false, false},
      {"llama-3.3-70b-versatile", false, true},
      {"dall-e-3", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oa::is_chat_model(c.id), c.openai) << c.id;
    EXPECT_EQ(gq::is_chat_model(c.id), c.groq) << c.id;
  }
}

// Every way a provider's answer can be unusable gives the fallback list and
// leaves an earlier cache entry as it was.
TEST(ProviderListingTest, UnusableAnswersFallBackAndKeepTheCache) {
  struct Case {
    const char* what;
    int status;
    std::string body;
  };
  // The cases fail at different stages: the status, the JSON syntax, the shape of the records, the
  // size limit and the filter. The last kind is well formed: tts-1 is read correctly but filtered
  // out, and an empty result is treated like a failure. A repeated id member spoils the answer;
  // neither value is picked.
  const std::vector<Case> cases = {
      {"401", 401, R"({"error":"bad key"})"},
      {"500", 500, "oops"},
      {"malformed", 200, R"({"data":[{"id":"gpt-4o")"},
      {"not an object", 200, R"([1,2])"},
      {"no data", 200, R"({"models":[]})"},
      {"missing owned_by", 200, R"({"data":[{"id":"gpt-4o","object":"model"}]})"},
      {"repeated member", 200, R"({"data":[{"id":"gpt-4o","id":"gpt-5","object":"model","owned_by":"x"}]})"},
      {"nothing passes", 200, R"({"data":[{"id":"tts-1","object":"model","owned_by":"x"}]})"},
      {"empty data", 200, R"({"data":[]})"},
      {"oversize", 200, R"({"data":[{"id":")" + std::string(4096, 'a') + R"(","object":"m","owned_by":"x"}]})"},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    // A good answer fills the cache first. Its single gpt-4.1 differs from the built-in list, so
    // handing out the old entry later would show.
    server.reply("/v1/models", 200, R"({"data":[{"id":"gpt-4.1","object":"model","owned_by":"x"}]})",
                 "application/json");
    ManualClock clock;
    auto config = loopback_config(server.base(), clock);
    config.max_list_bytes = 1024;
    ModelsCache<oa::OpenAIModel> cache;
    auto filled = run(oa::get_openai_models(config, cache, std::string("sk-1")));
    ASSERT_TRUE(filled);
    ASSERT_EQ(ids(*filled), std::vector<std::string>{"gpt-4.1"});

    server.reply("/v1/models", c.status, c.body, "application/json");
    // Ages the entry to its limit. Without this step the cache would answer and the bad reply
    // would never be requested.
    clock.advance(std::chrono::seconds(300));
    auto models = run(oa::get_openai_models(config, cache, std::string("sk-1")));
    ASSERT_TRUE(models) << c.what;
    EXPECT_EQ(*models, oa::get_fallback_models()) << c.what;
    // The stale entry is not used, and not replaced either: the next call asks again.
    (void)run(oa::get_openai_models(config, cache, std::string("sk-1")));
    // One request filled the cache, one got the bad answer and one came from the repeated call.
    // Had the fallback list been cached, the count would have stopped at 2.
    EXPECT_EQ(server.request_count(), 3u) << c.what;
  }
}

TEST(ProviderListingTest, AStoppedProviderGivesTheFallbackList) {
  ScriptedServer server;
  // Read before the stop, so the address is one that was valid and now refuses connections.
  const std::string base = server.base();
  server.stop();
  auto config = loopback_config(base);
  ModelsCache<gq::GroqModel> cache;
  auto models = run(gq::get_groq_models(config, cache, std::string("gsk-1")));
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, gq::get_fallback_models());
}

TEST(ProviderListingTest, AnthropicAndGroqSendTheirHeadersAndReadTheirRecords) {
  ScriptedServer server;
  // Claude-Y passes the filter in mixed case and has no display name, which is kept as an absent
  // value. The gpt-4o record is dropped although it is complete.
  server.reply("/v1/models", 200,
               R"({"data":[{"id":"claude-x-1","display_name":"X","created_at":"2025-01-01"},)"
               R"({"id":"Claude-Y"},{"id":"gpt-4o","display_name":"no"}],"has_more":false})",
               "application/json");
  // The whisper record has no owned_by, yet the rest of the list is still used: for Groq the
  // member is optional, while the OpenAI listing rejects the whole answer without it.
  server.reply("/openai/v1/models", 200,
               R"({"data":[{"id":"llama-3.3-70b-versatile","object":"model","owned_by":"Meta"},)"
               R"({"id":"whisper-large-v3","object":"model"},{"id":"qwen-qwq-32b","object":"model","owned_by":null}]})",
               "application/json");
  auto config = loopback_config(server.base());
  ModelsCache<an::AnthropicModel> anthropic_cache;
  ModelsCache<gq::GroqModel> groq_cache;

  auto claude = run(an::get_anthropic_models(config, anthropic_cache, std::string(" sk-ant ")));
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, (std::vector<an::AnthropicModel>{{"claude-x-1", "X"}, {"Claude-Y", std::nullopt}}));
  auto groq = run(gq::get_groq_models(config, groq_cache, std::string("gsk")));
  ASSERT_TRUE(groq);
  EXPECT_EQ(*groq, (std::vector<gq::GroqModel>{{"llama-3.3-70b-versatile", "Meta"}, {"qwen-qwq-32b", std::nullopt}}));

  // The calls ran one after the other, so index 0 is the Anthropic request and index 1 the Groq
  // one.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/models");
  // The key is trimmed and sent bare in its own header, without the Bearer prefix the other two
  // providers get.
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[1].path, "/openai/v1/models");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer gsk");
}

// Pieces count as well because a parser's message may quote only part of the key. Here the 12
// characters of sk-proj-SENT and the 8 of NEL-0123 are hidden, while the 4 of sk-p stay, being too
// short to tell from ordinary text. An empty key must leave the text alone, and a key as short as
// abc is still hidden when it appears whole.
TEST(ProviderListingTest, MaskingHidesTheKeyAndAnyLongPieceOfIt) {
  const std::string key = "sk-proj-SENTINEL-0123";
  EXPECT_EQ(masked("header Bearer sk-proj-SENTINEL-0123 refused", key), "header Bearer [hidden] refused");
  EXPECT_EQ(masked("syntax error; last read: '\"sk-proj-SENT'", key), "syntax error; last read: '\"[hidden]'");
  EXPECT_EQ(masked("tail NEL-0123 and sk-p kept", key), "tail [hidden] and sk-p kept");
  EXPECT_EQ(masked("nothing here", ""), "nothing here");
  EXPECT_EQ(masked("abc", "abc"), "[hidden]");
}

// No log record of any listing carries the key, whatever happens to it.
TEST(ProviderListingTest, TheKeyIsNeverLogged) {
  const std::string sentinel = "sk-SENTINEL-7d1f0c9a";
  // Captures from the trace level up, so the most detailed records are searched too.
  common::log::CaptureSink capture(common::log::Level::trace);
  for (int status : {200, 401, 500}) {
    ScriptedServer server;
    // OpenAI and Anthropic share this path but use different headers; the absent one reads as
    // empty text, so joining both echoes whichever key came. The body lacks its closing brace, so
    // with status 200 the parser fails on text that contains the key.
    server.on("/v1/models", [&](const httplib::Request& request, httplib::Response& response) {
      // An answer that echoes the key back, as an error page might.
      response.status = status;
      response.set_content(std::string(R"({"error":")") + request.get_header_value("x-api-key") +
                               request.get_header_value("Authorization") + "\"",
                           "application/json");
    });
    server.reply("/openai/v1/models", status, "{\"data\":[]}", "application/json");
    auto config = loopback_config(server.base());
    ModelsCache<oa::OpenAIModel> oc;
    ModelsCache<an::AnthropicModel> ac;
    ModelsCache<gq::GroqModel> gc;
    (void)run(oa::get_openai_models(config, oc, " " + sentinel + " "));
    (void)run(an::get_anthropic_models(config, ac, sentinel));
    (void)run(gq::get_groq_models(config, gc, sentinel));
    // A key that cannot form a header value.
    (void)run(oa::get_openai_models(config, oc, sentinel + "\r\nX: 1"));
  }
  ScriptedServer stopped;
  auto config = loopback_config(stopped.base());
  stopped.stop();
  // A fresh cache, so the call has to try the stopped server and log the refusal.
  ModelsCache<oa::OpenAIModel> oc;
  (void)run(oa::get_openai_models(config, oc, sentinel));

  std::size_t records = 0;
  for (const auto& record : capture.records()) {
    ++records;
    // Searches for the middle of the key, not the whole of it, so a record that quotes a shortened
    // key fails too.
    EXPECT_EQ(record.message.find("SENTINEL"), std::string::npos) << record.target << ": " << record.message;
  }
  // The loop above would pass with nothing captured; this makes sure that there were records to
  // search.
  EXPECT_GT(records, 10u);
  EXPECT_TRUE(capture.contains(common::log::Level::warn, oa::kTarget, "OpenAI API returned status 401 Unauthorized. Using fallback models."));
  EXPECT_TRUE(capture.contains(common::log::Level::warn, gq::kTarget, "No chat models returned from Groq API. Using fallback."));
}

}  // namespace
}  // namespace app_lib::catalogue
