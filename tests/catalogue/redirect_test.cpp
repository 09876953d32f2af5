// Redirects in the catalogue requests: followed, at most ten in a row, from
// http to http or https (a local server may move), never from https to
// http, and an API key never reaches another origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic/anthropic.h"
#include "catalogue/support.h"
#include "common/log_capture.h"
#include "groq/groq.h"
#include "ollama/metadata.h"
#include "ollama/ollama.h"
#include "openai/openai.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::catalogue {
namespace {

using catalogue_test::loopback_config;
using catalogue_test::run;
using test_support::ScriptedServer;
namespace oa = openai::openai;
namespace an = anthropic::anthropic;
namespace gq = groq::groq;

const std::string kOpenAiList = R"({"data":[{"id":"gpt-moved","object":"model","owned_by":"o"}]})";
const std::string kAnthropicList = R"({"data":[{"id":"claude-moved","display_name":"Moved"}]})";
const std::string kGroqList = R"({"data":[{"id":"llama-moved","object":"model","owned_by":"m"}]})";

// The key header reaches the provider's own origin and not the one it
// redirects to, which still answers the listing.
TEST(CatalogueRedirectTest, AnApiKeyNeverFollowsARedirectToAnotherOrigin) {
  ScriptedServer provider;
  ScriptedServer elsewhere;
  for (const char* path : {"/v1/models", "/openai/v1/models"}) {
    provider.redirect(path, 302, elsewhere.url(std::string("/moved") + path));
  }
  elsewhere.reply("/moved/v1/models", 200, kOpenAiList, "application/json");
  auto config = loopback_config(provider.base());
  common::log::CaptureSink sink(common::log::Level::info);

  ModelsCache<oa::OpenAIModel> openai_cache;
  auto openai = run(oa::get_openai_models(config, openai_cache, std::string("sk-openai-secret")));
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->front().id, "gpt-moved");

  elsewhere.reply("/moved/v1/models", 200, kAnthropicList, "application/json");
  ModelsCache<an::AnthropicModel> anthropic_cache;
  auto claude = run(an::get_anthropic_models(config, anthropic_cache, std::string("sk-ant-secret")));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->front().id, "claude-moved");

  elsewhere.reply("/moved/openai/v1/models", 200, kGroqList, "application/json");
  ModelsCache<gq::GroqModel> groq_cache;
  auto groq = run(gq::get_groq_models(config, groq_cache, std::string("gsk-secret")));
  ASSERT_TRUE(groq);
  EXPECT_EQ(groq->front().id, "llama-moved");

  ASSERT_EQ(provider.request_count(), 3u);
  EXPECT_EQ(provider.requests()[0].header("Authorization"), "Bearer sk-openai-secret");
  EXPECT_EQ(provider.requests()[1].header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(provider.requests()[2].header("Authorization"), "Bearer gsk-secret");
  const auto moved = elsewhere.requests();
  ASSERT_EQ(moved.size(), 3u);
  for (const auto& request : moved) {
    EXPECT_FALSE(request.has_header("Authorization")) << request.path;
    EXPECT_FALSE(request.has_header("x-api-key")) << request.path;
  }
  EXPECT_EQ(moved[1].header("anthropic-version"), "2023-06-01");
}

TEST(CatalogueRedirectTest, AProviderOnHttpsIsNeverFollowedToHttp) {
  test_support::TestAuthority ca;
  fennelstow_test::TempDir dir;
  ScriptedServer secure(ca.issue({.ip = {"127.0.0.1"}}));
  ScriptedServer plain;
  plain.reply("/v1/models", 200, kOpenAiList, "application/json");
  secure.redirect("/v1/models", 301, plain.url("/v1/models"));
  auto config = loopback_config(secure.base());
  config.ca_file = ca.write_root(dir / "root.pem").string();
  common::log::CaptureSink sink(common::log::Level::warn);

  ModelsCache<oa::OpenAIModel> cache;
  auto models = run(oa::get_openai_models(config, cache, std::string("sk-1")));
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, oa::get_fallback_models());
  EXPECT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_TRUE(sink.contains(
      common::log::Level::warn, oa::kTarget,
      "Failed to fetch OpenAI models: refused a redirect to " + plain.url("/v1/models") +
          ": only https may follow. Using fallback."));
}

// The local model server's requests follow a move between plain http
// origins; a POST moved with 307 stays a POST with its body; ten redirects
// in a row are followed and an eleventh is not.
TEST(CatalogueRedirectTest, TheLocalServerRequestsFollowRedirectsUpToTen) {
  ScriptedServer old_place;
  ScriptedServer new_place;
  const char kTags[] =
      R"({"models":[{"name":"a:1","model":"a:1","modified_at":"2025-01-01T00:00:00Z","size":1024}]})";
  old_place.redirect("/api/tags", 301, new_place.url("/api/tags"));
  new_place.reply("/api/tags", 200, kTags, "application/json");
  old_place.redirect("/api/show", 307, new_place.url("/api/show"));
  new_place.reply("/api/show", 200, R"({"modelfile":"PARAMETER num_ctx 9000"})", "application/json");
  auto config = loopback_config(old_place.base());

  auto listed = run(ollama::ollama::get_ollama_models(config, std::nullopt));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->front().name, "a:1");
  auto shown = run(ollama::metadata::fetch_model_info(config, "a:1", std::nullopt));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(shown->context_size, 9000u);
  const auto show = new_place.requests().back();
  EXPECT_EQ(show.method, "POST");
  EXPECT_EQ(show.body, R"({"name":"a:1","verbose":true})");

  // A chain of `n` redirects from /api/tags to the list.
  const auto chain = [&kTags](ScriptedServer& server, int n) {
    std::string from = "/api/tags";
    for (int i = 1; i <= n; ++i) {
      const std::string to = "/hop" + std::to_string(i);
      server.redirect(from, 302, server.url(to));
      from = to;
    }
    server.reply(from, 200, kTags, "application/json");
  };
  ScriptedServer ten_hops;
  chain(ten_hops, 10);
  auto ten = run(ollama::ollama::get_models_via_http_async(config, ten_hops.base()));
  ASSERT_TRUE(ten) << ten.error();
  ScriptedServer eleven_hops;
  chain(eleven_hops, 11);
  auto eleven = run(ollama::ollama::get_models_via_http_async(config, eleven_hops.base()));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().starts_with("Network error: ")) << eleven.error();
  EXPECT_EQ(eleven_hops.request_count("/hop11"), 0u);
}

}  // namespace
}  // namespace app_lib::catalogue
