// A local model's context length: the server's details, the model file, the
// family table, and the cache.
#include <gtest/gtest.h>

#include "catalogue/support.h"
#include "common/log_capture.h"
#include "ollama/metadata.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace app_lib::ollama::metadata {
namespace {

using catalogue_test::loopback_config;
using catalogue_test::ManualClock;
using catalogue_test::run;
using test_support::ScriptedServer;

// Checks how a model's context length is chosen from the server's answer, and what the cache and
// the command make of failures. The sources are tried in order: model_info, num_ctx in the model
// file, a table matched on the family or else the model name, and finally 4000. fetch_model_info
// reports a failure as an error, the cache turns a 404 into metadata derived from the name, and
// the command answers 4000 with a warning. Servers are on loopback, and cache age follows a manual
// clock.
TEST(MetadataTest, ContextLengthFromEachSource) {
  struct Case {
    const char* what;
    std::string name;
    std::string body;
    std::uint64_t context;
  };
  // The values show where each source gives way. A fraction such as 32768.0 or a negative number
  // in model_info is passed over, so 16384 comes from the model file and 555 from the next key. In
  // the model file 0 is taken as it stands, but 4000 counts as not found, so mistral:7b goes on to
  // the table and gets 8192. A number too large to hold, or a lower-case "parameter", is ignored,
  // and "x" matches nothing in the table, which leaves 4000.
  const std::vector<Case> cases = {
      {"model_info by family", "llama3.2:3b",
       R"({"modelfile":"","details":{"family":"llama","parameter_size":"3.2B"},"model_info":{"llama.context_length":8192}})", 8192},
      {"family context_size", "x", R"({"modelfile":"","details":{"family":"f"},"model_info":{"f.context_size":1234}})", 1234},
      {"plain key", "x", R"({"modelfile":"","details":{"family":"f"},"model_info":{"context_length":2222}})", 2222},
      {"fraction passed over", "x",
       R"({"modelfile":"FROM x\nPARAMETER num_ctx 16384\n","model_info":{"context_length":32768.0}})", 16384},
      {"negative passed over", "x",
       R"({"modelfile":"","model_info":{"context_length":-1,"context_size":555}})", 555},
      {"modelfile 0", "x", R"({"modelfile":"PARAMETER\tnum_ctx   0"})", 0},
      {"modelfile 4000 moves on", "mistral:7b", R"({"modelfile":"PARAMETER num_ctx 4000"})", 8192},
      {"modelfile too large", "x", R"({"modelfile":"PARAMETER num_ctx 99999999999999999999999"})", 4000},
      {"modelfile lower case", "x", R"({"modelfile":"parameter num_ctx 9"})", 4000},
      {"codellama", "x", R"({"modelfile":"","details":{"family":"codellama"}})", 16384},
      {"llama3", "x", R"({"modelfile":"","details":{"family":"llama3"}})", 4096},
      {"Qwen2", "x", R"({"modelfile":"","details":{"family":"Qwen2"}})", 8192},
      {"no match", "x", R"({"modelfile":"","details":{"family":"unknownfam"}})", 4000},
      {"empty family uses the name", "Gemma2:9b", R"({"modelfile":"","details":{"family":""}})", 8192},
      {"no details", "deepseek-r1:8b", R"({"modelfile":""})", 16384},
  };
  for (const Case& c : cases) {
    // A new server for each case, so the request count below belongs to this case alone.
    ScriptedServer server;
    server.reply("/api/show", 200, c.body, "application/json");
    auto found = run(fetch_model_info(loopback_config(server.base()), c.name, std::nullopt));
    ASSERT_TRUE(found) << c.what << ": " << found.error();
    EXPECT_EQ(found->context_size, c.context) << c.what;
    // Also guards the index on the next line.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"name":")" + c.name + R"(","verbose":true})");
  }
}

TEST(MetadataTest, LogsWhereTheValueCameFrom) {
  common::log::CaptureSink capture(common::log::Level::debug);
  ScriptedServer server;
  server.reply("/api/show", 200,
               R"({"modelfile":"","details":{"family":"llama","parameter_size":"8B"},"model_info":{"llama.context_length":8192}})",
               "application/json");
  auto found = run(fetch_model_info(loopback_config(server.base()), "llama3:8b", std::nullopt));
  ASSERT_TRUE(found);
  // The fields are the name, the parameter size, the family and the context length.
  EXPECT_EQ(*found, (ModelMetadata{"llama3:8b", "8B", "llama", 8192}));
  // The log names the exact key that matched, here the family "llama" joined to ".context_length".
  EXPECT_TRUE(capture.contains(common::log::Level::info, kTarget,
                               "Found context size in model_info[llama.context_length]: 8192 tokens"));
}

TEST(MetadataTest, UnreadableAnswersAndFailures) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string prefix;
  };
  // The server answers 200 each time; it is the body that cannot be used. A missing or null field
  // is an error here, not a reason to fall back to the table.
  const std::vector<Case> cases = {
      {"no modelfile", 200, R"({"details":{}})", "Failed to parse API response: missing field `modelfile`"},
      {"null family", 200, R"({"modelfile":"","details":{"family":null}})", "Failed to parse API response: "},
      {"not json", 200, "<html>", "Failed to parse API response: "},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.reply("/api/show", c.status, c.body, "application/json");
    auto found = run(fetch_model_info(loopback_config(server.base()), "m", std::nullopt));
    ASSERT_FALSE(found) << c.what;
    EXPECT_TRUE(found.error().starts_with(c.prefix)) << c.what << ": " << found.error();
  }
  test_support::RefusingPort refusing;
  auto refused = run(fetch_model_info(loopback_config(refusing.base()), "m", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot connect to " + refusing.base() + ". Ollama server may not be running.");
  // The address is not checked first: one the client cannot use fails there.
  auto unusable = run(fetch_model_info(loopback_config(refusing.base()), "m", std::string("localhost:11434")));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), "Network error: invalid URL: not an http:// or https:// address");
  // A password in the address is not quoted back.
  auto with_password = refusing.base();
  with_password.insert(std::string_view("http://").size(), "user:PW-7@");
  auto hidden = run(fetch_model_info(loopback_config(refusing.base()), "m", with_password));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "Cannot connect to " + refusing.base() + ". Ollama server may not be running.");
  test_support::SilentServer silent;
  auto config = loopback_config(silent.base());
  // Shortened because this wait runs in real time.
  config.metadata_timeout = std::chrono::milliseconds(200);
  auto slow = run(fetch_model_info(config, "m", std::nullopt));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Request timed out while fetching metadata for m");
}

TEST(MetadataTest, CacheKeysFreshnessAndFallbackMetadata) {
  ScriptedServer server;
  server.reply("/api/show", 404, "not found");
  ManualClock clock;
  // The clock travels with the configuration, so advancing it is what ages the cache entries.
  auto config = loopback_config(server.base(), clock);
  ModelMetadataCache cache(std::chrono::seconds(300));

  auto first = run(cache.get_or_fetch(config, "mistral-small:24b", std::nullopt));
  ASSERT_TRUE(first);
  // After the 404 the metadata is made from the name alone: the family is the part before the
  // colon, the parameter size is "unknown", and the table gives 8192. This result is cached like a
  // fetched one.
  EXPECT_EQ(*first, (ModelMetadata{"mistral-small:24b", "unknown", "mistral-small", 8192}));
  // Cached: within 300 s no request; the default written out is another key.
  clock.advance(std::chrono::seconds(299));
  ASSERT_TRUE(run(cache.get_or_fetch(config, "mistral-small:24b", std::nullopt)));
  EXPECT_EQ(server.request_count(), 1u);
  ASSERT_TRUE(run(cache.get_or_fetch(config, "mistral-small:24b", server.base())));
  EXPECT_EQ(server.request_count(), 2u);
  clock.advance(std::chrono::seconds(1));
  // The entry is now 299 + 1 = 300 s old, and exactly 300 s already counts as stale. Neither the
  // hit at 299 s nor the fetch under the other key renewed it.
  ASSERT_TRUE(run(cache.get_or_fetch(config, "mistral-small:24b", std::nullopt)));
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(MetadataTest, TheCommandAnswers4000WhenTheServerIsDownAndAsksAgain) {
  common::log::CaptureSink capture;
  test_support::RefusingPort refusing;
  auto config = loopback_config(refusing.base());
  ModelMetadataCache cache(std::chrono::seconds(300));
  // The command has no error result for a refused connection: the caller gets the default, and the
  // reason goes to the log.
  EXPECT_EQ(run(ollama::get_ollama_model_context(config, cache, "m", std::nullopt)), 4000u);
  // The doubled full stop is expected: the error text ends with one and the message adds its own.
  EXPECT_TRUE(capture.contains(common::log::Level::warn, ollama::kContextTarget,
                               "Failed to fetch context for m: Cannot connect to " + refusing.base() +
                                   ". Ollama server may not be running.. Returning default 4000"));
  ScriptedServer server;
  server.reply("/api/show", 200, R"({"modelfile":"PARAMETER num_ctx 2048"})", "application/json");
  // A different endpoint from the first call, and so a different cache key as well.
  EXPECT_EQ(run(ollama::get_ollama_model_context(config, cache, "m", server.base())), 2048u);
  // An address without a scheme also ends in the default, and not in the 2048 just fetched for the
  // same model elsewhere.
  EXPECT_EQ(run(ollama::get_ollama_model_context(config, cache, "m", "no-scheme")), 4000u);
}

}  // namespace
}  // namespace app_lib::ollama::metadata
