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
#include "support/jose_kit.h"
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
// Shorter than 20 characters: a host that need not return a deploy log.
constexpr std::string_view kShortHost = "t.completions.test";
constexpr std::string_view kShortModel = "acme/short";
constexpr std::string_view kNras = "nras.test";
constexpr std::string_view kChatRequest = R"({"model":"acme/short","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kChatResponse = R"({"id":"chat 1/a","choices":[{"message":{"content":"notes"}}]})";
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

std::string der_of(const std::string& pem) { return test_support::certificate_der(pem); }

evidence::Bytes unhex(std::string_view text) {
  auto bytes = evidence::decode_hex("test", text);
  return bytes ? *bytes : evidence::Bytes{};
}

std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return evidence::to_hex(digest);
}

std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  std::array<std::uint8_t, 48> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha384(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

evidence::Bytes bytes_of(std::string_view text) { return evidence::Bytes(text.begin(), text.end()); }

// A boot event as the host's log records it, extending `rtmr3` when `extend`.
ordered_json boot_event(std::string name, const evidence::Bytes& payload, std::array<std::uint8_t, 48>& rtmr3,
                        bool extend = true) {
  constexpr std::uint32_t kType = 134217729;
  evidence::Bytes measured = {kType & 0xFF, (kType >> 8) & 0xFF, (kType >> 16) & 0xFF, kType >> 24, ':'};
  measured.insert(measured.end(), name.begin(), name.end());
  measured.push_back(':');
  measured.insert(measured.end(), payload.begin(), payload.end());
  const auto digest = sha384(measured);
  if (extend) rtmr3 = sha384(rtmr3, digest);
  return {{"imr", 3},
          {"event_type", kType},
          {"digest", evidence::to_hex(digest)},
          {"event", std::move(name)},
          {"event_payload", evidence::to_hex(payload.data(), payload.size())}};
}

const std::string kManagerImage = "nearaidev/compose-manager@sha256:" + std::string(64, 'b');
const std::string kVllmImage = "registry/vllm@sha256:" + std::string(64, 'e');
const std::string kRevision(40, 'c');
const std::string kCommit(40, 'f');

// The deployed compose files the raw-file host serves: one serving the
// model's own weights, one serving other weights under its name.
std::string compose_a() {
  return "services:\n  vllm-a:\n    image: \"" + kVllmImage + "\"\n    command: \"vllm serve acme/short --revision " +
         kRevision + "\"\n";
}
std::string compose_b() {
  return "services:\n  vllm-b:\n    image: \"" + kVllmImage +
         "\"\n    command: \"vllm serve other/weights --served-model-name acme/short --revision " + kRevision +
         "\"\n";
}

std::string compose_n(int n) {
  return std::format("services:\n  vllm-{}:\n    image: \"{}\"\n    command: \"vllm serve acme/short --revision {}\"\n", n,
                     kVllmImage, kRevision);
}

std::string app_compose() {
  return ordered_json{{"manifest_version", 2},
                      {"docker_compose_file", "services:\n  manager:\n    image: " + kManagerImage + "\n"},
                      {"public_logs", false},
                      {"kms_enabled", true},
                      {"local_key_provider_enabled", false}}
      .dump();
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string b64url(std::string_view bytes) { return common::base64url_encode(bytes); }

using test_support::es384_token;
using test_support::jwk_of;

std::string hs384_token(const ordered_json& header, const ordered_json& claims) {
  const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  unsigned char mac[48];
  unsigned int length = 0;
  HMAC(EVP_sha384(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), length));
}

// The EIP-191 signature of `text` by the secp256k1 key `secret`, r‖s‖v in hex.
std::string eth_sign(std::string_view text, std::uint8_t secret) {
  std::array<std::uint8_t, 32> key{};
  key[31] = secret;
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const auto digest = evidence::personal_message_digest(text);
  secp256k1_ecdsa_recoverable_signature signature;
  secp256k1_ecdsa_sign_recoverable(context, &signature, digest.data(), key.data(), nullptr, nullptr);
  std::array<std::uint8_t, 65> out{};
  int recovery_id = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context, out.data(), &recovery_id, &signature);
  out[64] = static_cast<std::uint8_t>(recovery_id);
  secp256k1_context_destroy(context);
  return evidence::to_hex(out);
}

enum class GpuToken { Es384, None, Hs384, OtherIssuer, Expired };

// How the fake host's next reports differ from honest ones.
struct Tamper {
  std::optional<std::string> model_name{};  // default: the model of the host asked
  std::string signing_algo = "ecdsa";
  int status = 200;
  std::optional<std::string> body{};
  std::optional<std::string> quote_hex{};
  std::optional<std::string> fingerprint{};        // the reported TLS key hash
  std::optional<std::string> bound_fingerprint{};  // the one REPORTDATA binds
  bool stale_nonce = false;
  bool flip_quote_byte = false;
  bool debug_td = false;
  bool unmeasured_event = false;
  // A deploy log whose quote comes from an enclave with another RTMR2.
  bool deploy_log_from_other_enclave = false;
  // A deploy log starting the first compose file, or both.
  int deployed_files = 0;
  // Or this many compose files, each with a service of its own.
  int many_files = 0;
  GpuToken gpu = GpuToken::Es384;
  bool alter_response_after_signing = false;
  std::uint8_t signing_secret = 1;  // the key whose address is kAddress
  int close_reports = 0;             // the first reports end their connection
  int chat_status = 200;
  std::optional<std::string> chat_reply{};
  int signature_misses = 0;  // answers other than 200 before the signature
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
        leaf_(authority_.issue({.dns = {std::string(kTeeHost), std::string(kShortHost)}})),
        tee_(leaf_),
        fingerprint_(test_support::spki_sha256_hex(leaf_.cert_pem)),
        other_fingerprint_(test_support::spki_sha256_hex(authority_.leaf_for(std::string(kTeeHost)).cert_pem)),
        nras_(authority_.leaf_for(std::string(kNras))),
        nvidia_key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")) {
    const std::string directory = std::format("{}:{}", kDirectory, directory_.port());
    config_.model_list.directory_host = directory;
    config_.model_list.catalogue_host = directory;
    config_.model_list.client.resolve = {{std::string(kDirectory), directory_.port(), "127.0.0.1"}};
    config_.nvidia.base = std::format("https://{}:{}", kNras, nras_.port());
    config_.nvidia.fetch.client = {.resolve = {{std::string(kNras), nras_.port(), "127.0.0.1"}},
                                   .ca_file = (dir_ / "root.pem").string()};
    config_.nvidia.cache = &nvidia_keys_;
    config_.compose.raw_file_base = config_.nvidia.base;
    config_.compose.fetch.client = config_.nvidia.fetch.client;
    config_.compose.cache = &composes_;
    config_.signature_retry_wait = 0ms;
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
                     R"({"domain":"tee-2.completions.test","models":["acme/model"]},)"
                     R"({"domain":"t.completions.test","models":["acme/short"]}]})",
                     "application/json");
    tee_.on("/v1/attestation/report",
            [this](const httplib::Request& request, httplib::Response& response) { serve_report(request, response); });
    tee_.on("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      chat_body_ = request.body;
      response.status = tamper_.chat_status;
      response.set_content(tamper_.chat_reply.value_or(std::string(kChatResponse)), "application/json");
    });
    tee_.on("/v1/signature/chat 1/a", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      if (signature_calls_++ < tamper_.signature_misses) {
        // Not 404: the test server ends the connection after any error
        // status, and a channel is never reopened.
        response.status = 202;
        response.set_content("not signed yet", "text/plain");
        return;
      }
      const std::string signed_response =
          tamper_.alter_response_after_signing ? std::string(kChatResponse) + " " : std::string(kChatResponse);
      const std::string text = std::format("{}:{}:{}", request.get_param_value("model"), sha256_hex(chat_body_),
                                           sha256_hex(signed_response));
      response.set_content(ordered_json{{"text", text},
                                        {"signature", eth_sign(text, tamper_.signing_secret)},
                                        {"signing_address", kAddress},
                                        {"signature_kind", "provider_tee"}}
                               .dump(),
                           "application/json");
    });
    nras_.reply("/nearai/cvm-compose-files/" + kCommit + "/a.yaml", 200, compose_a());
    nras_.reply("/nearai/cvm-compose-files/" + kCommit + "/b.yaml", 200, compose_b());
    nras_.on("/.well-known/jwks.json", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(ordered_json{{"keys", ordered_json::array({jwk_of(nvidia_key_.get(), "k1")})}}.dump(),
                           "application/json");
    });
    nras_.on("/v3/attest/gpu", [this](const httplib::Request& request, httplib::Response& response) {
      serve_gpu(request, response);
    });
  }

  void serve_gpu(const httplib::Request& request, httplib::Response& response) {
    GpuToken kind;
    {
      std::lock_guard lock(mutex_);
      kind = tamper_.gpu;
    }
    const auto evidence = nlohmann::json::parse(request.body, nullptr, false);
    const std::string nonce = evidence.is_object() ? evidence.value("nonce", "") : "";
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ordered_json claims = {{"iss", kind == GpuToken::OtherIssuer ? "https://other.test" : config_.nvidia.base},
                           {"exp", kind == GpuToken::Expired ? now - 300 : now + 300},
                           {"x-nvidia-overall-att-result", true},
                           {"eat_nonce", nonce}};
    std::string token;
    switch (kind) {
      case GpuToken::None:
        token = b64url(R"({"alg":"none","typ":"JWT","kid":"k1"})") + "." + b64url(claims.dump()) + ".";
        break;
      case GpuToken::Hs384:
        token = hs384_token({{"alg", "HS384"}, {"typ", "JWT"}, {"kid", "k1"}}, claims);
        break;
      default:
        token = es384_token({{"alg", "ES384"}, {"typ", "JWT"}, {"kid", "k1"}}, claims, nvidia_key_.get());
    }
    response.set_content(ordered_json::array({ordered_json::array({"JWT", token}), ordered_json::object()}).dump(),
                         "application/json");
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
    if (static_cast<int>(nonces().size()) <= t.close_reports) response.set_header("Connection", "close");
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
    const std::string compose = app_compose();
    const evidence::Bytes compose_hash = unhex(sha256_hex(compose));
    spec.mr_config_id[0] = 0x01;
    std::copy(compose_hash.begin(), compose_hash.end(), spec.mr_config_id.begin() + 1);
    std::array<std::uint8_t, 48> rtmr3{};
    ordered_json events = ordered_json::array();
    events.push_back(boot_event("system-ready", {}, rtmr3));
    events.push_back(boot_event("compose-hash", compose_hash, rtmr3));
    events.push_back(boot_event("key-provider", bytes_of(R"({"name":"kms","id":"x"})"), rtmr3));
    if (t.unmeasured_event) events.push_back(boot_event("extra", bytes_of("x"), rtmr3, false));
    spec.rtmr[3] = rtmr3;
    const std::string host = request.get_header_value("Host");
    const std::string served_model =
        t.model_name.value_or(host.starts_with(kShortHost) ? std::string(kShortModel) : std::string(kModel));
    const std::string gpu_evidence =
        ordered_json{{"nonce", nonce},
                     {"evidence_list", ordered_json::array({{{"certificate", "c"}, {"evidence", "e"}}})},
                     {"arch", "HOPPER"}}
            .dump();
    evidence::Bytes quote = intel().quote(spec, pck());
    if (t.flip_quote_byte) quote[200] ^= 0x01;
    ordered_json report = {
        {"model_name", served_model},
        {"signing_address", kAddress},
        {"signing_algo", t.signing_algo},
        {"intel_quote", t.quote_hex.value_or(evidence::to_hex(quote.data(), quote.size()))},
        {"nvidia_payload", gpu_evidence},
        {"info", {{"tcb_info", {{"app_compose", compose}, {"event_log", events}}}}},
        {"tls_cert_fingerprint", t.fingerprint.value_or(fingerprint_)},
    };
    if (t.deploy_log_from_other_enclave) {
      test_support::QuoteSpec other = spec;
      other.rtmr[2][0] ^= 0x01;
      const evidence::Bytes manager_quote = intel().quote(other, pck());
      report["compose_manager_attestation"] = {{"actions", ordered_json::array()},
                                               {"actions_hash", std::string(64, '0')},
                                               {"nonce", nonce},
                                               {"quote", evidence::to_hex(manager_quote.data(), manager_quote.size())}};
    }
    if (t.deployed_files > 0 || t.many_files > 0) {
      ordered_json actions = ordered_json::array();
      actions.push_back({{"action", "compose_manager_started"}, {"image", kManagerImage}});
      for (int i = 0; i < t.many_files; ++i) {
        const std::string file = std::format("f{}.yaml", i);
        nras_.reply("/nearai/cvm-compose-files/" + kCommit + "/" + file, 200, compose_n(i));
        actions.push_back(
            {{"action", "compose_up"}, {"file", file}, {"commit", kCommit}, {"file_sha256", sha256_hex(compose_n(i))}});
      }
      if (t.deployed_files > 0) {
        actions.push_back(
            {{"action", "compose_up"}, {"file", "a.yaml"}, {"commit", kCommit}, {"file_sha256", sha256_hex(compose_a())}});
      }
      if (t.deployed_files > 1) {
        actions.push_back(
            {{"action", "compose_up"}, {"file", "b.yaml"}, {"commit", kCommit}, {"file_sha256", sha256_hex(compose_b())}});
      }
      std::string canonical = "[";
      for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i > 0) canonical += ',';
        evidence::canonical_json(actions[i], canonical);
      }
      canonical += ']';
      const std::string actions_hash = sha256_hex(canonical);
      test_support::QuoteSpec manager = spec;
      const evidence::Bytes digest = unhex(actions_hash);
      std::copy(digest.begin(), digest.end(), manager.report_data.begin());
      for (std::size_t i = 0; i < 32 && i < nonce_bytes.size(); ++i) manager.report_data[32 + i] = nonce_bytes[i];
      const evidence::Bytes manager_quote = intel().quote(manager, pck());
      report["compose_manager_attestation"] = {{"actions", actions},
                                               {"actions_hash", actions_hash},
                                               {"nonce", nonce},
                                               {"quote", evidence::to_hex(manager_quote.data(), manager_quote.size())}};
    }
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

  std::expected<std::string, std::string> chat(std::optional<runtime::CancellationToken> token = std::nullopt,
                                               std::string_view model = kModel) {
    return cloud_test::run_async(io_, chat_completion(std::string(kChatRequest), std::string(model),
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
  ScriptedServer nras_;
  Key nvidia_key_;
  remote::NvidiaKeyCache nvidia_keys_;
  remote::ComposeCache composes_;
  remote::CollateralCache collateral_;
  NearAiConfig config_;
  mutable std::mutex mutex_;
  Tamper tamper_;
  std::vector<std::string> nonces_;
  std::string chat_body_;
  int signature_calls_ = 0;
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

TEST_F(Flow, AFullyVerifiedHostReportsEveryStageAndItsSkippedOnes) {
  common::log::CaptureSink sink(common::log::Level::info);
  const Outcome out = attempt(std::string(kShortModel));
  ASSERT_TRUE(out.result) << out.result.error();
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
  EXPECT_EQ(out.result->deploy_actions, 2u);
  EXPECT_EQ(out.result->model_source,
            (ModelSource{"vllm-a", {kVllmImage}, "acme/short", kRevision, "a.yaml", kCommit}));
  EXPECT_TRUE(out.result->skipped_stages.empty());
  EXPECT_TRUE(sink.contains(common::log::Level::info, kTarget,
                            std::format("Secure enclave verified: host=t.completions.test model=acme/short "
                                        "tcb=UpToDate gpus=1 compose={} images={} skipped=[]",
                                        out.result->compose_hash, kVllmImage)));
  const auto answer = chat(std::nullopt, kShortModel);
  EXPECT_TRUE(answer) << answer.error();
}

TEST_F(Flow, ThirtyTwoDeploymentsAreAllReadAndThirtyThreeSkipTheWeightsStage) {
  auto compose_requests = [this] {
    std::size_t count = 0;
    for (const auto& request : nras_.requests()) count += request.path.starts_with("/nearai/") ? 1 : 0;
    return count;
  };
  tamper({.many_files = 33});
  const Outcome skipped = attempt(std::string(kShortModel));
  ASSERT_TRUE(skipped.result) << skipped.result.error();
  EXPECT_EQ(skipped.result->skipped_stages, std::vector<Stage>{Stage::Weights});
  EXPECT_EQ(skipped.result->model_source, std::nullopt);
  EXPECT_EQ(compose_requests(), 0u);

  tamper({.many_files = 32});
  const Outcome read = attempt(std::string(kShortModel));
  ASSERT_TRUE(read.result) << read.result.error();
  EXPECT_EQ(compose_requests(), 32u);
  EXPECT_TRUE(read.result->skipped_stages.empty());
  ASSERT_TRUE(read.result->model_source);
  EXPECT_EQ(read.result->model_source->weights, "acme/short");
}

TEST_F(Flow, ModelWeightsFromTwoSourcesFailTheWeightsStageAndNothingIsSent) {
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
  services.nearai_model_list = config_.model_list;
  services.nearai = config_;
  app.build(std::move(services));
  tamper({.deployed_files = 1});
  auto reply = app.app().invoke("nearai_verify_model", ordered_json{{"model", "acme/short"}});
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  const auto result = reply.get();
  ASSERT_TRUE(result) << result.error();

  std::vector<std::string> events;
  for (const auto& event : app.backend().events()) {
    if (event.name == "nearai-verification-progress") events.push_back(event.payload_json);
  }
  std::vector<std::string> expected;
  for (const char* stage : {"connect", "model", "hardware", "binding", "software", "deploy", "weights", "gpu"}) {
    expected.push_back(std::format(R"({{"model":"acme/short","stage":"{}"}})", stage));
  }
  EXPECT_EQ(events, expected);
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
    EXPECT_EQ(out.stage, Stage::Gpu);
    const auto answer = chat(std::nullopt, kShortModel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string(kNothingSent) + out.result.error());
    expect_nothing_sent();
  }
}

TEST_F(Flow, AVerifiedChatReturnsTheSignedResponseExactly) {
  common::log::CaptureSink sink(common::log::Level::trace);
  const auto answer = chat(std::nullopt, kShortModel);
  for (const auto& record : sink.records()) {
    EXPECT_EQ(record.message.find(kApiKey), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("\"content\":\"hi\""), std::string::npos) << record.message;
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kChatResponse);
  const auto requests = tee_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/attestation/report");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_EQ(requests[1].body, kChatRequest);
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + std::string(kApiKey));
  EXPECT_EQ(requests[2].method, "GET");
  // The id and the model are percent-encoded in the signature request.
  EXPECT_EQ(requests[2].path, "/v1/signature/chat 1/a");
  EXPECT_EQ(requests[2].header("Authorization"), std::string("Bearer ") + std::string(kApiKey));
}

TEST_F(Flow, ChatAnswersOtherThan200AndAnswersWithoutAnIdAreRefusedBeforeAnySignatureRequest) {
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
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), cases.size());
  EXPECT_EQ(tee_.request_count("/v1/signature/chat 1/a"), 0u);
}

TEST_F(Flow, TheSignatureIsAskedForAtMostFiveTimes) {
  tamper({.signature_misses = 4});
  const auto answer = chat(std::nullopt, kShortModel);
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(tee_.request_count("/v1/signature/chat 1/a"), 5u);

  tamper({.signature_misses = 5});
  signature_calls_ = 0;
  const auto refused = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "NEAR AI did not provide a response signature (HTTP 202)");
  EXPECT_EQ(tee_.request_count("/v1/signature/chat 1/a"), 10u);
  // The chat itself went once per call.
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 2u);
}

TEST_F(Flow, AConnectionClosedAfterTheReportIsAttestedAgainOnceOnly) {
  common::log::CaptureSink sink(common::log::Level::info);
  tamper({.close_reports = 1});
  const auto answer = chat(std::nullopt, kShortModel);
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(tee_.request_count("/v1/attestation/report"), 2u);
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 1u);
  EXPECT_TRUE(sink.contains(common::log::Level::info, kTarget,
                            "NEAR AI connection closed during verification; verifying a new connection"));

  // Both connections closed: the second failure is the answer, no third try.
  tamper({.close_reports = 4});
  const auto refused = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Connection to t.completions.test closed: ")) << refused.error();
  EXPECT_EQ(tee_.request_count("/v1/attestation/report"), 4u);
  EXPECT_EQ(tee_.request_count("/v1/chat/completions"), 1u);
}

TEST_F(Flow, AResponseThatTheAttestedKeyDidNotSignIsWithheld) {
  tamper({.alter_response_after_signing = true});
  auto answer = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The signed response does not match what was received");
  tamper({.signing_secret = 2});
  answer = chat(std::nullopt, kShortModel);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The response was not signed by the attested enclave");
}

// A note run of the "nearai" provider over a real notebook, through the
// application's own back ends with this fixture's hosts.
class NoteRun : public Flow {
 protected:
  static constexpr std::string_view kMeeting = "cloud-run-1";

  void SetUp() override {
    const std::string_view passphrase = "correct horse battery";
    auto opened = database::DatabaseManager::open_encrypted(
        dir_ / database::kNotebookFileName, std::as_bytes(std::span(passphrase.data(), passphrase.size())));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*opened)});
    start_ = common::DateTimeUtc::from_civil(2031, 5, 6, 7, 8, 9, 0).value();
    auto done = state_->db_manager.pool()->with_connection(
        [&](database::Connection& db) -> std::expected<void, std::string> {
          namespace repo = database::repositories;
          if (auto m = repo::MeetingsRepository::create_meeting(db, kMeeting, "Untitled", common::DateTimeUtc::now());
              !m) {
            return m;
          }
          return repo::SummaryProcessesRepository::create_or_reset_process(db, kMeeting, start_);
        });
    ASSERT_TRUE(done.has_value()) << done.error();
    exec("UPDATE meetings SET detected_summary_language = 'en' WHERE id = 'cloud-run-1'");
    exec("INSERT OR REPLACE INTO settings (id, provider, model, whisperModel, nearaiApiKey) "
         "VALUES ('1', 'nearai', 'acme/short', 'large-v3', 'zqx-secret-key')");
  }

  void TearDown() override {
    service::SummaryService::cancel_session(kMeeting);
    if (state_) state_->db_manager.cleanup();
  }

  void exec(std::string_view sql) {
    auto done = state_->db_manager.pool()->with_connection([&](database::Connection& db) { return db.execute(sql); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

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

  service::NoteJob job() {
    service::NoteJob j;
    j.app_data_dir = [this] { return std::expected<std::filesystem::path, std::string>(dir_.path()); };
    j.pool = state_->db_manager.pool();
    j.meeting_id = kMeeting;
    j.transcript = "We agreed to ship the release on Friday after the review.";
    j.provider_id = "nearai";
    j.model_name = std::string(kShortModel);
    j.start_time = start_;
    j.token = service::SummaryService::register_cancellation_token(kMeeting, start_, "nearai");
    j.hooks.backends = std::make_shared<const llm_client::LlmBackends>(llm_client::default_backends({}, config_));
    j.hooks.list_models = []() -> boost::asio::awaitable<service::NearAiModels> {
      co_return std::vector<service::NearAiModel>{{std::string(kShortModel), 65536}};
    };
    return j;
  }

  void run_job(service::NoteJob j) {
    auto runtime = runtime::Runtime::current_thread();
    runtime.block_on(service::SummaryService::process_transcript_background(std::move(j)));
  }

  std::shared_ptr<database::AppState> state_;
  common::DateTimeUtc start_{};
};

TEST_F(NoteRun, ANoteRunWithThePrivateCloudCompletesAgainstTheVerifiedHost) {
  run_job(job());
  EXPECT_EQ(column("status"), "completed") << column("error").value_or("");
  EXPECT_EQ(column("notes_provider"), "nearai");
  EXPECT_GE(tee_.request_count("/v1/chat/completions"), 1u);
  // Each model call attested its own connection first.
  EXPECT_EQ(tee_.request_count("/v1/attestation/report"), tee_.request_count("/v1/chat/completions"));
  std::lock_guard lock(mutex_);
  EXPECT_NE(chat_body_.find("We agreed to ship the release on Friday"), std::string::npos);
}

TEST_F(NoteRun, ANoteRunCancelledDuringTheAttestationEndsWithinASecondAndLeavesNothingOpen) {
  tee_.stall("/v1/attestation/report");
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    if (tee_.wait_for_requests(1)) {
      cancelled_at = std::chrono::steady_clock::now();
      service::SummaryService::cancel_session(kMeeting);
    }
  });
  run_job(job());
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(ended_at - cancelled_at, 1s);
  EXPECT_NE(column("status"), "completed");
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
