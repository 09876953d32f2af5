// A loopback TEE host for the private cloud: the endpoint directory, the
// host itself (reports for any nonce, chat completions, signatures), and the
// NVIDIA and compose-file services, each with tamper switches, and the
// configuration that points the attestation flow at them. Every request the
// servers receive is recorded, so a test can show what never reached them.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_quote/intel_kit.h"
#include "summary/nearai/attest.h"
#include "summary/nearai/chat.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::summary::nearai::tee_kit {

inline constexpr std::string_view kDirectory = "completions.test";
inline constexpr std::string_view kTeeHost = "tee-1.completions.test";
inline constexpr std::string_view kModel = "acme/model";
// Shorter than 20 characters: a host that need not return a deploy log.
inline constexpr std::string_view kShortHost = "t.completions.test";
inline constexpr std::string_view kShortModel = "acme/short";
// The same host listed by a directory reached as 127.0.0.1 (the harness).
inline constexpr std::string_view kLoopbackShortHost = "t.127.0.0.1";
inline constexpr std::string_view kNras = "nras.test";
inline constexpr std::string_view kChatRequest = R"({"model":"acme/short","messages":[{"role":"user","content":"hi"}]})";
inline constexpr std::string_view kChatResponse = R"({"id":"chat 1/a","choices":[{"message":{"content":"notes"}}]})";
inline constexpr std::string_view kAddress = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
inline constexpr std::string_view kApiKey = "zqx-secret-key";

inline const std::string kManagerImage = "nearaidev/compose-manager@sha256:" + std::string(64, 'b');
inline const std::string kVllmImage = "registry/vllm@sha256:" + std::string(64, 'e');
inline const std::string kRevision(40, 'c');
inline const std::string kCommit(40, 'f');

std::string sha256_hex(std::string_view text);
// The app compose document the honest host's quote measures.
std::string app_compose();

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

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

struct TeeHost {
  TeeHost();
  TeeHost(const TeeHost&) = delete;
  TeeHost& operator=(const TeeHost&) = delete;

  // Quotes from `kit` (which outlives the host) instead of the shared kit on
  // its fixed date.
  void use_intel(const test_support::IntelKit& kit);
  // The harness's test configuration reaching these servers on 127.0.0.1
  // with no name resolution; the NVIDIA tokens then name that origin.
  std::string harness_config(const std::string& pcs_base, const std::filesystem::path& intel_root);

  void tamper(Tamper t);
  std::vector<std::string> nonces() const;
  void serve_report(const httplib::Request& request, httplib::Response& response);
  void serve_gpu(const httplib::Request& request, httplib::Response& response);

  fennelstow_test::TempDir dir_{"cloud-flow"};
  test_support::TestAuthority authority_;
  test_support::ScriptedServer directory_;
  test_support::Leaf leaf_;
  test_support::ScriptedServer tee_;
  std::string fingerprint_;
  std::string other_fingerprint_;
  test_support::ScriptedServer nras_;
  Key nvidia_key_;
  remote::NvidiaKeyCache nvidia_keys_;
  remote::ComposeCache composes_;
  remote::CollateralCache collateral_;
  NearAiConfig config_;
  mutable std::mutex mutex_;
  Tamper tamper_;
  std::vector<std::string> nonces_;
  const test_support::IntelKit* intel_ = nullptr;
  test_support::Pck intel_pck_;
  std::string chat_body_;
  int signature_calls_ = 0;
};

}  // namespace app_lib::summary::nearai::tee_kit
