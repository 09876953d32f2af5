// nearai_list_models through the application's own command table, with the
// catalogue and directory hosts moved to loopback by the harness's test
// configuration.
#include <gtest/gtest.h>

#include <format>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/json.h"
#include "support/harness_client.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

namespace fs = std::filesystem;
using app_lib::test_support::ScriptedServer;
using app_lib::test_support::TestAuthority;

// Runs the harness as a separate process: the test writes its configuration, sends one command
// line, and compares the whole answer with what the two scripted servers imply.
TEST(NearAiListModelsCommand, AnswersWithTheListFromTheConfiguredHosts) {
  fennelstow_test::TempDir dir("cloud-harness");
  TestAuthority authority;
  ScriptedServer catalogue(authority.issue({.ip = {"127.0.0.1"}}));
  ScriptedServer directory(authority.issue({.ip = {"127.0.0.1"}}));
  // The price of 2 at scale 7 is 2 / 10^7 per token, which is 0.2 per million tokens in the
  // answer. The second model has no price and no display name, so its prices come back null and
  // its id stands in for the name.
  catalogue.reply("/v1/model/list", 200,
                  R"({"models":[{"modelId":"z-ai/glm-5.3-flash","inputCostPerToken":{"amount":2,"scale":7},)"
                  R"("metadata":{"attestationSupported":true,"contextLength":200000,"modelDisplayName":"GLM",)"
                  R"("architecture":{"inputModalities":["text"],"outputModalities":["text"]}}},)"
                  R"({"modelId":"acme/other","metadata":{"attestationSupported":true,"contextLength":70000,)"
                  R"("architecture":{"inputModalities":["text"],"outputModalities":["text"]}}}]})",
                  "application/json");
  directory.reply("/endpoints", 200,
                  R"({"endpoints":[{"domain":"tee-9.127.0.0.1","models":["acme/other","z-ai/glm-5.3-flash"]}]})",
                  "application/json");

  const fs::path config = dir / "test-config.json";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the harness is started. Doubled braces are literal braces to std::format.
  std::ofstream(config) << std::format(
      R"({{"nearai_catalogue_host":"127.0.0.1:{}","nearai_directory_host":"127.0.0.1:{}","ca_file":"{}"}})",
      catalogue.port(), directory.port(), authority.write_root(dir / "root.pem").string());

  fennelstow_test::HarnessClient harness(HARNESS_PATH, dir / "app", dir / "stderr.log",
                                         {.args = {"--test-config", config.string()}});
  ASSERT_TRUE(harness.send(1, R"("cmd":"nearai_list_models","args":{})"));
  // The answer is kept aside so that stdin can be closed before the assertion that may leave the
  // test early.
  std::optional<nlohmann::ordered_json> answer;
  if (auto line = harness.answer(1); line.is_answer()) answer = line.json;
  harness.close_stdin();
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ((*answer)["ok"], true) << app_lib::common::dump_compact(*answer);
  // The comparison is on text, so it also fixes the member order and requires absent values to
  // appear as null.
  EXPECT_EQ(app_lib::common::dump_compact((*answer)["result"]),
            R"([{"id":"z-ai/glm-5.3-flash","host":"tee-9.127.0.0.1","displayName":"GLM","description":null,)"
            R"("contextLength":200000,"maxOutputTokens":null,"inputPrice":0.2,"outputPrice":null,)"
            R"("suggestion":{"label":"Recommended","reason":"Handles very long meetings and leaves room for detailed )"
            R"(notes, at a low price."}},)"
            R"({"id":"acme/other","host":"tee-9.127.0.0.1","displayName":"acme/other","description":null,)"
            R"("contextLength":70000,"maxOutputTokens":null,"inputPrice":null,"outputPrice":null,"suggestion":null}])");
  EXPECT_EQ(harness.exit_code(), 0);
}

}  // namespace

namespace {

// The hosts are host names with an optional port; a URL is refused before
// the harness starts.
TEST(NearAiListModelsCommand, TheHarnessRefusesAHostThatIsNotOne) {
  fennelstow_test::TempDir dir("cloud-harness-bad");
  const fs::path config = dir / "test-config.json";
  std::ofstream(config) << R"({"nearai_directory_host":"https://directory.test"})";
  fennelstow_test::HarnessClient harness(HARNESS_PATH, dir / "app", dir / "stderr.log",
                                         {.args = {"--test-config", config.string()}});
  // No command is sent: the bad configuration alone must end the process with code 2.
  EXPECT_EQ(harness.finish_code(), 2);
  const std::string err = harness.log();
  EXPECT_NE(err.find("`nearai_directory_host` must be a host name with an optional port"), std::string::npos) << err;
}

}  // namespace
