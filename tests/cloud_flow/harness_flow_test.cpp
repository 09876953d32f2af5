// The private cloud through the harness executable with nothing injected but
// addresses and trust anchors: the fake TEE host, an Intel PKI dated around
// the real clock, and a loopback PCS over TLS serving its collateral (the
// root CRL from the distribution point inside the pinned root). The whole
// verification runs in the harness process.
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <fstream>
#include <string>
#include <vector>

#include "cloud_quote/intel_kit.h"
#include "common/codecs.h"
#include "common/json.h"
#include "support/child_process.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "tee_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::summary::nearai::tee_kit;
using app_lib::test_support::IntelKit;
using app_lib::test_support::ScriptedServer;
using nlohmann::ordered_json;

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char digits[] = "0123456789ABCDEF";
      out += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string pem_of(const std::vector<std::uint8_t>& der) {
  const std::string b64 = app_lib::common::base64_encode(as_text(der));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The fake host, the kit on today's date and the PCS answering for it, and
// the harness started on their test configuration.
class HarnessFlow : public ::testing::Test {
 protected:
  HarnessFlow()
      : pcs_(host_.authority_.issue({.ip = {"127.0.0.1"}})),
        intel_(std::format("https://127.0.0.1:{}/IntelSGXRootCA.der", pcs_.port()), wall_seconds()) {
    host_.use_intel(intel_);
    serve_pcs();
    const fs::path root = dir_ / "intel-root.pem";
    std::ofstream(root) << pem_of(intel_.root_der());
    std::ofstream(dir_ / "test-config.json")
        << host_.harness_config(std::format("https://127.0.0.1:{}", pcs_.port()), root);
  }

  void serve_pcs() {
    const auto c = intel_.collateral({});
    const auto hex = [](const std::vector<std::uint8_t>& b) { return app_lib::test_support::to_upper_hex(b); };
    const std::string tcb = "{\"tcbInfo\":" + c.tcb_info + ",\"signature\":\"" + hex(c.tcb_info_signature) + "\"}";
    const std::string qe =
        "{\"enclaveIdentity\":" + c.qe_identity + ",\"signature\":\"" + hex(c.qe_identity_signature) + "\"}";
    pcs_.on("/sgx/certification/v4/pckcrl", [c](const httplib::Request&, httplib::Response& res) {
      res.set_header("SGX-PCK-CRL-Issuer-Chain", percent_encode(c.pck_crl_issuer_chain));
      res.set_content(as_text(c.pck_crl), "application/pkix-crl");
    });
    pcs_.on("/tdx/certification/v4/tcb", [c, tcb](const httplib::Request&, httplib::Response& res) {
      res.set_header("TCB-Info-Issuer-Chain", percent_encode(c.tcb_info_issuer_chain));
      res.set_content(tcb, "application/json");
    });
    pcs_.on("/tdx/certification/v4/qe/identity", [c, qe](const httplib::Request&, httplib::Response& res) {
      res.set_header("SGX-Enclave-Identity-Issuer-Chain", percent_encode(c.qe_identity_issuer_chain));
      res.set_content(qe, "application/json");
    });
    pcs_.on("/IntelSGXRootCA.der", [c](const httplib::Request&, httplib::Response& res) {
      res.set_content(as_text(c.root_ca_crl), "application/pkix-crl");
    });
  }

  fennelstow_test::ChildProcess start_harness() {
    return fennelstow_test::ChildProcess(
        {HARNESS_PATH, "--data-dir", (dir_ / "app").string(), "--test-config", (dir_ / "test-config.json").string()},
        {.stderr_to = fennelstow_test::Stderr::to_file(dir_ / "stderr.log")});
  }

  // Sends one command; the events seen before its answer, and the answer.
  std::pair<std::vector<ordered_json>, ordered_json> call(fennelstow_test::ChildProcess& harness, int id,
                                                           const std::string& cmd, const ordered_json& args) {
    std::vector<ordered_json> events;
    EXPECT_TRUE(harness.write(app_lib::common::dump_compact(ordered_json{{"id", id}, {"cmd", cmd}, {"args", args}}) +
                              "\n"));
    while (auto line = harness.read_line()) {
      auto parsed = app_lib::common::parse_strict(*line);
      EXPECT_TRUE(parsed) << *line;
      if (!parsed || !parsed->is_object()) continue;
      if (parsed->contains("event")) {
        events.push_back(*parsed);
      } else if (parsed->contains("id") && (*parsed)["id"] == id) {
        return {events, *parsed};
      }
    }
    ADD_FAILURE() << "no answer to " << cmd;
    return {events, ordered_json()};
  }

  fennelstow_test::TempDir dir_{"cloud-harness-flow"};
  TeeHost host_;
  ScriptedServer pcs_;
  IntelKit intel_;
};

TEST_F(HarnessFlow, TheVerificationCommandPassesEveryStageAndAnswersWithTheReport) {
  host_.tamper({.deployed_files = 1});
  auto harness = start_harness();
  const auto [events, answer] = call(harness, 1, "nearai_verify_model", {{"model", "acme/short"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();

  std::vector<std::string> stages;
  for (const auto& event : events) {
    if (event["event"] == "nearai-verification-progress") stages.push_back(app_lib::common::dump_compact(event["payload"]));
  }
  std::vector<std::string> expected;
  for (const char* stage : {"connect", "model", "hardware", "binding", "software", "deploy", "weights", "gpu"}) {
    expected.push_back(std::format(R"({{"model":"acme/short","stage":"{}"}})", stage));
  }
  EXPECT_EQ(stages, expected);
  const ordered_json& result = answer["result"];
  EXPECT_EQ(result["failedStage"], nullptr) << result.dump();
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["skippedStages"], ordered_json::array());
  const ordered_json& report = result["report"];
  EXPECT_EQ(report["host"], kLoopbackShortHost);
  EXPECT_EQ(report["model"], "acme/short");
  EXPECT_EQ(report["tcbStatus"], "UpToDate");
  EXPECT_EQ(report["gpuCount"], 1);
  EXPECT_EQ(report["deployActions"], 2);
  EXPECT_EQ(report["tlsKeySha256"], host_.fingerprint_);
  EXPECT_EQ(report["modelSource"]["composeFile"], "a.yaml");

  // The collateral came from the PCS, the root CRL from the root's own
  // distribution point; the host saw reports only.
  EXPECT_EQ(pcs_.request_count("/sgx/certification/v4/pckcrl"), 1u);
  EXPECT_EQ(pcs_.request_count("/tdx/certification/v4/tcb"), 1u);
  EXPECT_EQ(pcs_.request_count("/tdx/certification/v4/qe/identity"), 1u);
  EXPECT_EQ(pcs_.request_count("/IntelSGXRootCA.der"), 1u);
  EXPECT_EQ(host_.tee_.request_count(), host_.tee_.request_count("/v1/attestation/report"));
  harness.close_stdin();
  EXPECT_EQ(harness.exit_code(), 0);
}

}  // namespace
