// A password typed into a server address never reaches the log: the custom
// server's and the local model server's addresses carry a sentinel password,
// are saved, read back and used through the real harness executable, and
// neither its standard error nor its log file holds the sentinel afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <format>
#include <map>
#include <optional>
#include <string>

#include "app/support.h"
#include "common/json.h"
#include "support/child_process.h"
#include "support/harness_client.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kSentinel = "PW-SENTINEL-7731";

// One harness process, its standard error (every log line it writes) in a
// file beside its data folder.
class Session : public fennelstow_test::JsonHarness {
 public:
  explicit Session(const fs::path& dir)
      : JsonHarness(HARNESS_PATH, dir / "data", dir / "stderr.log") {}

  ordered_json call(const std::string& cmd, const ordered_json& args) { return request(cmd, args); }
  int finish() { return finish_code(); }
};

TEST(AddressLogThroughHarness, APasswordInAServerAddressAppearsInNoLogLine) {
  app_test::TempDir dir;
  app_test::seed_notebook(dir.path() / "data", kPassphrase, "");

  app_lib::test_support::ScriptedServer server;
  server.reply("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"Hi"}}]})", "application/json");
  server.reply("/api/tags", 200,
               R"({"models":[{"name":"a:1","model":"a:1","modified_at":"2025-01-01T00:00:00Z","size":2048}]})",
               "application/json");
  server.reply("/api/show", 200, R"({"modelfile":"PARAMETER num_ctx 12288"})", "application/json");
  app_lib::test_support::RefusingPort refusing;
  const auto with_password = [](const std::string& base) {
    return "http://user:" + std::string(kSentinel) + "@" + base.substr(std::string_view("http://").size());
  };
  const std::string custom = with_password(server.base()) + "/v1";
  const std::string ollama = with_password(server.base());
  const std::string stopped = with_password(refusing.base());

  Session h(dir.path());
  ASSERT_EQ(h.call("confidential_unlock_vault", {{"passphrase", kPassphrase}})["ok"], true);

  // Saved, read back and used.
  EXPECT_EQ(h.call("api_save_custom_openai_config", {{"endpoint", custom}, {"model", "m"}})["ok"], true);
  const ordered_json read = h.call("api_get_custom_openai_config", ordered_json::object());
  EXPECT_EQ(read["result"]["endpoint"], custom) << read;
  const ordered_json tested = h.call("api_test_custom_openai_connection", {{"endpoint", custom}, {"model", "m"}});
  EXPECT_EQ(tested["ok"], true) << tested;
  EXPECT_EQ(h.call("api_save_model_config", {{"provider", "builtin-ai"},
                                             {"model", "qwen3.5:2b"},
                                             {"whisperModel", "large-v3"},
                                             {"ollamaEndpoint", ollama}})["ok"],
            true);
  EXPECT_EQ(h.call("api_get_model_config", ordered_json::object())["result"]["ollamaEndpoint"], ollama);

  // The local model server at that address, and one that is not running.
  EXPECT_EQ(h.call("get_ollama_models", {{"endpoint", ollama}})["ok"], true);
  EXPECT_EQ(h.call("get_ollama_model_context", {{"modelName", "a:1"}, {"endpoint", ollama}})["result"], 12288);
  EXPECT_EQ(h.call("get_ollama_model_context", {{"modelName", "b:1"}, {"endpoint", stopped}})["result"], 4000);
  EXPECT_EQ(h.call("pull_ollama_model", {{"modelName", "b:1"}, {"endpoint", stopped}})["ok"], false);
  EXPECT_EQ(h.call("delete_ollama_model", {{"modelName", "b:1"}, {"endpoint", stopped}})["ok"], false);
  EXPECT_EQ(h.finish(), 0);

  // The password did reach the servers (so it was really used) ...
  ASSERT_GE(server.request_count("/v1/chat/completions"), 1u);
  EXPECT_TRUE(server.requests().front().has_header("Authorization"));

  // ... and reached no log line.
  const std::string stderr_log = app_test::read_file(dir.path() / "stderr.log");
  EXPECT_NE(stderr_log.find("Found custom OpenAI config: endpoint='" + server.base() + "'"), std::string::npos)
      << stderr_log;
  EXPECT_NE(stderr_log.find("Failed to fetch context for b:1: Cannot connect to " + refusing.base()),
            std::string::npos)
      << stderr_log;
  EXPECT_EQ(stderr_log.find(kSentinel), std::string::npos) << stderr_log;
}

}  // namespace
