// The harness's update settings (--test-config "update_endpoint",
// "update_public_key", "ca_file"): the application's own defaults otherwise,
// checking a loopback manifest and refusing to replace a copy that does not
// run from an install folder.
#include <gtest/gtest.h>

#include "common/json.h"
#include "harness/test_config.h"
#include "desktop_updates/signing.h"
#include "support/harness_client.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

using namespace updates_test;
using nlohmann::ordered_json;

TEST(UpdateHarnessTest, TheHarnessChecksAndRefusesToReplaceItself) {
  app_lib::test_support::TestAuthority ca;
  // The requests go to the address itself and not to a host name, so the certificate has to name
  // 127.0.0.1.
  app_lib::test_support::ScriptedServer server(ca.issue({.ip = {"127.0.0.1"}}));
  fennelstow_test::TempDir dir("update-harness");
  // The harness is a process of its own and learns of the test's root certificate through this
  // file, named as "ca_file" below.
  write_file(dir / "root.pem", ca.root_pem());
  const TestKey key;
  // Signed with the test's key, so the package gets through verification and the refusal has to
  // come from the install folder.
  const std::string package = tar({{"fennelstow", '0', "x", 0755}});
  server.reply("/update.tar", 200, package, "application/x-tar");
  // Spelled out here because the address is the server's own and not the host name the fixture
  // uses.
  ordered_json manifest = {{"version", "9.9.9"},
                           {"notes", "Better"},
                           {"platforms",
                            {{"linux-x86_64",
                              {{"url", server.url("/update.tar")}, {"signature", key.sign_base64(package)}}}}}};
  server.reply("/latest.json", 200, manifest.dump(), "application/json");
  ordered_json config = {{"update_endpoint", server.url("/latest.json")},
                         {"update_public_key", key.public_key_base64()},
                         {"ca_file", (dir / "root.pem").string()}};
  write_file(dir / "test-config.json", config.dump());

  // Starts the process, which is given the configuration by path, so the files above must be
  // complete by now.
  fennelstow_test::HarnessClient harness(HARNESS_PATH, dir / "data", dir / "stderr.log",
                                         {.args = {"--test-config", (dir / "test-config.json").string()}});
  // The order matters twice: the install needs the release found by the check, and the answers are
  // looked up below by ids 1, 2 and 3.
  const std::vector<std::string> requests = {
      R"("cmd":"updates_check","args":{})",
      R"("cmd":"updates_status","args":{})",
      R"("cmd":"updates_install","args":{})",
  };
  std::map<int, ordered_json> answers;
  for (const auto& request : requests) {
    const auto answer = harness.request(request);
    ASSERT_TRUE(answer.is_answer());
    answers[answer.id()] = answer.json;
  }
  // Ends the process before the answers are judged; a refused install must still leave a normal
  // exit.
  EXPECT_EQ(harness.finish(), 0);

  EXPECT_EQ(answers[1]["result"]["version"], "9.9.9") << answers[1];
  EXPECT_EQ(answers[2]["result"]["available"]["version"], "9.9.9") << answers[2];
  EXPECT_EQ(answers[2]["result"]["currentVersion"], "0.1.2");
  EXPECT_EQ(answers[3]["ok"], false) << answers[3];
  EXPECT_EQ(answers[3]["error"], "this copy of Fennelstow does not run from an install folder that updates can replace");
  // The package was fetched once, so the refusal over the folder comes after the download.
  EXPECT_EQ(server.request_count("/update.tar"), 1u);
}

// An accepted row needs just to parse, while a refused one must give the exact message, which
// quotes the setting and, for an address, the value.
TEST(UpdateHarnessTest, TheUpdateSettingsOfATestConfigurationAreChecked) {
  const TestKey key;
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The two refused addresses differ from the accepted one in a single point each: http for https,
  // and no path after the port.
  const std::vector<Case> cases = {
      {R"({"update_endpoint":"https://127.0.0.1:8443/latest.json"})", ""},
      {R"({"update_endpoint":"http://127.0.0.1:8443/latest.json"})",
       "`update_endpoint` must be an https:// address with a path, not \"http://127.0.0.1:8443/latest.json\""},
      {R"({"update_endpoint":"https://127.0.0.1:8443"})",
       "`update_endpoint` must be an https:// address with a path, not \"https://127.0.0.1:8443\""},
      {R"({"update_public_key":")" + key.public_key_base64() + R"("})", ""},
      {R"({"update_public_key":"RWQ="})", "`update_public_key` is not a minisign public key: not a minisign public key file"},
  };
  for (const auto& c : cases) {
    auto parsed = app_lib::harness::parse_test_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Both settings together this time, to follow them through into the services.
  auto parsed = app_lib::harness::parse_test_config(R"({"update_public_key":")" + key.public_key_base64() +
                                                    R"(","update_endpoint":"https://u.test/latest.json"})");
  ASSERT_TRUE(parsed);
  // Applied over the application's defaults, which bring their own endpoint and key, so the values
  // below must have replaced them.
  const auto services = app_lib::harness::apply_test_config(*parsed, app_lib::default_services());
  EXPECT_EQ(services.updater.endpoint, "https://u.test/latest.json");
  EXPECT_EQ(services.updater.pubkey, key.public_key_base64());
  // Setting the key has to clear this flag too, or the updater would still report that it is not
  // configured.
  EXPECT_FALSE(services.updater.pubkey_is_placeholder);
}

}  // namespace
