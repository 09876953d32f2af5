// The OpenRouter listing against a loopback server.
#include <gtest/gtest.h>

#include "catalogue/support.h"
#include "openrouter/openrouter.h"
#include "support/scripted_server.h"

namespace app_lib::openrouter::openrouter {
namespace {

using catalogue_test::loopback_config;
using test_support::ScriptedServer;

// Runs the OpenRouter listing against a scripted loopback server and compares what comes back. A
// test scripts the answer for one path, points the config at the server's base address, calls the
// listing directly and reads either the records as compact JSON or the error text. The call takes
// a config and no key, so nothing about an account enters these tests. Unlike the key-based
// provider listings, a failure here reaches the caller as an error.
TEST(OpenRouterListingTest, TurnsEveryModelIntoItsRecord) {
  ScriptedServer server;
  // The limit of the top provider wins over the model's own, so the first record gives 4096 and
  // not 8192. When that limit is null or the provider is absent the model's own 8192 is used, and
  // with neither the result is null. A missing name and a null name both become "Unknown".
  server.reply("/api/v1/models", 200, R"({"data":[
    {"id":"a/no-name","context_length":8192,"top_provider":{"context_length":4096}},
    {"id":"b/named","name":null,"context_length":8192,"top_provider":{"context_length":null}},
    {"id":"c/own","name":"C","context_length":8192},
    {"id":"d/none","name":"D","top_provider":null,"pricing":{"prompt":"0.000001"}},
    {"id":"e/prices","name":"E","pricing":{"prompt":"0","completion":"0.0000025","image":"1"},"extra":[1,2]}
  ]})",
               "application/json");
  auto models = get_openrouter_models(loopback_config(server.base()));
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(common::dump_compact(to_json(*models)),
            R"([{"id":"a/no-name","name":"Unknown","context_length":4096,"prompt_price":null,"completion_price":null},)"
            R"({"id":"b/named","name":"Unknown","context_length":8192,"prompt_price":null,"completion_price":null},)"
            R"({"id":"c/own","name":"C","context_length":8192,"prompt_price":null,"completion_price":null},)"
            R"({"id":"d/none","name":"D","context_length":null,"prompt_price":"0.000001","completion_price":null},)"
            R"({"id":"e/prices","name":"E","context_length":null,"prompt_price":"0","completion_price":"0.0000025"}])");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

TEST(OpenRouterListingTest, FailuresAreErrorTexts) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string prefix;
  };
  // Prices must be text, so 0.1 as a number fails the whole list. The two context cases sit just
  // outside an unsigned 32-bit range: -1 is below it and 4294967296 is one above its largest
  // value.
  const std::vector<Case> cases = {
      {"429", 429, "slow down", "HTTP request failed with status: 429 Too Many Requests"},
      {"401", 401, "{}", "HTTP request failed with status: 401 Unauthorized"},
      {"numeric price", 200, R"({"data":[{"id":"x","pricing":{"prompt":0.1}}]})", "Failed to parse JSON response: "},
      {"negative context", 200, R"({"data":[{"id":"x","context_length":-1}]})", "Failed to parse JSON response: "},
      {"huge context", 200, R"({"data":[{"id":"x","context_length":4294967296}]})", "Failed to parse JSON response: "},
      {"no id", 200, R"({"data":[{"name":"x"}]})", "Failed to parse JSON response: missing field `id`"},
      {"malformed", 200, R"({"data":[)", "Failed to parse JSON response: "},
      {"oversize", 200, R"({"data":[{"id":")" + std::string(2048, 'x') + R"("}]})", "Failed to parse JSON response: "},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.reply("/api/v1/models", c.status, c.body, "application/json");
    auto config = loopback_config(server.base());
    // Lowered so that the 2048-character id goes past it, while the other bodies stay well below.
    // The overrun is reported as a parse failure.
    config.max_list_bytes = 1024;
    auto models = get_openrouter_models(config);
    ASSERT_FALSE(models) << c.what;
    EXPECT_TRUE(models.error().starts_with(c.prefix)) << c.what << ": " << models.error();
  }
  // A list with no models is a success with no records, not an error.
  ScriptedServer server;
  server.reply("/api/v1/models", 200, R"({"data":[]})", "application/json");
  auto empty = get_openrouter_models(loopback_config(server.base()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ScriptedServer stopped;
  // The address is taken while the server still runs; stopping it afterwards leaves a port that
  // refuses.
  auto config = loopback_config(stopped.base());
  stopped.stop();
  auto refused = get_openrouter_models(config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to make HTTP request: ")) << refused.error();
}

}  // namespace
}  // namespace app_lib::openrouter::openrouter
