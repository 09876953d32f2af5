// The attestation flow and the attested chat completion against a loopback
// endpoint directory and a loopback TEE host whose reports carry quotes made
// by the test "Intel" kit (its collateral sits in the verifier's cache, so
// no certification service is needed). Every refused attestation must leave
// the host without a chat request and without an Authorization header.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <chrono>
#include <format>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/support.h"
#include "cloud_channel/run_async.h"
#include "common/codecs.h"
#include "common/log_capture.h"
#include "cloud_quote/intel_kit.h"
#include "common/time_format.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "runtime/cancellation.h"
#include "runtime/runtime.h"
#include "summary/background_job.h"
#include "summary/llm_client.h"
#include "summary/service.h"
#include "summary/nearai/attest.h"
#include "summary/nearai/chat.h"
#include "summary/nearai/evidence/deploy_log.h"
#include "summary/nearai/evidence/hex.h"
#include "summary/nearai/evidence/signature.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"
#include "tee_kit.h"

namespace app_lib::summary::nearai {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::IntelKit;
using test_support::ScriptedServer;
using test_support::TestAuthority;
using namespace tee_kit;

// Runs the attestation of a model host, and the chat that depends on it, against local servers
// whose reports can be altered one property at a time. A test usually sets a Tamper, calls
// attempt() for the attestation alone or chat() for the whole exchange, then compares the result,
// the stage reached and the requests the servers recorded. Those request counts add up over a
// test, so a second call is judged by the running total. NoteRun puts a database and the note job
// on top of the same servers. Expected error texts are compared closely because callers pass them
// on unchanged.
struct Outcome {
  std::expected<TeeReport, std::string> result;
  Stage stage = Stage::Connect;
  // Holds the stages in the order they were announced, including ones that were later skipped.
  // `stage` is the last one reached, which for a failure is where it happened.
  std::vector<Stage> seen{};
};

// Deriving from TeeHost as well makes its servers, tamper() and config_ plain members of a test.
// googletest builds a new fixture for each test, so counts and settings do not carry over between
// tests.
class Flow : public ::testing::Test, public TeeHost {
 protected:
  Outcome attempt(std::string model) {
    // A default-made result would count as a success holding an empty report, so it starts out as
    // an error.
    Outcome out{std::unexpected(std::string("not run"))};
    StageProgress progress;
    // The callback writes into the local outcome by reference. That holds because run_async hands
    // back the finished result before this function returns.
    progress.callback = [&out](Stage stage) { out.seen.push_back(stage); };
    auto attested = cloud_test::run_async(io_, open_and_attest(std::move(model), progress, config_));
    out.stage = progress.stage;
    if (attested) {
      // Keeps just the report. The rest of the attested value goes away on return, so tests that
      // need a chat call chat(), which attests anew.
      out.result = attested->report;
    } else {
      out.result = std::unexpected(attested.error());
    }
    return out;
  }

  // config_ is read at the time of the call, so timeouts or fetchers must be changed beforehand.
  // The default model suits the refusal tests: without a deploy log its host is refused, whereas
  // kShortModel skips that stage and can complete a chat.
  std::expected<std::string, std::string> chat(std::optional<runtime::CancellationToken> token = std::nullopt,
                                               std::string_view model = kModel) {
    return cloud_test::run_async(io_, chat_completion(std::string(kChatRequest), std::string(model),
                                                      std::string(kApiKey), std::move(token), config_));
  }

  // Looks at everything the host has received since the test began, so an earlier call that leaked
  // something is caught too. Searching bodies for "messages" also finds a prompt sent to some
  // other path.
  void expect_nothing_sent() const {
    EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 0u);
    for (const auto& request : tee_.requests()) {
      EXPECT_FALSE(request.has_header("Authorization")) << request.path;
      EXPECT_EQ(request.body.find("messages"), std::string::npos) << request.path;
    }
  }

  // Shared by attempt() and chat(), which run one after the other and never at the same time.
  boost::asio::io_context io_;
};

// Relies on the stages being numbered from 0 without gaps, which the StageNames test pins. For
// Hardware, number 2, it returns Connect, Model and Hardware.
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
  // Covers all three names together: not even the report was requested from a host the directory
  // had not matched.
  EXPECT_EQ(tee_.request_count(), 0u);
}

TEST_F(Flow, TheReportIsAskedForWithAFreshNonceAndNoKey) {
  (void)attempt(std::string(kModel));
  (void)attempt(std::string(kModel));
  // The outcomes of both attempts are dropped on purpose, as the requests they leave behind are
  // all that matters here.
  const auto requests = tee_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto seen = nonces();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& nonce : seen) {
    // 64 lower-case hex digits stand for 32 bytes. Two attempts must not share a nonce, or an old
    // quote could answer a new request.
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

// One altered report with the stage and the text it must end in. Fields left out of a Tamper keep
// their defaults, so a row shows just what it changes.
struct Case {
  std::string name;
  Tamper tamper;
  Stage stage;
  std::string error;  // exact, or a prefix when `prefix`
  bool prefix = false;
};

TEST_F(Flow, EachRefusedReportEndsAtItsStageAndNothingIsSent) {
  // The report and its quote agree with each other on a foreign key, so the sole contradiction is
  // with the key of the live connection.
  Tamper swapped;
  swapped.fingerprint = other_fingerprint_;
  swapped.bound_fingerprint = other_fingerprint_;
  // Here the report names the right key but the quote's data was made for another. Comparing the
  // report with the connection would not notice; the quote itself has to be checked.
  Tamper rebound;
  rebound.bound_fingerprint = other_fingerprint_;
  Tamper upper_fingerprint;
  // Assigning inside the loop header fills the optional and then walks the string held in it, so
  // the letters are changed in place.
  for (char& c : *(upper_fingerprint.fingerprint = fingerprint_)) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"model name case", {.model_name = std::string("acme/MODEL")}, Stage::Model,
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
      {"deploy log quoted by another enclave", {.deploy_log_from_other_enclave = true}, Stage::Deploy,
       "The deploy log comes from a different enclave"},
      {"boot event outside RTMR3", {.unmeasured_event = true}, Stage::Software,
       "The event log does not match the measured RTMR3"},
      // An upper-case fingerprint passes; a host under the completions
      // domain without its deploy log does not.
      {"no deploy log under the completions domain", upper_fingerprint, Stage::Deploy,
       "This NEAR AI host did not return its deploy log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamper(c.tamper);
    const Outcome out = attempt(std::string(kModel));
    ASSERT_FALSE(out.result);
    // Some messages end in detail from the JSON or quote code, so those rows fix just the part
    // that comes before it.
    if (c.prefix) {
      EXPECT_TRUE(out.result.error().starts_with(c.error)) << out.result.error();
    } else {
      EXPECT_EQ(out.result.error(), c.error);
    }
    EXPECT_EQ(out.stage, c.stage);
    // Stages must be announced in order, with none left out and none after the failing one. A
    // quote failure gives exactly Connect, Model, Hardware.
    EXPECT_EQ(out.seen, stages_up_to(c.stage));

    // The same altered host is now asked for a chat, which attests for itself. It must fail with
    // the same text behind the fixed prefix, before the key or the prompt leaves.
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
  // chat() blocks this thread, so cancelling needs another. It waits for the report request to
  // arrive, which places the cancellation inside the attestation rather than before it.
  std::thread canceller([&] {
    if (tee_.wait_for_requests(1)) {
      cancelled_at = std::chrono::steady_clock::now();
      token.cancel();
    }
  });
  const auto answer = chat(token);
  const auto ended_at = std::chrono::steady_clock::now();
  // Joining first makes it valid to read cancelled_at, which the other thread wrote. If no request
  // had arrived it would still hold its initial value, and the time check would fail.
  canceller.join();
  ASSERT_FALSE(answer);
  // A cancellation keeps its own text, without the prefix that refused attestations carry.
  EXPECT_EQ(answer.error(), "Summary generation was cancelled");
  EXPECT_LT(ended_at - cancelled_at, 1s);
  // The held report request saw its connection go.
  EXPECT_TRUE(tee_.wait_for_closed(1, 1s));
  expect_nothing_sent();
}

TEST_F(Flow, AFullyVerifiedHostReportsEveryStageAndItsSkippedOnes) {
  // The sink has to exist before the attempt, since it captures log lines while it is alive.
  common::log::CaptureSink sink(common::log::Level::info);
  const Outcome out = attempt(std::string(kShortModel));
  ASSERT_TRUE(out.result) << out.result.error();
  // Deploy and Weights are announced although they end up skipped, so this list alone does not
  // show what was checked. skipped_stages does.
  EXPECT_EQ(out.seen, stages_up_to(Stage::Gpu));
  EXPECT_EQ(out.stage, Stage::Gpu);
  const TeeReport& report = *out.result;
  EXPECT_EQ(report.host, kShortHost);
  EXPECT_EQ(report.model, kShortModel);
  EXPECT_EQ(report.signing_address, kAddress);
  EXPECT_EQ(report.tcb_status, "UpToDate");
  EXPECT_TRUE(report.advisory_ids.empty());
  EXPECT_EQ(report.gpu_count, 1u);
  EXPECT_EQ(report.compose_hash, sha256_hex(app_compose()));
  // No value means that no deploy log was read, which differs from a log holding zero actions.
  EXPECT_EQ(report.deploy_actions, std::nullopt);
  EXPECT_EQ(report.tls_key_sha256, fingerprint_);
  EXPECT_EQ(report.model_source, std::nullopt);
  EXPECT_EQ(report.skipped_stages, (std::vector<Stage>{Stage::Deploy, Stage::Weights}));
  EXPECT_TRUE(sink.contains(common::log::Level::info, kTarget,
                            std::format("Secure enclave verified: host=t.completions.test model=acme/short "
                                        "tcb=UpToDate gpus=1 compose={} images=unread skipped=[Deploy, Weights]",
                                        report.compose_hash)));
}

TEST_F(Flow, ADeployLogWithOneWeightSourceChecksEveryStage) {
  tamper({.deployed_files = 1});
  common::log::CaptureSink sink(common::log::Level::info);
  const Outcome out = attempt(std::string(kShortModel));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.seen, stages_up_to(Stage::Gpu));
  // One deployed file still counts two actions, so the number describes entries in the log and not
  // files.
  EXPECT_EQ(out.result->deploy_actions, 2u);
  // The fields are service, images, weights, revision, compose file and commit. The last two say
  // where the first four were read.
  EXPECT_EQ(out.result->model_source,
            (ModelSource{"vllm-a", {kVllmImage}, "acme/short", kRevision, "a.yaml", kCommit}));
  EXPECT_TRUE(out.result->skipped_stages.empty());
  EXPECT_TRUE(sink.contains(common::log::Level::info, kTarget,
                            std::format("Secure enclave verified: host=t.completions.test model=acme/short "
                                        "tcb=UpToDate gpus=1 compose={} images={} skipped=[]",
                                        out.result->compose_hash, kVllmImage)));
  // Goes through the complete chain once more, this time with no stage skipped and a chat at the
  // end.
  const auto answer = chat(std::nullopt, kShortModel);
  EXPECT_TRUE(answer) << answer.error();
}

TEST_F(Flow, ThirtyTwoDeploymentsAreAllReadAndThirtyThreeSkipTheWeightsStage) {
  // Counts compose file reads over the whole test. The first attempt must add none, which is why
  // the later total of 32 belongs to the second attempt alone.
  auto compose_requests = [this] {
    std::size_t count = 0;
    for (const auto& request : nras_.requests()) count += request.path.starts_with("/nearai/") ? 1 : 0;
    return count;
  };
  // One above the limit. The stage is given up before the first read, rather than judging the host
  // by 32 of its 33 files.
  tamper({.many_files = 33});
  const Outcome skipped = attempt(std::string(kShortModel));
  ASSERT_TRUE(skipped.result) << skipped.result.error();
  EXPECT_EQ(skipped.result->skipped_stages, std::vector<Stage>{Stage::Weights});
  EXPECT_EQ(skipped.result->model_source, std::nullopt);
  EXPECT_EQ(compose_requests(), 0u);

  // Exactly at the limit, all files are read and must agree on a single source.
  tamper({.many_files = 32});
  const Outcome read = attempt(std::string(kShortModel));
  ASSERT_TRUE(read.result) << read.result.error();
  EXPECT_EQ(compose_requests(), 32u);
  EXPECT_TRUE(read.result->skipped_stages.empty());
  ASSERT_TRUE(read.result->model_source);
  EXPECT_EQ(read.result->model_source->weights, "acme/short");
}

TEST_F(Flow, ModelWeightsFromTwoSourcesFailTheWeightsStageAndNothingIsSent) {
  // Two readable files that disagree are a failure, unlike files that cannot be read, which merely
  // skip the stage.
  tamper({.deployed_files = 2});
  const Outcome out = attempt(std::string(kShortModel));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.stage, Stage::Weights);
  EXPECT_TRUE(out.result.error().starts_with("Two services are serving acme/short from different weights: "))
      << out.result.error();
  const auto answer = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::string(kNothingSent) + out.result.error());
  expect_nothing_sent();
}

// Through the application's own command table and event delivery.
TEST_F(Flow, TheVerificationCommandReportsEveryStageInOrderAndAnswersWithTheReport) {
  app_test::HeadlessApp app;
  Services services = default_services();
  // The services have to point at the local hosts before build() takes them over. Set afterwards,
  // they would not reach the application.
  services.nearai_model_list = config_.model_list;
  services.nearai = config_;
  app.build(std::move(services));
  tamper({.deployed_files = 1});
  auto reply = app.app().invoke("nearai_verify_model", ordered_json{{"model", "acme/short"}});
  // The bounded wait turns a reply that never comes into a failed test instead of a hang.
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  const auto result = reply.get();
  ASSERT_TRUE(result) << result.error();

  std::vector<std::string> events;
  // Other events may be delivered as well, so they are filtered by name. Payloads are compared as
  // text, which fixes their key order too.
  for (const auto& event : app.backend().events()) {
    if (event.name == "nearai-verification-progress") events.push_back(event.payload_json);
  }
  std::vector<std::string> expected;
  for (const char* stage : {"connect", "model", "hardware", "binding", "software", "deploy", "weights", "gpu"}) {
    expected.push_back(std::format(R"({{"model":"acme/short","stage":"{}"}})", stage));
  }
  EXPECT_EQ(events, expected);
  // A success still carries both keys, with null in them, so a reader can test the value without
  // asking whether the key exists.
  EXPECT_EQ((*result)["failedStage"], nullptr);
  EXPECT_EQ((*result)["error"], nullptr);
  EXPECT_EQ((*result)["skippedStages"], ordered_json::array());
  const ordered_json& report = (*result)["report"];
  EXPECT_EQ(report["host"], "t.completions.test");
  EXPECT_EQ(report["model"], "acme/short");
  EXPECT_EQ(report["tcbStatus"], "UpToDate");
  EXPECT_EQ(report["gpuCount"], 1);
  EXPECT_EQ(report["deployActions"], 2);
  EXPECT_EQ(report["tlsKeySha256"], fingerprint_);
  EXPECT_EQ(report["modelSource"]["composeFile"], "a.yaml");
  EXPECT_EQ(report["skippedStages"], ordered_json::array());

  // Without a deploy log: the skipped stages are the reply's too.
  tamper({});
  auto skipped = app.app().invoke("nearai_verify_model", ordered_json{{"model", "acme/short"}});
  ASSERT_EQ(skipped.wait_for(60s), std::future_status::ready);
  const auto partial = skipped.get();
  ASSERT_TRUE(partial) << partial.error();
  // The skipped stages appear twice, at the top of the reply and inside the report, and the two
  // lists must agree.
  EXPECT_EQ((*partial)["skippedStages"], (ordered_json::array({"deploy", "weights"})));
  EXPECT_EQ((*partial)["report"]["skippedStages"], (ordered_json::array({"deploy", "weights"})));
  EXPECT_EQ((*partial)["report"]["deployActions"], nullptr);
  EXPECT_EQ((*partial)["report"]["modelSource"], nullptr);
  // Nothing but reports went to the host.
  EXPECT_EQ(tee_.request_count(), tee_.request_count("/v1/attestation/report"));
}

TEST_F(Flow, AGpuTokenThatIsNotAValidEs384TokenOfTheServiceFailsTheGpuStage) {
  for (const GpuToken kind : {GpuToken::None, GpuToken::Hs384, GpuToken::OtherIssuer, GpuToken::Expired}) {
    SCOPED_TRACE(static_cast<int>(kind));
    tamper({.gpu = kind});
    const Outcome out = attempt(std::string(kShortModel));
    ASSERT_FALSE(out.result);
    // Gpu is the last stage, so reaching it shows that the rest of the report was accepted and the
    // token alone was at fault.
    EXPECT_EQ(out.stage, Stage::Gpu);
    const auto answer = chat(std::nullopt, kShortModel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(kNothingSent) + out.result.error());
    expect_nothing_sent();
  }
}

// A compose file that is not the one the enclave signed for ends the stage
// while the other file's read is still held by its server: that read's
// connection is closed, and nothing waits for it (its deadline is an hour).
TEST_F(Flow, AFatalReadEndsTheWeightsStageAtOnceAndCancelsTheReadsStillRunning) {
  tamper({.deployed_files = 2});
  const std::string files = "/nearai/cvm-compose-files/" + kCommit;
  // Holds a.yaml open while b.yaml answers at once with different content, so the failure arrives
  // while a read is still running.
  nras_.stall(files + "/a.yaml");
  nras_.reply(files + "/b.yaml", 200, "services: {}\n");
  // With an hour allowed, a quick end can come only from cancelling the held read and not from its
  // running out of time.
  config_.compose.fetch.deadline = std::chrono::hours(1);
  const Outcome out = attempt(std::string(kShortModel));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.stage, Stage::Weights);
  EXPECT_EQ(out.result.error(), "b.yaml at " + kCommit + " is not the file the enclave signed for");
  // Confirms that the held read had really begun. If it had never started, there would be nothing
  // to cancel.
  EXPECT_EQ(nras_.request_count(files + "/a.yaml"), 1u);
  EXPECT_TRUE(nras_.wait_for_closed(1)) << "the held read was left running";
  // Lets the held request go once its closed connection has been seen.
  nras_.release();
}

TEST_F(Flow, AReadThatFailsToRunFailsTheWeightsStage) {
  tamper({.deployed_files = 1});
  // Replaces the reading of compose files altogether, so the failure does not depend on any
  // server.
  config_.compose_fetch = [](const evidence::Deployment&, const remote::ComposeSource&)
      -> boost::asio::awaitable<std::expected<std::string, remote::ComposeError>> {
    throw std::runtime_error("the task was lost");
    // Never reached, but it makes the lambda a coroutine. The exception then surfaces when the
    // read is awaited; without this line it would be thrown by the call itself.
    co_return std::string();
  };
  const Outcome out = attempt(std::string(kShortModel));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.stage, Stage::Weights);
  EXPECT_EQ(out.result.error(), "Reading the deployment failed: the task was lost");
}

// The only deployment cannot be fetched: no source, the stage is skipped,
// and the log says what could not be read.
TEST_F(Flow, AnUnreadDeploymentWithNothingElseRunningIsLoggedAndSkipsTheWeightsStage) {
  tamper({.deployed_files = 1});
  const std::string path = "/nearai/cvm-compose-files/" + kCommit + "/a.yaml";
  // The deploy log names the file but the file is gone. What cannot be read proves nothing against
  // the host, so the report still passes, with Weights listed as skipped.
  nras_.reply(path, 404, "gone");
  common::log::CaptureSink sink(common::log::Level::info);
  const Outcome out = attempt(std::string(kShortModel));
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.result->skipped_stages, std::vector<Stage>{Stage::Weights});
  EXPECT_EQ(out.result->model_source, std::nullopt);
  EXPECT_TRUE(sink.contains(common::log::Level::info, kTarget,
                            std::format("Could not read every deployment on this host: {} returned HTTP 404 Not Found",
                                        config_.compose.raw_file_base + path)));
}

TEST_F(Flow, AVerifiedChatReturnsTheSignedResponseExactly) {
  // Captures from the most detailed level up, so that a key or prompt logged even at trace is
  // found.
  common::log::CaptureSink sink(common::log::Level::trace);
  const auto answer = chat(std::nullopt, kShortModel);
  // Runs before the answer is checked, so a failed chat has its log lines searched as well.
  for (const auto& record : sink.records()) {
    EXPECT_EQ(record.message.find(kApiKey), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("\"content\":\"hi\""), std::string::npos) << record.message;
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kChatResponse);
  const auto requests = tee_.requests();
  // Report, chat and signature, in that order. The key appears from the second request on, after
  // the report has been accepted.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/attestation/report");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  // The body must go out byte for byte, because the signature covers a hash of it.
  EXPECT_EQ(requests[1].body, kChatRequest);
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + std::string(kApiKey));
  EXPECT_EQ(requests[2].method, "GET");
  // The id and the model are percent-encoded in the signature request.
  EXPECT_EQ(requests[2].path, "/v1/signature/chat 1/a");
  EXPECT_EQ(requests[2].header("Authorization"), std::string("Bearer ") + std::string(kApiKey));
}

TEST_F(Flow, ChatAnswersOtherThan200AndAnswersWithoutAnIdAreRefusedBeforeAnySignatureRequest) {
  // 401, 402 and 403 share a text about the key, while other codes are named as they are. 201 is
  // refused although it is a success code. The last three replies are a numeric id, an array and
  // something that is not JSON.
  const std::vector<std::pair<Tamper, std::string>> cases = {
      {{.chat_status = 401}, "NEAR AI did not accept the API key (HTTP 401)"},
      {{.chat_status = 402}, "NEAR AI did not accept the API key (HTTP 402)"},
      {{.chat_status = 403}, "NEAR AI did not accept the API key (HTTP 403)"},
      {{.chat_status = 429}, "The private cloud model returned HTTP 429"},
      {{.chat_status = 201}, "The private cloud model returned HTTP 201"},
      {{.chat_reply = std::string(R"({"id":7,"choices":[]})")}, "NEAR AI response has no id"},
      {{.chat_reply = std::string("[]")}, "NEAR AI response has no id"},
      {{.chat_reply = std::string("not json")}, "NEAR AI response has no id"},
  };
  for (const auto& [t, error] : cases) {
    SCOPED_TRACE(error);
    tamper(t);
    const auto answer = chat(std::nullopt, kShortModel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
  }
  // One chat request per case means that none is repeated, not even after 429.
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), cases.size());
  EXPECT_EQ(tee_.request_count("/v1/signature/chat 1/a"), 0u);
}

TEST_F(Flow, TheSignatureIsAskedForAtMostFiveTimes) {
  // Four misses followed by an answer use up the fifth and last try, so this is the largest number
  // that still succeeds.
  tamper({.signature_misses = 4});
  const auto answer = chat(std::nullopt, kShortModel);
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(tee_.request_count("/v1/signature/chat 1/a"), 5u);

  tamper({.signature_misses = 5});
  // The fixture counts signature calls across the whole test. Left alone, the earlier five would
  // already use up the misses set here, and the first try would succeed.
  signature_calls_ = 0;
  const auto refused = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "NEAR AI did not provide a response signature (HTTP 202)");
  // The total is 5 from the first chat and 5 from this one.
  EXPECT_EQ(tee_.request_count("/v1/signature/chat 1/a"), 10u);
  // The chat itself went once per call.
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 2u);
}

TEST_F(Flow, ASignatureThatCannotBeReadWithholdsTheResponse) {
  // Covers text that is not JSON, an object lacking fields and a value of the wrong kind. The chat
  // itself succeeded each time, yet its content must not be returned.
  for (const char* body : {"not json", R"({"text":"x"})", "[]"}) {
    tee_.reply("/v1/signature/chat 1/a", 200, body, "application/json");
    const auto answer = chat(std::nullopt, kShortModel);
    ASSERT_FALSE(answer) << body;
    EXPECT_TRUE(answer.error().starts_with("Unexpected response signature: ")) << body << ": " << answer.error();
  }
}

// Only an answer other than 200 is asked again; a request that ran out of
// time ends the chat with its own text.
TEST_F(Flow, ASignatureRequestThatTimesOutIsNotRetried) {
  tee_.stall("/v1/signature/chat 1/a");
  // Shortens the limit on the signature request so that the stalled reply fails quickly.
  config_.signature_timeout = 200ms;
  const auto answer = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Request to t.completions.test timed out");
  EXPECT_EQ(tee_.request_count("/v1/signature/chat 1/a"), 1u);
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 1u);
  tee_.release();
}

TEST_F(Flow, AConnectionClosedAfterTheReportIsAttestedAgainOnceOnly) {
  common::log::CaptureSink sink(common::log::Level::info);
  tamper({.close_reports = 1});
  const auto answer = chat(std::nullopt, kShortModel);
  EXPECT_TRUE(answer) << answer.error();
  // Two reports but one chat: the new connection is attested before anything is sent on it.
  EXPECT_EQ(tee_.request_count("/v1/attestation/report"), 2u);
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 1u);
  EXPECT_TRUE(sink.contains(common::log::Level::info, kTarget,
                            "NEAR AI connection closed during verification; verifying a new connection"));

  // Both connections closed: the second failure is the answer, no third try.
  tamper({.close_reports = 4});
  // Four closures are on offer but two are used. The totals below are 2 + 2 reports, and still the
  // single chat of the first call.
  const auto refused = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Connection to t.completions.test closed: ")) << refused.error();
  EXPECT_EQ(tee_.request_count("/v1/attestation/report"), 4u);
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 1u);
}

TEST_F(Flow, AResponseThatTheAttestedKeyDidNotSignIsWithheld) {
  // The signature is genuine but belongs to the earlier bytes, so the hash comparison fails.
  tamper({.alter_response_after_signing = true});
  auto answer = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The signed response does not match what was received");
  // The bytes are now as signed, but by the key with secret 2. The attested address, shown in the
  // JSON test below, belongs to secret 1.
  tamper({.signing_secret = 2});
  answer = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The response was not signed by the attested enclave");
}

// A note run of the "nearai" provider over a real notebook, through the
// application's own back ends with this fixture's hosts.
class NoteRun : public Flow {
 protected:
  // The SQL strings below repeat this id literally, so changing it means changing them too.
  static constexpr std::string_view kMeeting = "cloud-run-1";

  // Prepares an encrypted notebook with one meeting, a process row for it and the provider
  // settings. If an assertion here fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    const std::string_view passphrase = "correct horse battery";
    auto opened = database::DatabaseManager::open_encrypted(
        dir_ / database::kNotebookFileName, std::as_bytes(std::span(passphrase.data(), passphrase.size())));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*opened)});
    // A fixed time that the process row, the job and its cancellation token all share, so the
    // three refer to the same run.
    start_ = common::DateTimeUtc::from_civil(2031, 5, 6, 7, 8, 9, 0).value();
    auto done = state_->db_manager.pool()->with_connection(
        [&](database::Connection& db) -> std::expected<void, std::string> {
          namespace repo = database::repositories;
          // The meeting is created first, and the process row that refers to it second. An error
          // from either step ends the callback and fails the setup.
          if (auto m = repo::MeetingsRepository::create_meeting(db, kMeeting, "Untitled", common::DateTimeUtc::now());
              !m) {
            return m;
          }
          return repo::SummaryProcessesRepository::create_or_reset_process(db, kMeeting, start_);
        });
    ASSERT_TRUE(done.has_value()) << done.error();
    exec("UPDATE meetings SET detected_summary_language = 'en' WHERE id = 'cloud-run-1'");
    // job() sets no API key of its own, so the run depends on the one stored here. The provider
    // and model match those the job names.
    exec("INSERT OR REPLACE INTO settings (id, provider, model, whisperModel, nearaiApiKey) "
         "VALUES ('1', 'nearai', 'acme/short', 'large-v3', 'zqx-secret-key')");
  }

  void TearDown() override {
    // Cancels the session before the database is closed, so that nothing still registered goes on
    // using it. state_ is empty when opening failed, hence the test below.
    service::SummaryService::cancel_session(kMeeting);
    if (state_) state_->db_manager.cleanup();
  }

  // Returns nothing because googletest's ASSERT macros can be used only in void functions. Callers
  // therefore carry on after a failure.
  void exec(std::string_view sql) {
    auto done = state_->db_manager.pool()->with_connection([&](database::Connection& db) { return db.execute(sql); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // A failed query, a missing row and a NULL all come back as no value. The name becomes part of
  // the SQL text, so it must be a plain column name.
  std::optional<std::string> column(std::string_view name) {
    auto value = state_->db_manager.pool()->with_connection(
        [&](database::Connection& db) -> std::expected<std::optional<std::string>, std::string> {
          auto statement =
              db.prepare("SELECT " + std::string(name) + " FROM summary_processes WHERE meeting_id = 'cloud-run-1'");
          if (!statement) return std::unexpected(statement.error());
          auto row = statement->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::optional<std::string>();
          return statement->column_text(0);
        });
    return value ? *value : std::nullopt;
  }

  // Builds the job and registers its cancellation token as a side effect, so a session can be
  // cancelled only once this has been called.
  service::NoteJob job() {
    service::NoteJob j;
    // Captures the fixture, which is valid because run_job() blocks until the job has ended.
    j.app_data_dir = [this] { return std::expected<std::filesystem::path, std::string>(dir_.path()); };
    j.pool = state_->db_manager.pool();
    j.meeting_id = kMeeting;
    j.transcript = "We agreed to ship the release on Friday after the review.";
    j.provider_id = "nearai";
    j.model_name = std::string(kShortModel);
    j.start_time = start_;
    // Registered under the meeting id, which is what cancel_session() is given in the cancellation
    // test.
    j.token = service::SummaryService::register_cancellation_token(kMeeting, start_, "nearai");
    // Uses the real back ends with the local hosts' configuration, so the run goes through the
    // same attestation as the tests above.
    j.hooks.backends = std::make_shared<const llm_client::LlmBackends>(llm_client::default_backends({}, config_));
    // Answers the model listing in place, so the run needs no catalogue server.
    j.hooks.list_models = []() -> boost::asio::awaitable<service::NearAiModels> {
      co_return std::vector<service::NearAiModel>{{std::string(kShortModel), 65536}};
    };
    return j;
  }

  // block_on() returns once the job is finished, so the tests can read the database columns
  // straight afterwards.
  void run_job(service::NoteJob j) {
    auto runtime = runtime::Runtime::current_thread();
    runtime.block_on(service::SummaryService::process_transcript_background(std::move(j)));
  }

  std::shared_ptr<database::AppState> state_;
  common::DateTimeUtc start_{};
};

TEST_F(NoteRun, ANoteRunWithThePrivateCloudCompletesAgainstTheVerifiedHost) {
  run_job(job());
  // Prints the stored error on a mismatch, since the job itself returns nothing to inspect.
  EXPECT_EQ(column("status"), "completed") << column("error").value_or("");
  EXPECT_EQ(column("notes_provider"), "nearai");
  // A note may take several model calls, so the number is left open. What matters is that reports
  // and chats match in number.
  EXPECT_GE(tee_.request_count("/v1/chat/completions"), 1u);
  // Each model call attested its own connection first.
  EXPECT_EQ(tee_.request_count("/v1/attestation/report"), tee_.request_count("/v1/chat/completions"));
  // The server writes the chat body on its own thread, so reading it needs the lock.
  std::lock_guard lock(mutex_);
  EXPECT_NE(chat_body_.find("We agreed to ship the release on Friday"), std::string::npos);
}

TEST_F(NoteRun, ANoteRunCancelledDuringTheAttestationEndsWithinASecondAndLeavesNothingOpen) {
  tee_.stall("/v1/attestation/report");
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    if (tee_.wait_for_requests(1)) {
      cancelled_at = std::chrono::steady_clock::now();
      // Cancels by meeting id, as the application would, and not through a token held by the test.
      // The token exists by then, because job() ran before the first request could be made.
      service::SummaryService::cancel_session(kMeeting);
    }
  });
  run_job(job());
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(ended_at - cancelled_at, 1s);
  // Leaves open which status a cancelled run ends in, as long as it is not reported as completed.
  EXPECT_NE(column("status"), "completed");
  EXPECT_TRUE(tee_.wait_for_closed(1, 1s));
  expect_nothing_sent();
}

TEST(PercentEncoding, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
  EXPECT_EQ(percent_encode("chat-1._~AZaz09"), "chat-1._~AZaz09");
  // The slash has to be encoded as well, or a chat id such as "chat 1/a" would add a segment to
  // the signature path.
  EXPECT_EQ(percent_encode("a/b c"), "a%2Fb%20c");
  // Encoding works on bytes, so one accented letter in UTF-8 becomes two escapes.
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
  // Comparing the dumped text checks order and nulls at once, which comparing single keys would
  // miss. The address keeps its mixed case.
  EXPECT_EQ(to_json(report).dump(),
            R"({"host":"tee-1.completions.test","model":"acme/model",)"
            R"("signingAddress":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf","tcbStatus":"UpToDate",)"
            R"("advisoryIds":["INTEL-SA-00001"],"gpuCount":8,"composeHash":")" +
                std::string(64, 'a') + R"(","deployActions":null,"tlsKeySha256":")" + std::string(64, 'b') +
                R"(","modelSource":null,"skippedStages":["deploy","weights"]})");
  report.deploy_actions = 3;
  // The missing revision must come out as null inside the nested object too, not as a key left
  // out.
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
  // Ties the numbers 0 to 7 to both sets of names. Wire names go into events and replies, variant
  // names into the log line, and stages_up_to() counts on this numbering.
  for (int s = 0; s < 8; ++s) {
    EXPECT_EQ(stage_wire_name(static_cast<Stage>(s)), wire[s]);
    EXPECT_EQ(stage_variant_name(static_cast<Stage>(s)), variant[s]);
  }
}

}  // namespace
}  // namespace app_lib::summary::nearai
