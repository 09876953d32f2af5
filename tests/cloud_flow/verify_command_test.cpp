// nearai_verify_model through the application's own command table, with
// the directory and the TEE host moved to loopback by the harness's test
// configuration: the progress events in stage order, each naming the model
// asked for, and the reply that carries the failed stage and its error.
#include <gtest/gtest.h>

#include <format>
#include <fstream>
#include <iterator>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/harness_client.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

namespace fs = std::filesystem;
using app_lib::test_support::ScriptedServer;
using app_lib::test_support::TestAuthority;

struct Answer {
  std::vector<std::string> events;  // payloads of the progress events
  std::string reply;                // the result, compact
};

TEST(NearAiVerifyModelCommand, ReportsEachStageAndAnswersWithTheFailedOne) {
  fennelstow_test::TempDir dir("cloud-verify");
  TestAuthority authority;
  ScriptedServer directory(authority.issue({.ip = {"127.0.0.1"}}));
  ScriptedServer tee(authority.leaf_for("tee-9.127.0.0.1"));
  directory.reply("/endpoints", 200,
                  R"({"endpoints":[{"domain":"tee-9.127.0.0.1","models":["acme/model"]}]})", "application/json");
  // A host serving another model than the one it is listed for.
  tee.reply("/v1/attestation/report", 200,
            R"({"model_name":"acme/other","signing_address":"0x00","signing_algo":"ecdsa","intel_quote":"",)"
            R"("nvidia_payload":"{}","info":{"tcb_info":{"app_compose":"{}","event_log":[]}},)"
            R"("tls_cert_fingerprint":""})",
            "application/json");

  const fs::path config = dir / "test-config.json";
  std::ofstream(config) << std::format(
      R"({{"nearai_catalogue_host":"127.0.0.1:{0}","nearai_directory_host":"127.0.0.1:{0}",)"
      R"("nearai_tee_address":"127.0.0.1:{1}","ca_file":"{2}"}})",
      directory.port(), tee.port(), authority.write_root(dir / "root.pem").string());

  fennelstow_test::HarnessClient harness(HARNESS_PATH, dir / "app", dir / "stderr.log",
                                         {.args = {"--test-config", config.string()}});
  auto ask = [&](int id, std::string model) {
    Answer answer;
    EXPECT_TRUE(harness.send(id, std::format(R"("cmd":"nearai_verify_model","args":{{"model":"{}"}})", model)));
    const auto line = harness.answer(id);
    for (const auto& event : harness.take_events()) {
      if (event["event"] == "nearai-verification-progress") {
        answer.events.push_back(app_lib::common::dump_compact(event["payload"]));
      }
    }
    EXPECT_EQ(line.json["ok"], true) << line.text;
    answer.reply = app_lib::common::dump_compact(line.json["result"]);
    return answer;
  };

  const Answer served = ask(1, "acme/model");
  EXPECT_EQ(served.events, (std::vector<std::string>{R"({"model":"acme/model","stage":"connect"})",
                                                     R"({"model":"acme/model","stage":"model"})"}));
  EXPECT_EQ(served.reply,
            R"({"report":null,"failedStage":"model","error":"tee-9.127.0.0.1 is serving acme/other, not acme/model",)"
            R"("skippedStages":[]})");

  // Ids are compared exactly; the events name the model of their own run.
  const Answer unlisted = ask(2, "ACME/model");
  EXPECT_EQ(unlisted.events, std::vector<std::string>{R"({"model":"ACME/model","stage":"connect"})"});
  EXPECT_EQ(unlisted.reply,
            R"({"report":null,"failedStage":"connect","error":"NEAR AI does not list a TEE host for ACME/model",)"
            R"("skippedStages":[]})");
  harness.close_stdin();
  EXPECT_EQ(harness.exit_code(), 0);
  // Only the one listed model's host was asked, and for its report only.
  EXPECT_EQ(tee.request_count(), 1u);
  EXPECT_EQ(tee.request_count("/v1/attestation/report"), 1u);
}

}  // namespace

namespace {

// The TEE host address and the evidence services are checked like the
// other hosts before the harness starts.
TEST(NearAiVerifyModelCommand, TheHarnessRefusesMalformedPrivateCloudAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"nearai_tee_address":"https://127.0.0.1:443"})",
       "`nearai_tee_address` must be a host name with an optional port"},
      {R"({"intel_pcs_base":"127.0.0.1:443"})", "`intel_pcs_base` must be an http:// or https:// origin"},
      {R"({"nvidia_attestation_base":"nras"})", "`nvidia_attestation_base` must be an http:// or https:// origin"},
      {R"({"compose_file_base":"ftp://x"})", "`compose_file_base` must be an http:// or https:// origin"},
      {R"({"intel_root_file":"relative.pem"})", "`intel_root_file` must be an absolute path"},
  };
  for (const auto& [document, error] : cases) {
    SCOPED_TRACE(document);
    fennelstow_test::TempDir dir("cloud-harness-bad");
    const fs::path config = dir / "test-config.json";
    std::ofstream(config) << document;
    fennelstow_test::HarnessClient harness(HARNESS_PATH, dir / "app", dir / "stderr.log",
                                           {.args = {"--test-config", config.string()}});
    EXPECT_EQ(harness.finish_code(), 2);
    const std::string err = harness.log();
    EXPECT_NE(err.find(error), std::string::npos) << err;
  }
}

}  // namespace
