// The catalogue commands through the harness executable, with its test
// configuration pointing every provider and the local model server at
// loopback and the command-line program at a stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/json.h"
#include "support/harness_client.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

TEST(CatalogueHarnessTest, CommandsAnswerThroughTheApplication) {
  // A string that occurs nowhere else, so that a search of the log can find it.
  const std::string sentinel = "sk-HARNESS-SENTINEL-41";
  test_support::ScriptedServer server;
  // Two models are offered but only gpt-4o is expected back; tts-1 has to be filtered out.
  server.reply("/v1/models", 200,
               R"({"data":[{"id":"gpt-4o","object":"model","owned_by":"o"},{"id":"tts-1","object":"model","owned_by":"o"}]})",
               "application/json");
  server.reply("/api/v1/models", 200, R"({"data":[{"id":"r/1","name":"R","context_length":100}]})", "application/json");
  server.reply("/api/tags", 200,
               R"({"models":[{"name":"a:1","model":"a:1","modified_at":"2025-01-01T00:00:00Z","size":2048}]})",
               "application/json");
  server.reply("/api/show", 200, R"({"modelfile":"PARAMETER num_ctx 12288"})", "application/json");
  // The first chunk ends inside the key "total", so the reader must join chunks up to a newline
  // before parsing. The two lines then give 1/2 = 50 and 2/2 = 100 percent.
  server.chunked("/api/pull", {"{\"completed\":1,\"to", "tal\":2}\n{\"completed\":2,\"total\":2}\n"});
  server.reply("/api/delete", 200, "");

  fennelstow_test::TempDir dir("fennelstow-catalogue-harness");
  fs::create_directories(dir / "bin");
  {
    // The enclosing block closes the stream, so the script is fully written before it is made
    // executable and run.
    std::ofstream script(dir / "bin" / "ollama");
    script << "#!/bin/sh\necho 'NAME ID SIZE MODIFIED'\necho 'cli:1 abc 1 GB 2 days ago'\n";
  }
  fs::permissions(dir / "bin" / "ollama", fs::perms::owner_all);
  // Used as the endpoint of the seventh request, which must then fall back to the command-line
  // program.
  test_support::RefusingPort refusing;
  {
    ordered_json config = {{"openai_api", server.base()},
                           {"openrouter_api", server.base()},
                           {"ollama_server", server.base()},
                           {"ollama_cli_path", (dir / "bin").string()}};
    std::ofstream(dir / "config.json") << config.dump();
  }

  // The key is sent with a space on either side, yet the header check below expects it without
  // them. The last request passes a number where a string is required.
  const std::vector<std::string> requests = {
      R"("cmd":"get_openai_models","args":{"apiKey":" )" + sentinel + R"( "})",
      R"("cmd":"get_openrouter_models","args":{})",
      R"("cmd":"get_ollama_models","args":{})",
      R"("cmd":"get_ollama_model_context","args":{"modelName":"llama3"})",
      R"("cmd":"pull_ollama_model","args":{"modelName":"a:1"})",
      R"("cmd":"delete_ollama_model","args":{"modelName":"a:1","endpoint":null})",
      R"("cmd":"get_ollama_models","args":{"endpoint":")" + refusing.base() + R"("})",
      R"("cmd":"get_groq_models","args":{"apiKey":5})",
  };
  fennelstow_test::HarnessClient harness(HARNESS_PATH, dir / "data", dir / "stderr.log",
                                         {.args = {"--test-config", (dir / "config.json").string()}});
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Each request waits for the one before, so the pull is over before the delete.
    ASSERT_TRUE(harness.send(static_cast<int>(i + 1), requests[i]));
  }
  (void)harness.finish();
  // Indexing a missing id yields an empty string, so an unanswered request fails its comparison
  // below.
  std::map<int, std::string> answers;
  std::vector<std::string> events;
  for (const auto& line : harness.rest()) {
    auto parsed = common::parse_strict(line);
    ASSERT_TRUE(parsed) << line;
    if (parsed->contains("exit")) continue;
    if (parsed->contains("event")) {
      events.push_back(line);
      continue;
    }
    if (!parsed->contains("id") || !(*parsed)["id"].is_number()) {
      // An unexpected line fails the test, but the remaining lines are still read.
      ADD_FAILURE() << line;
      continue;
    }
    const int id = (*parsed)["id"].get<int>();
    parsed->erase("id");
    answers[id] = common::dump_compact(*parsed);
  }

  EXPECT_EQ(answers[1], R"({"ok":true,"result":[{"id":"gpt-4o"}]})");
  EXPECT_EQ(answers[2],
            R"({"ok":true,"result":[{"id":"r/1","name":"R","context_length":100,"prompt_price":null,"completion_price":null}]})");
  EXPECT_EQ(answers[3], R"({"ok":true,"result":[{"name":"a:1","id":"a:1","size":"2.0 KB","modified":"2025-01-01T00:00:00Z"}]})");
  EXPECT_EQ(answers[4], R"({"ok":true,"result":12288})");
  EXPECT_EQ(answers[5], R"({"ok":true,"result":null})");
  EXPECT_EQ(answers[6], R"({"ok":true,"result":null})");
  // The row "cli:1 abc 1 GB 2 days ago" is split so that the size takes two words and the date the
  // rest.
  EXPECT_EQ(answers[7], R"({"ok":true,"result":[{"name":"cli:1","id":"abc","size":"1 GB","modified":"2 days ago"}]})");
  EXPECT_TRUE(answers[8].starts_with(R"({"ok":false,"error":"invalid argument `apiKey` for command `get_groq_models`)"))
      << answers[8];
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"ollama-model-download-progress","payload":{"modelName":"a:1","progress":50}})",
                        R"({"event":"ollama-model-download-progress","payload":{"modelName":"a:1","progress":100}})",
                        R"({"event":"ollama-model-download-complete","payload":{"modelName":"a:1"}})",
                    }));
  // Without this count the loop below could pass by checking no request at all.
  ASSERT_EQ(server.request_count("/v1/models"), 1u);
  for (const auto& request : server.requests()) {
    if (request.path == "/v1/models") {
      EXPECT_EQ(request.header("Authorization"), "Bearer " + sentinel);
    }
  }

  std::ifstream log_in(dir / "stderr.log");
  const std::string log((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Fetched 1 OpenAI models from API"), std::string::npos) << log;
  // Searching for the middle of the key also catches one that was logged only in part.
  EXPECT_EQ(log.find("SENTINEL"), std::string::npos) << log;
}

}  // namespace
}  // namespace app_lib
