/*
 * Opens a channel to the host listed for a model and checks the evidence that host gives about
 * itself before the channel is handed on. The checks run in a fixed order of stages, each building
 * on values proven earlier: one random nonce ties the report, the deploy log and the GPU evidence
 * to this request, and the first quote supplies the measurements the software is compared with. A
 * failed check ends the run with a text, and StageProgress keeps the stage it stopped in. Deploy
 * and weights evidence that cannot be judged is listed as skipped, so a successful result may
 * still be partial.
 */
#include "summary/nearai/attest.h"

#include <openssl/rand.h>

#include <array>
#include <exception>
#include <format>
#include <map>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/codecs.h"
#include "common/log.h"
#include "summary/nearai/evidence/binding.h"
#include "summary/nearai/evidence/compose_checks.h"
#include "summary/nearai/evidence/deploy_log.h"
#include "summary/nearai/evidence/hex.h"
#include "summary/nearai/evidence/model_services.h"
#include "summary/nearai/evidence/quote.h"
#include "summary/nearai/evidence/report.h"

namespace app_lib::summary::nearai {

namespace {

namespace asio = boost::asio;
using evidence::Deployment;
using evidence::ServiceSelection;

struct StageRow {
  Stage stage;
  std::string_view wire;
  std::string_view variant;
};

// Rows must stand in the enum's order, because the two name functions index this table with the
// enum value and do not search it.
constexpr std::array<StageRow, 8> kStages = {{
    {Stage::Connect, "connect", "Connect"},
    {Stage::Model, "model", "Model"},
    {Stage::Hardware, "hardware", "Hardware"},
    {Stage::Binding, "binding", "Binding"},
    {Stage::Software, "software", "Software"},
    {Stage::Deploy, "deploy", "Deploy"},
    {Stage::Weights, "weights", "Weights"},
    {Stage::Gpu, "gpu", "Gpu"},
}};

void begin(StageProgress& progress, Stage stage) {
  // The stage is stored before the callback runs and is not reset on failure, so the caller can
  // read afterwards where the run stopped.
  progress.stage = stage;
  if (progress.callback) progress.callback(stage);
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Gives "[Deploy, Weights]" for two stages and "[]" for none, using variant names; the JSON report
// uses the wire names.
std::string skipped_list(const std::vector<Stage>& stages) {
  std::string out = "[";
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i > 0) out += ", ";
    out += stage_variant_name(stages[i]);
  }
  return out + "]";
}

std::string host_name_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // "[v6]:8443" gives "v6" and "host:8443" gives "host". An opening bracket without a closing
    // one returns the text unchanged.
    return std::string(close == std::string_view::npos ? authority : authority.substr(1, close - 1));
  }
  const std::size_t colon = authority.rfind(':');
  return std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon));
}

// One deployment of the weights stage and the services of it that run.
struct ToRead {
  Deployment deployment;
  // Either the names to look at or, with the flag set, the names to leave out of the whole file.
  ServiceSelection selection;
};

std::vector<ToRead> deployments_to_read(const evidence::Running& running) {
  std::vector<ToRead> out;
  std::map<Deployment, std::vector<std::string>> services;
  // Turns the service-to-deployment map round, so that services from the same deployment share one
  // read of its file.
  for (const auto& [name, entry] : running.by_service) services[entry.second].push_back(name);
  for (auto& [deployment, names] : services) out.push_back({deployment, {std::move(names), false}});
  for (const auto& [file, whole] : running.by_file) {
    // A file deployed as a whole is read with exclusions: services stopped since, and those
    // redeployed after it. If a file started a, b and c, b was stopped and c redeployed, then this
    // read leaves out b and c, and c is covered by its own deployment above.
    ServiceSelection selection{{whole.stopped.begin(), whole.stopped.end()}, true};
    evidence::redeployed_after(running, whole, selection.names);
    out.push_back({whole.deployment, std::move(selection)});
  }
  return out;
}

using ComposeFetch = decltype(NearAiConfig::compose_fetch);

// What one deployment read gave: a text that fails the stage, a note about
// what could not be read, and the services found serving the model.
struct ReadOutcome {
  // Set when the evidence itself is bad, which must fail the stage and not merely leave it
  // undecided.
  std::optional<std::string> fatal;
  // Explains a gap, such as a file that could not be fetched. It does not stop the other reads.
  std::optional<std::string> note;
  std::vector<std::pair<Deployment, evidence::ModelService>> pairs;
};

// Parameters are taken by value because the reads run as separate coroutines, each of which needs
// its own model, source and fetch function in its frame.
asio::awaitable<ReadOutcome> read_deployment(ToRead read, std::string model, remote::ComposeSource source,
                                             ComposeFetch fetch) {
  ReadOutcome out;
  auto compose = co_await fetch(read.deployment, source);
  if (!compose) {
    // Invalid content is fatal, while other fetch errors become a note. An unreachable file
    // therefore leaves the source undecided, but a wrong one fails the stage.
    if (compose.error().kind == remote::ComposeError::Kind::Invalid) {
      out.fatal = std::move(compose.error().message);
    } else {
      out.note = std::move(compose.error().message);
    }
    co_return out;
  }
  auto found = evidence::find_model_services(*compose, read.selection, model);
  if (!found) {
    out.fatal = std::move(found.error());
    co_return out;
  }
  // A service that cannot be read adds a note, and the services that were found are still passed
  // on, so the final agreement sees both.
  if (found->unreadable) out.note = std::format("{} in {} could not be read", *found->unreadable, read.deployment.file);
  for (auto& service : found->found) out.pairs.emplace_back(read.deployment, std::move(service));
  co_return out;
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

// The agreed source of the model's weights, none when it cannot be told,
// or the error that fails the stage. The reads run side by side and are
// taken as they finish; the first one that fails the stage ends it at once
// and cancels the reads still running.
asio::awaitable<std::expected<std::optional<ModelSource>, std::string>> weights_source(
    const std::vector<ToRead>& reads, const std::string& model, const remote::ComposeSource& source,
    const ComposeFetch& fetch) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<ReadOutcome>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(reads.size());
  for (const ToRead& read : reads) {
    // Deferred operations do not start here; the parallel group launches them together.
    ops.push_back(asio::co_spawn(executor, read_deployment(read, model, source, fetch), asio::deferred));
  }
  // Asked after each read finishes. Answering none lets the others continue, while terminal
  // cancels those still running.
  const auto ends_the_stage = [](const std::exception_ptr& error, const ReadOutcome& outcome) {
    return error || outcome.fatal ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  // Cancelling this coroutine cancels every read still running too.
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(ends_the_stage, asio::use_awaitable);
  std::optional<std::string> note;
  std::vector<std::pair<Deployment, evidence::ModelService>> pairs;
  // The order is that of completion, so the read that triggered the cancellation is met before the
  // reads it cancelled, and its error is returned rather than theirs.
  for (const std::size_t index : order) {
    if (errors[index]) co_return fail(std::format("Reading the deployment failed: {}", failure_text(errors[index])));
    ReadOutcome& outcome = results[index];
    if (outcome.fatal) co_return fail(std::move(*outcome.fatal));
    // With several notes, the one from the read that finished last is kept.
    if (outcome.note) note = std::move(outcome.note);
    for (auto& pair : outcome.pairs) pairs.push_back(std::move(pair));
  }
  // Pairs and note go on together, because the sources found can be weighed properly only when it
  // is known that something went unread.
  co_return agree_on_source(std::move(pairs), std::move(note), model);
}

}  // namespace

std::string_view stage_wire_name(Stage stage) { return kStages[static_cast<std::size_t>(stage)].wire; }
std::string_view stage_variant_name(Stage stage) { return kStages[static_cast<std::size_t>(stage)].variant; }

void ignore_progress(Stage) {}

nlohmann::ordered_json to_json(const TeeReport& report) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = report.host;
  out["model"] = report.model;
  out["signingAddress"] = report.signing_address;
  out["tcbStatus"] = report.tcb_status;
  out["advisoryIds"] = report.advisory_ids;
  out["gpuCount"] = report.gpu_count;
  out["composeHash"] = report.compose_hash;
  // An absent value is written as null and not left out, so the report has the same keys in each
  // case.
  out["deployActions"] = report.deploy_actions ? nlohmann::ordered_json(*report.deploy_actions) : nullptr;
  out["tlsKeySha256"] = report.tls_key_sha256;
  out["modelSource"] = report.model_source ? report.model_source->to_json() : nullptr;
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  for (Stage stage : report.skipped_stages) skipped.push_back(stage_wire_name(stage));
  out["skippedStages"] = std::move(skipped);
  return out;
}

// The directory host without its port. attest uses it to recognise hosts that are subdomains of
// it.
std::string completions_domain(const NearAiConfig& config) { return host_name_of(config.model_list.directory_host); }

asio::awaitable<std::expected<Attestation, std::string>> attest(channel::Channel& channel, std::string host,
                                                                std::string model, StageProgress& progress,
                                                                const NearAiConfig& config) {
  // Model: the report for this request, of the model asked for.
  begin(progress, Stage::Model);
  std::array<std::uint8_t, 32> nonce{};
  // Drawn anew for each run, so that evidence recorded for an earlier request fails the nonce
  // checks. RAND_bytes reports success as 1, and any other result must stop the run, since the
  // buffer would not be random.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    co_return fail("Could not draw a random nonce");
  }
  const std::string nonce_hex = evidence::to_hex(nonce);
  auto reply = co_await channel.send(
      channel::Method::get,
      "/v1/attestation/report?include_tls_fingerprint=true&signing_algo=ecdsa&nonce=" + nonce_hex, std::nullopt,
      std::nullopt, config.report_timeout, channel::kResponseLimit);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->status != 200) co_return fail(std::format("{} returned HTTP {} for its attestation", host, reply->status));
  auto report = evidence::read_attestation_report(reply->body);
  if (!report) co_return fail(std::format("{} returned an unexpected attestation: {}", host, report.error()));
  // The host was chosen from a directory, so the model it reports is compared with the one asked
  // for before further work is done.
  if (report->model_name != model) {
    co_return fail(std::format("{} is serving {}, not {}", host, report->model_name, model));
  }
  // The request asked for ecdsa, and a report naming another algorithm would not fit the signing
  // address taken from it below.
  if (report->signing_algo != "ecdsa") co_return fail("Unexpected response signing algorithm");

  // Hardware: a genuine, current TDX quote.
  begin(progress, Stage::Hardware);
  auto quote = evidence::decode_hex("TDX quote", report->intel_quote);
  if (!quote) co_return fail("The TDX quote is not valid hex");
  const remote::IntelQuotes intel(config.intel);
  // Fetched once for this quote and used again for the deploy log's quote further down.
  auto collateral = co_await intel.fetch_collateral(*quote);
  if (!collateral) co_return fail(std::move(collateral.error()));
  auto verified = intel.verify_quote(*quote, *collateral);
  if (!verified) co_return fail(std::move(verified.error()));
  auto td = td_report(*verified);
  if (!td) co_return fail(std::move(td.error()));

  // Binding: this connection's key and this request's nonce.
  begin(progress, Stage::Binding);
  const std::string tls_key = evidence::to_hex(channel.key_hash());
  // Ties the report to this very connection, so a genuine report relayed from another host is
  // refused. Hex digits may come in either case.
  if (!common::equal_ignoring_ascii_case(report->tls_cert_fingerprint, tls_key)) {
    co_return fail("This connection's TLS key is not the attested one");
  }
  // The fingerprint and signing address are plain report fields until this point. The quoted
  // report data must cover both along with the nonce, which is what gives the comparison above its
  // weight.
  if (auto bound = evidence::check_report_data(td->report_data, report->signing_address,
                                               report->tls_cert_fingerprint, nonce);
      !bound) {
    co_return fail(std::move(bound.error()));
  }

  // Software: the boot events and the measured application compose.
  begin(progress, Stage::Software);
  const evidence::TcbInfo& tcb = report->info.tcb_info;
  // The event log is plain data as received. Replaying it must arrive at the register value in the
  // verified quote, and only then are its events used for the compose check.
  auto events = evidence::replay_rtmr3(tcb.event_log, td->rtmr[3]);
  if (!events) co_return fail(std::move(events.error()));
  // Compares the application compose with the quoted configuration id and the replayed events. The
  // hash it returns is the one shown in the report.
  auto compose_hash = evidence::check_app_compose(tcb.app_compose, td->mr_config_id, *events);
  if (!compose_hash) co_return fail(std::move(compose_hash.error()));

  TeeReport tee;
  tee.host = host;
  tee.model = model;
  tee.signing_address = report->signing_address;
  tee.tcb_status = verified->status;
  tee.advisory_ids = verified->advisory_ids;
  tee.compose_hash = evidence::to_hex(*compose_hash);
  tee.tls_key_sha256 = tls_key;

  // Deploy: the deploy manager's log, quoted by the same enclave.
  begin(progress, Stage::Deploy);
  // Becomes true only if the deploy log came from a manager that the measured compose accounts
  // for. Otherwise the log's actions are no basis for judging the weights.
  bool weights_checkable = false;
  if (const auto& manager = report->compose_manager_attestation) {
    auto manager_quote = evidence::decode_hex("deploy log quote", manager->quote);
    if (!manager_quote) co_return fail("The deploy log quote is not valid hex");
    auto manager_verified = intel.verify_quote(*manager_quote, *collateral);
    if (!manager_verified) co_return fail(std::move(manager_verified.error()));
    auto manager_td = td_report(*manager_verified);
    if (!manager_td) co_return fail(std::move(manager_td.error()));
    // The second quote may be genuine and still come from elsewhere. Without this comparison,
    // another enclave's deploy log could vouch for this host.
    if (!same_enclave(*td, *manager_td)) co_return fail("The deploy log comes from a different enclave");
    // Taken from the compose that was checked above, so the manager is held against images that
    // were measured.
    const auto images = evidence::measured_manager_images(tcb.app_compose);
    auto checked = evidence::check_compose_manager(*manager, manager_td->report_data, nonce, images);
    if (!checked) co_return fail(std::move(checked.error()));
    // The count of actions is reported even if the manager turns out not to be measured; in that
    // case the stage is also listed as skipped.
    tee.deploy_actions = checked->actions;
    if (checked->measured_manager) {
      weights_checkable = true;
    } else {
      tee.skipped_stages.push_back(Stage::Deploy);
    }
  } else {
    const std::string domain = completions_domain(config);
    // A missing log is an error for a host below the completions domain that meets the length
    // limit. For others it is recorded as skipped. The leading dot keeps the domain itself and
    // names that merely end alike from matching.
    if (host.size() >= 20 && host.ends_with("." + domain)) {
      co_return fail("This NEAR AI host did not return its deploy log");
    }
    tee.skipped_stages.push_back(Stage::Deploy);
  }

  // Weights: every running deployment agrees on one source.
  begin(progress, Stage::Weights);
  if (weights_checkable) {
    const auto& manager = *report->compose_manager_attestation;
    const auto running = evidence::running_services(manager.actions);
    const auto reads = deployments_to_read(running);
    // With too many deployments none is read, because agreement among a part of them would not
    // show what the rest serve.
    if (reads.empty() || reads.size() > kMaxDeploymentReads) {
      tee.skipped_stages.push_back(Stage::Weights);
    } else {
      // The reads, model and settings are passed by reference, which holds because this frame
      // keeps them until the await returns.
      auto source = co_await weights_source(reads, model, config.compose, config.compose_fetch);
      if (!source) co_return fail(std::move(source.error()));
      // A source without a revision does not pin the weights, so the stage counts as skipped
      // although the source is still reported. The test has to come before the move below.
      if (!*source || !(*source)->revision) tee.skipped_stages.push_back(Stage::Weights);
      tee.model_source = std::move(*source);
    }
  } else {
    tee.skipped_stages.push_back(Stage::Weights);
  }

  // Gpu: NVIDIA vouches for the GPUs, for this nonce.
  begin(progress, Stage::Gpu);
  // Uses the same nonce as the report, in its hex form, so GPU evidence from another request does
  // not pass.
  auto gpus = co_await remote::verify_gpus(report->nvidia_payload, nonce_hex, config.nvidia);
  if (!gpus) co_return fail(std::move(gpus.error()));
  tee.gpu_count = *gpus;

  // Serves the log line alone: "unread" marks a run in which no source was settled, as opposed to
  // an empty image list.
  std::string images = "unread";
  if (tee.model_source) {
    images.clear();
    for (std::size_t i = 0; i < tee.model_source->images.size(); ++i) {
      if (i > 0) images += ", ";
      images += tee.model_source->images[i];
    }
  }
  common::log::info(kTarget, "Secure enclave verified: host={} model={} tcb={} gpus={} compose={} images={} skipped={}",
                    tee.host, tee.model, tee.tcb_status, tee.gpu_count, tee.compose_hash, images,
                    skipped_list(tee.skipped_stages));
  // Copied first, because moving the report into the result would leave its address field without
  // a dependable value.
  std::string address = tee.signing_address;
  co_return Attestation{std::move(tee), std::move(address)};
}

asio::awaitable<std::expected<AttestedChannel, std::string>> open_and_attest(std::string model,
                                                                             StageProgress& progress,
                                                                             NearAiConfig config) {
  begin(progress, Stage::Connect);
  auto hosts = co_await tee_hosts(config.model_list);
  if (!hosts) co_return fail(std::move(hosts.error()));
  // Points into the host list, which therefore has to live until the attestation below has
  // finished.
  const std::string* host = nullptr;
  for (const auto& [id, name] : *hosts) {
    if (id == model) {
      host = &name;
      break;
    }
  }
  if (host == nullptr) co_return fail(std::format("NEAR AI does not list a TEE host for {}", model));
  // The connection attested here is the one returned. Opening a new one for later requests would
  // lose the tie between the attested key and the traffic.
  auto channel = co_await channel::Channel::open(*host, config.channel);
  if (!channel) co_return fail(std::move(channel.error()));
  auto attested = co_await attest(*channel, *host, model, progress, config);
  if (!attested) co_return fail(std::move(attested.error()));
  co_return AttestedChannel{std::move(*channel), std::move(attested->report), std::move(attested->signing_address)};
}

}  // namespace app_lib::summary::nearai
