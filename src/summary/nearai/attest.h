#pragma once
// Whether one TEE host of the private cloud may receive a request: its
// attestation report, fetched on the very connection that will carry the
// request with a fresh nonce, checked stage by stage (the model, the Intel
// TDX quote, the binding of this TLS key, the measured software, the deploy
// log, the model weights' source, NVIDIA's GPU evidence). Nothing is sent to
// a host unless this succeeded on its connection.
//
//   StageProgress progress;                      // or with a callback
//   auto attested = co_await open_and_attest("z-ai/glm-5.3-flash", progress);
//   if (!attested) ... attested.error(), progress.stage is where it stopped
//   co_await attested->channel.send(...);
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "summary/nearai/channel.h"
#include "summary/nearai/evidence/collateral_fetch.h"
#include "summary/nearai/gpu_evidence.h"
#include "summary/nearai/model_source.h"
#include "summary/nearai/models.h"

namespace app_lib::summary::nearai {

enum class Stage { Connect, Model, Hardware, Binding, Software, Deploy, Weights, Gpu };

// "connect", "model", ... as events and replies carry them.
std::string_view stage_wire_name(Stage stage);
// "Connect", "Model", ... as the log line writes them.
std::string_view stage_variant_name(Stage stage);

// Lent by the caller: before each stage begins, the stage is written here
// and then the callback is called with it, so after a failure `stage`
// names the stage that failed.
struct StageProgress {
  std::function<void(Stage)> callback{};
  Stage stage = Stage::Connect;
};

// The callback of callers that report nothing.
void ignore_progress(Stage stage);

// One verified host, for the user to see.
struct TeeReport {
  std::string host;
  std::string model;
  std::string signing_address;
  std::string tcb_status;
  std::vector<std::string> advisory_ids;
  std::uint64_t gpu_count = 0;
  std::string compose_hash;  // 64 lower-case hex digits
  std::optional<std::uint64_t> deploy_actions;
  std::string tls_key_sha256;  // 64 lower-case hex digits
  std::optional<ModelSource> model_source;
  std::vector<Stage> skipped_stages;  // at most Deploy then Weights
};

// {"host","model","signingAddress","tcbStatus","advisoryIds","gpuCount",
//  "composeHash","deployActions","tlsKeySha256","modelSource","skippedStages"}
nlohmann::ordered_json to_json(const TeeReport& report);

inline constexpr std::chrono::milliseconds kReportTimeout{60'000};
inline constexpr std::chrono::milliseconds kChatTimeout{900'000};
inline constexpr std::chrono::milliseconds kSignatureTimeout{60'000};
inline constexpr std::chrono::milliseconds kSignatureRetryWait{1'000};
// Deployments read in the weights stage at most; more skips the stage.
inline constexpr std::size_t kMaxDeploymentReads = 32;

// Every outside address, trust anchor, clock and deadline of a private
// cloud exchange. Release builds use these defaults; only the test harness
// and tests build another one.
struct NearAiConfig {
  // Also the completions domain: TEE hosts below the directory's host
  // must return their deploy log.
  ModelListConfig model_list{};
  channel::ChannelOptions channel{};
  remote::IntelConfig intel{};
  remote::ComposeSource compose{};
  // How one deployment's compose file is read; tests replace it to make a
  // read that fails to run.
  std::function<boost::asio::awaitable<std::expected<std::string, remote::ComposeError>>(
      const evidence::Deployment&, const remote::ComposeSource&)>
      compose_fetch = [](const evidence::Deployment& deployment, const remote::ComposeSource& source) {
        return remote::fetch_compose(deployment, source);
      };
  remote::NvidiaService nvidia{};
  std::chrono::milliseconds report_timeout = kReportTimeout;
  std::chrono::milliseconds chat_timeout = kChatTimeout;
  std::chrono::milliseconds signature_timeout = kSignatureTimeout;
  std::chrono::milliseconds signature_retry_wait = kSignatureRetryWait;
};

// The host name of the directory host (without its port).
std::string completions_domain(const NearAiConfig& config);

struct Attestation {
  TeeReport report;
  std::string signing_address;
};

struct AttestedChannel {
  channel::Channel channel;
  TeeReport report;
  std::string signing_address;
};

// Runs every stage over `channel`, an open connection to `host`.
boost::asio::awaitable<std::expected<Attestation, std::string>> attest(channel::Channel& channel, std::string host,
                                                                       std::string model, StageProgress& progress,
                                                                       const NearAiConfig& config);

// Finds the model's TEE host in the directory, opens a new connection to it
// and attests it. Nothing is cached between calls. "NEAR AI does not list a
// TEE host for {model}" before any connection when the directory has none.
boost::asio::awaitable<std::expected<AttestedChannel, std::string>> open_and_attest(std::string model,
                                                                                    StageProgress& progress,
                                                                                    NearAiConfig config = {});

}  // namespace app_lib::summary::nearai
