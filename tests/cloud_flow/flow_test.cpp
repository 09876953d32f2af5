// The attestation flow and the attested chat completion against a loopback
// endpoint directory and a loopback TEE host whose reports carry quotes made
// by the test "Intel" kit (its collateral sits in the verifier's cache, so
// no certification service is needed). Every refused attestation must leave
// the host without a chat request and without an Authorization header.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <format>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_channel/run_async.h"
#include "cloud_quote/intel_kit.h"
#include "runtime/cancellation.h"
#include "summary/nearai/attest.h"
#include "summary/nearai/chat.h"
#include "summary/nearai/evidence/hex.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::summary::nearai {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::IntelKit;
using test_support::ScriptedServer;
using test_support::TestAuthority;

constexpr std::string_view kDirectory = "completions.test";
constexpr std::string_view kTeeHost = "tee-1.completions.test";
constexpr std::string_view kModel = "acme/model";
constexpr std::string_view kAddress = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
constexpr std::string_view kApiKey = "zqx-secret-key";

IntelKit& intel() {
  static IntelKit kit;
  return kit;
}

const test_support::Pck& pck() {
  static const test_support::Pck issued = intel().issue_pck({});
  return issued;
}

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

evidence::Bytes unhex(std::string_view text) {
  auto bytes = evidence::decode_hex("test", text);
  return bytes ? *bytes : evidence::Bytes{};
}

// How the fake host's next reports differ from honest ones.
struct Tamper {
  std::string model_name{kModel};
  std::string signing_algo = "ecdsa";
  int status = 200;
  std::optional<std::string> body{};
  std::optional<std::string> quote_hex{};
  std::optional<std::string> fingerprint{};        // the reported TLS key hash
  std::optional<std::string> bound_fingerprint{};  // the one REPORTDATA binds
  bool stale_nonce = false;
  bool flip_quote_byte = false;
  bool debug_td = false;
};

struct Outcome {
  std::expected<TeeReport, std::string> result;
  Stage stage = Stage::Connect;
  std::vector<Stage> seen{};
};

class Flow : public ::testing::Test {
 protected:
  Flow()
      : directory_(authority_.leaf_for(std::string(kDirectory))),
        leaf_(authority_.leaf_for(std::string(kTeeHost))),
        tee_(leaf_),
        fingerprint_(test_support::spki_sha256_hex(leaf_.cert_pem)),
        other_fingerprint_(test_support::spki_sha256_hex(authority_.leaf_for(std::string(kTeeHost)).cert_pem)) {
    const std::string directory = std::format("{}:{}", kDirectory, directory_.port());
    config_.model_list.directory_host = directory;
    config_.model_list.catalogue_host = directory;
    config_.model_list.client.resolve = {{std::string(kDirectory), directory_.port(), "127.0.0.1"}};
    config_.model_list.client.ca_file = authority_.write_root(dir_ / "root.pem").string();
    config_.model_list.direct = true;
    config_.channel.trust_anchors = {der_of(authority_.root_pem())};
    config_.channel.connector = [port = tee_.port()](std::string_view) {
      return channel::Dial{"127.0.0.1", std::to_string(port)};
    };
    config_.intel.root_der = intel().root_der();
    config_.intel.wall_clock = [] { return intel().now(); };
    // Nothing listens here: the collateral below is the only one there is.
    config_.intel.pcs_base = "https://127.0.0.1:1";
    config_.intel.cache = &collateral_;
    collateral_.store("00906ED50000/platform", std::chrono::steady_clock::now(), intel().collateral({}));

    directory_.reply("/endpoints", 200,
                     R"({"endpoints":[{"domain":"tee-1.completions.test","models":["acme/model"]},)"
                     R"({"domain":"tee-2.completions.test","models":["acme/model"]}]})",
                     "application/json");
    tee_.on("/v1/attestation/report",
            [this](const httplib::Request& request, httplib::Response& response) { serve_report(request, response); });
    tee_.reply("/v1/chat/completions", 200, R"({"id":"chat-1","choices":[]})", "application/json");
  }

  void tamper(Tamper t) {
    std::lock_guard lock(mutex_);
    tamper_ = std::move(t);
  }

  std::vector<std::string> nonces() const {
    std::lock_guard lock(mutex_);
    return nonces_;
  }

  void serve_report(const httplib::Request& request, httplib::Response& response) {
    Tamper t;
    std::string nonce = request.get_param_value("nonce");
    {
      std::lock_guard lock(mutex_);
      t = tamper_;
      nonces_.push_back(nonce);
    }
    if (t.status != 200) {
      response.status = t.status;
      response.set_content("unavailable", "text/plain");
      return;
    }
    if (t.body) {
      response.set_content(*t.body, "application/json");
      return;
    }
    evidence::Bytes bound = unhex(kAddress);
    const evidence::Bytes key = unhex(t.bound_fingerprint.value_or(fingerprint_));
    bound.insert(bound.end(), key.begin(), key.end());
    test_support::QuoteSpec spec;
    SHA256(bound.data(), bound.size(), spec.report_data.data());
    const evidence::Bytes nonce_bytes = unhex(t.stale_nonce ? std::string(64, '7') : nonce);
    for (std::size_t i = 0; i < 32 && i < nonce_bytes.size(); ++i) spec.report_data[32 + i] = nonce_bytes[i];
    if (t.debug_td) spec.td_attributes[0] = 0x01;
    evidence::Bytes quote = intel().quote(spec, pck());
    if (t.flip_quote_byte) quote[200] ^= 0x01;
    ordered_json report = {
        {"model_name", t.model_name},
        {"signing_address", kAddress},
        {"signing_algo", t.signing_algo},
        {"intel_quote", t.quote_hex.value_or(evidence::to_hex(quote.data(), quote.size()))},
        {"nvidia_payload", "{}"},
        {"info", {{"tcb_info", {{"app_compose", "{}"}, {"event_log", ordered_json::array()}}}}},
        {"tls_cert_fingerprint", t.fingerprint.value_or(fingerprint_)},
    };
    response.set_content(report.dump(), "application/json");
  }

  Outcome attempt(std::string model) {
    Outcome out{std::unexpected(std::string("not run"))};
    StageProgress progress;
    progress.callback = [&out](Stage stage) { out.seen.push_back(stage); };
    auto attested = cloud_test::run_async(io_, open_and_attest(std::move(model), progress, config_));
    out.stage = progress.stage;
    if (attested) {
      out.result = attested->report;
    } else {
      out.result = std::unexpected(attested.error());
    }
    return out;
  }

  std::expected<std::string, std::string> chat(std::optional<runtime::CancellationToken> token = std::nullopt) {
    return cloud_test::run_async(io_, chat_completion(R"({"model":"acme/model","messages":[]})", std::string(kModel),
                                                      std::string(kApiKey), std::move(token), config_));
  }

  void expect_nothing_sent() const {
    EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 0u);
    for (const auto& request : tee_.requests()) {
      EXPECT_FALSE(request.has_header("Authorization")) << request.path;
      EXPECT_EQ(request.body.find("messages"), std::string::npos) << request.path;
    }
  }

  boost::asio::io_context io_;
  fennelstow_test::TempDir dir_{"cloud-flow"};
  TestAuthority authority_;
  ScriptedServer directory_;
  test_support::Leaf leaf_;
  ScriptedServer tee_;
  std::string fingerprint_;
  std::string other_fingerprint_;
  remote::CollateralCache collateral_;
  NearAiConfig config_;
  mutable std::mutex mutex_;
  Tamper tamper_;
  std::vector<std::string> nonces_;
};

std::vector<Stage> stages_up_to(Stage last) {
  std::vector<Stage> out;
  for (int s = 0; s <= static_cast<int>(last); ++s) out.push_back(static_cast<Stage>(s));
  return out;
}

TEST_F(Flow, AModelTheDirectoryDoesNotListFailsBeforeAnyConnection) {
  // Ids are compared exactly: a difference in letter case finds no host.
  for (const std::string model : {"acme/unknown", "ACME/model", "acme/model "}) {
    const Outcome out = attempt(model);
    ASSERT_FALSE(out.result) << model;
    EXPECT_EQ(out.result.error(), std::format("NEAR AI does not list a TEE host for {}", model));
    EXPECT_EQ(out.stage, Stage::Connect);
    EXPECT_EQ(out.seen, std::vector<Stage>{Stage::Connect});
  }
  EXPECT_EQ(tee_.request_count(), 0u);
}

TEST_F(Flow, TheReportIsAskedForWithAFreshNonceAndNoKey) {
  (void)attempt(std::string(kModel));
  (void)attempt(std::string(kModel));
  const auto requests = tee_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto seen = nonces();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& nonce : seen) {
    EXPECT_EQ(nonce.size(), 64u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  }
  EXPECT_NE(seen[0], seen[1]);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/attestation/report");
    EXPECT_FALSE(request.has_header("Authorization"));
    // The first host the directory lists for the model.
    EXPECT_EQ(request.header("Host").rfind(std::string(kTeeHost), 0), 0u) << request.header("Host");
  }
}

struct Case {
  std::string name;
  Tamper tamper;
  Stage stage;
  std::string error;  // exact, or a prefix when `prefix`
  bool prefix = false;
};

TEST_F(Flow, EachRefusedReportEndsAtItsStageAndNothingIsSent) {
  Tamper swapped;
  swapped.fingerprint = other_fingerprint_;
  swapped.bound_fingerprint = other_fingerprint_;
  Tamper rebound;
  rebound.bound_fingerprint = other_fingerprint_;
  Tamper upper_fingerprint;
  for (char& c : *(upper_fingerprint.fingerprint = fingerprint_)) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"model name case", {.model_name = "acme/MODEL"}, Stage::Model,
       "tee-1.completions.test is serving acme/MODEL, not acme/model"},
      {"signing algorithm case", {.signing_algo = "ECDSA"}, Stage::Model, "Unexpected response signing algorithm"},
      {"not 200", {.status = 503}, Stage::Model, "tee-1.completions.test returned HTTP 503 for its attestation"},
      {"invalid report", {.body = "{}"}, Stage::Model,
       "tee-1.completions.test returned an unexpected attestation: missing field", true},
      {"quote not hex", {.quote_hex = "04zz"}, Stage::Hardware, "The TDX quote is not valid hex"},
      {"flipped quote byte", {.flip_quote_byte = true}, Stage::Hardware, "Intel TDX quote did not verify: ", true},
      {"debug TD", {.debug_td = true}, Stage::Hardware, "Intel TDX quote is from a debug TD"},
      {"key swap", swapped, Stage::Binding, "This connection's TLS key is not the attested one"},
      {"report data bound to another key", rebound, Stage::Binding,
       "The quote does not bind this TLS key and signing key"},
      {"replayed nonce", {.stale_nonce = true}, Stage::Binding, "The quote was not produced for this request"},
      // Past the binding, an upper-case fingerprint included: the boot
      // events are the first thing this evidence lacks.
      {"honest up to the software", upper_fingerprint, Stage::Software, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamper(c.tamper);
    const Outcome out = attempt(std::string(kModel));
    ASSERT_FALSE(out.result);
    if (c.prefix) {
      EXPECT_TRUE(out.result.error().starts_with(c.error)) << out.result.error();
    } else {
      EXPECT_EQ(out.result.error(), c.error);
    }
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_EQ(out.seen, stages_up_to(c.stage));

    const auto answer = chat();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(kNothingSent) + out.result.error());
    expect_nothing_sent();
  }
}

TEST_F(Flow, TheCompletionsDomainIsTheDirectoryHostWithoutItsPort) {
  EXPECT_EQ(completions_domain(config_), "completions.test");
}

TEST_F(Flow, CancellingDuringTheAttestationEndsAtOnceAndLeavesNoRequestOpen) {
  tee_.stall("/v1/attestation/report");
  runtime::CancellationToken token;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    if (tee_.wait_for_requests(1)) {
      cancelled_at = std::chrono::steady_clock::now();
      token.cancel();
    }
  });
  const auto answer = chat(token);
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Summary generation was cancelled");
  EXPECT_LT(ended_at - cancelled_at, 1s);
  // The held report request saw its connection go.
  EXPECT_TRUE(tee_.wait_for_closed(1, 1s));
  expect_nothing_sent();
}

TEST(PercentEncoding, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
  EXPECT_EQ(percent_encode("chat-1._~AZaz09"), "chat-1._~AZaz09");
  EXPECT_EQ(percent_encode("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(percent_encode("\xC3\xA9:?&="), "%C3%A9%3A%3F%26%3D");
}

TEST(TeeReportJson, KeepsTheKeyOrderAndWritesAbsentValuesAsNull) {
  TeeReport report;
  report.host = "tee-1.completions.test";
  report.model = "acme/model";
  report.signing_address = std::string(kAddress);
  report.tcb_status = "UpToDate";
  report.advisory_ids = {"INTEL-SA-00001"};
  report.gpu_count = 8;
  report.compose_hash = std::string(64, 'a');
  report.tls_key_sha256 = std::string(64, 'b');
  report.skipped_stages = {Stage::Deploy, Stage::Weights};
  EXPECT_EQ(to_json(report).dump(),
            R"({"host":"tee-1.completions.test","model":"acme/model",)"
            R"("signingAddress":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf","tcbStatus":"UpToDate",)"
            R"("advisoryIds":["INTEL-SA-00001"],"gpuCount":8,"composeHash":")" +
                std::string(64, 'a') + R"(","deployActions":null,"tlsKeySha256":")" + std::string(64, 'b') +
                R"(","modelSource":null,"skippedStages":["deploy","weights"]})");
  report.deploy_actions = 3;
  report.model_source = ModelSource{"vllm", {"img@sha256:1"}, "acme/model", std::nullopt, "compose.yaml", "abc"};
  const auto json = to_json(report);
  EXPECT_EQ(json["deployActions"], 3);
  EXPECT_EQ(json["modelSource"].dump(),
            R"({"service":"vllm","images":["img@sha256:1"],"weights":"acme/model","revision":null,)"
            R"("composeFile":"compose.yaml","commit":"abc"})");
}

TEST(StageNames, WireAndVariantNamesInStageOrder) {
  const std::vector<std::string_view> wire = {"connect", "model", "hardware", "binding",
                                              "software", "deploy", "weights", "gpu"};
  const std::vector<std::string_view> variant = {"Connect", "Model", "Hardware", "Binding",
                                                 "Software", "Deploy", "Weights", "Gpu"};
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(stage_wire_name(static_cast<Stage>(s)), wire[s]);
    EXPECT_EQ(stage_variant_name(static_cast<Stage>(s)), variant[s]);
  }
}

}  // namespace
}  // namespace app_lib::summary::nearai
