/*
 * Runs a whole private-cloud deployment on loopback: the constructor registers the servers'
 * handlers and fills `config_` so that the attestation flow reaches them and trusts their
 * certificates. A report request takes a copy of the tamper settings, then derives the quote, the
 * boot log and the optional deploy log from the same nonce and compose text, so they agree unless
 * a switch spoils one of them. The signature handler hashes the last chat body received, so a chat
 * request has to come before it. State shared by the handlers and the test's own calls is guarded
 * by `mutex_`, but `config_` and the choice of Intel kit are not, so those are settled before
 * requests arrive.
 */
#include "tee_kit.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <chrono>
#include <format>

#include <nlohmann/json.hpp>

#include "cloud_quote/intel_kit.h"
#include "common/codecs.h"
#include "summary/nearai/evidence/deploy_log.h"
#include "summary/nearai/evidence/hex.h"
#include "summary/nearai/evidence/signature.h"
#include "support/jose_kit.h"

namespace app_lib::summary::nearai::tee_kit {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::IntelKit;
using test_support::ScriptedServer;

// Built on the first call and kept for the process, so the configured root, the stored collateral
// and the quotes of every host on the shared kit belong together.
IntelKit& intel() {
  static IntelKit kit;
  return kit;
}

const test_support::Pck& pck() {
  static const test_support::Pck issued = intel().issue_pck({});
  return issued;
}

std::string der_of(const std::string& pem) { return test_support::certificate_der(pem); }

// Text that does not decode gives no bytes rather than an error. A malformed nonce therefore
// leaves the nonce half of REPORTDATA unfilled, and a malformed fingerprint adds nothing to the
// bound hash.
evidence::Bytes unhex(std::string_view text) {
  auto bytes = evidence::decode_hex("test", text);
  return bytes ? *bytes : evidence::Bytes{};
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return evidence::to_hex(digest);
}

namespace {

// Hashes `a` followed by `b` as one message; with `b` left out it is the plain SHA-384 of `a`.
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
  // Being constexpr, its bytes fit the brace list below without narrowing casts.
  constexpr std::uint32_t kType = 134217729;
  // The digest covers the type in little-endian order, then ':', the name, ':' and the raw
  // payload. 134217729 is 0x08000001, so the bytes begin 01 00 00 08; the event "extra" with
  // payload "x" measures 12 bytes in all.
  evidence::Bytes measured = {kType & 0xFF, (kType >> 8) & 0xFF, (kType >> 16) & 0xFF, kType >> 24, ':'};
  measured.insert(measured.end(), name.begin(), name.end());
  measured.push_back(':');
  measured.insert(measured.end(), payload.begin(), payload.end());
  const auto digest = sha384(measured);
  // The new register is SHA-384 of the old register followed by the digest, so the order of events
  // matters. Without `extend` the event is still logged with a correct digest, but replaying the
  // log no longer gives the quoted register.
  if (extend) rtmr3 = sha384(rtmr3, digest);
  // The name can be moved away here because its bytes are already in `measured`.
  return {{"imr", 3},
          {"event_type", kType},
          {"digest", evidence::to_hex(digest)},
          {"event", std::move(name)},
          {"event_payload", evidence::to_hex(payload.data(), payload.size())}};
}


// The deployed compose files the raw-file host serves: one serving the
// model's own weights, one serving other weights under its name.
std::string compose_a() {
  // The same function supplies the served file and the text hashed into the deploy log, so an edit
  // here, even to whitespace, keeps the two in step.
  return "services:\n  vllm-a:\n    image: \"" + kVllmImage + "\"\n    command: \"vllm serve acme/short --revision " +
         kRevision + "\"\n";
}
std::string compose_b() {
  return "services:\n  vllm-b:\n    image: \"" + kVllmImage +
         "\"\n    command: \"vllm serve other/weights --served-model-name acme/short --revision " + kRevision +
         "\"\n";
}

// The number goes into the service name, so each file has its own text and hash: 2 gives the
// service vllm-2, logged as f2.yaml.
std::string compose_n(int n) {
  return std::format("services:\n  vllm-{}:\n    image: \"{}\"\n    command: \"vllm serve acme/short --revision {}\"\n", n,
                     kVllmImage, kRevision);
}

}  // namespace

std::string app_compose() {
  // ordered_json keeps the keys as written, so each call yields the same bytes and therefore the
  // same compose hash.
  return ordered_json{{"manifest_version", 2},
                      {"docker_compose_file", "services:\n  manager:\n    image: " + kManagerImage + "\n"},
                      {"public_logs", false},
                      {"kms_enabled", true},
                      {"local_key_provider_enabled", false}}
      .dump();
}

namespace {


std::string b64url(std::string_view bytes) { return common::base64url_encode(bytes); }

using test_support::es384_token;
using test_support::jwk_of;

// The MAC covers the encoded header and claims joined by a dot, exactly as sent. The key is
// symmetric, while the published key set holds only the EC key.
std::string hs384_token(const ordered_json& header, const ordered_json& claims) {
  const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  unsigned char mac[48];
  unsigned int length = 0;
  // The 6 is the byte length of the literal key and has to change with it.
  HMAC(EVP_sha384(), "secret", 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), length));
}

// The EIP-191 signature of `text` by the secp256k1 key `secret`, r‖s‖v in hex.
std::string eth_sign(std::string_view text, std::uint8_t secret) {
  std::array<std::uint8_t, 32> key{};
  // The key is a 32-byte big-endian scalar, so a small secret sits in the last byte. It must not
  // be 0, which is no valid secp256k1 key.
  key[31] = secret;
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const auto digest = evidence::personal_message_digest(text);
  secp256k1_ecdsa_recoverable_signature signature;
  secp256k1_ecdsa_sign_recoverable(context, &signature, digest.data(), key.data(), nullptr, nullptr);
  std::array<std::uint8_t, 65> out{};
  int recovery_id = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context, out.data(), &recovery_id, &signature);
  // The compact form fills the first 64 bytes; the last one holds the bare recovery id, without
  // the 27 that Ethereum wallets often add.
  out[64] = static_cast<std::uint8_t>(recovery_id);
  secp256k1_context_destroy(context);
  return evidence::to_hex(out);
}


}  // namespace

// Members are built in the order the class declares them, not the order written here: `authority_`
// must precede the servers it issues certificates for, and `leaf_` must precede `tee_` and
// `fingerprint_`.
TeeHost::TeeHost()
    : directory_(authority_.issue({.dns = {std::string(kDirectory)}, .ip = {"127.0.0.1"}})),
      leaf_(authority_.issue({.dns = {std::string(kTeeHost), std::string(kShortHost), std::string(kLoopbackShortHost)}})),
      tee_(leaf_),
      fingerprint_(test_support::spki_sha256_hex(leaf_.cert_pem)),
      other_fingerprint_(test_support::spki_sha256_hex(authority_.leaf_for(std::string(kTeeHost)).cert_pem)),
      nras_(authority_.issue({.dns = {std::string(kNras)}, .ip = {"127.0.0.1"}})),
      nvidia_key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")) {
  const std::string directory = std::format("{}:{}", kDirectory, directory_.port());
  config_.model_list.directory_host = directory;
  config_.model_list.catalogue_host = directory;
  // Pins the invented name to loopback, so no DNS lookup is needed while the URL and the
  // certificate keep the name.
  config_.model_list.client.resolve = {{std::string(kDirectory), directory_.port(), "127.0.0.1"}};
  config_.nvidia.base = std::format("https://{}:{}", kNras, nras_.port());
  // Only the path of root.pem is stored here; the file itself is written a few lines down, before
  // the constructor returns.
  config_.nvidia.fetch.client = {.resolve = {{std::string(kNras), nras_.port(), "127.0.0.1"}},
                                 .ca_file = (dir_ / "root.pem").string()};
  // The configuration points into this object, here and for the other two caches, so a copy of
  // `config_` must not be used after the host is gone.
  config_.nvidia.cache = &nvidia_keys_;
  config_.compose.raw_file_base = config_.nvidia.base;
  config_.compose.fetch.client = config_.nvidia.fetch.client;
  config_.compose.cache = &composes_;
  // Retries follow at once, so tests using `signature_misses` do not wait.
  config_.signature_retry_wait = 0ms;
  config_.model_list.client.ca_file = authority_.write_root(dir_ / "root.pem").string();
  config_.model_list.direct = true;
  config_.channel.trust_anchors = {der_of(authority_.root_pem())};
  // Whatever TEE host is asked for, the connection goes to `tee_`; one server thus plays all the
  // listed hosts.
  config_.channel.connector = [port = tee_.port()](std::string_view) {
    return channel::Dial{"127.0.0.1", std::to_string(port)};
  };
  config_.intel.root_der = intel().root_der();
  // Pinned to the kit's own date, so its certificates and collateral do not expire as real time
  // passes.
  config_.intel.wall_clock = [] { return intel().now(); };
  // Nothing listens here: the collateral below is the only one there is.
  config_.intel.pcs_base = "https://127.0.0.1:1";
  config_.intel.cache = &collateral_;
  collateral_.store("00906ED50000/platform", std::chrono::steady_clock::now(), intel().collateral({}));

  // Two hosts are listed for acme/model and one for acme/short. The certificate of `tee_` names
  // the first and the last, not tee-2.
  directory_.reply("/endpoints", 200,
                   R"({"endpoints":[{"domain":"tee-1.completions.test","models":["acme/model"]},)"
                   R"({"domain":"tee-2.completions.test","models":["acme/model"]},)"
                   R"({"domain":"t.completions.test","models":["acme/short"]}]})",
                   "application/json");
  tee_.on("/v1/attestation/report",
          [this](const httplib::Request& request, httplib::Response& response) { serve_report(request, response); });
  tee_.on("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // Kept byte for byte because the signed text includes its hash; a later chat request replaces
    // it.
    chat_body_ = request.body;
    response.status = tamper_.chat_status;
    // `chat_reply` changes only what is sent. The signature handler goes on hashing
    // `kChatResponse`, so a different reply no longer matches its signature.
    response.set_content(tamper_.chat_reply.value_or(std::string(kChatResponse)), "application/json");
  });
  // The path ends in the id found in `kChatResponse`; its space and slash oblige a client to
  // escape it.
  tee_.on("/v1/signature/chat 1/a", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // With `signature_misses` at 2, calls 0 and 1 get the 202 and the third is signed. The count
    // runs over the host's lifetime and `tamper()` does not reset it.
    if (signature_calls_++ < tamper_.signature_misses) {
      // Not 404: the test server ends the connection after any error
      // status, and a channel is never reopened.
      response.status = 202;
      response.set_content("not signed yet", "text/plain");
      return;
    }
    const std::string signed_response =
        tamper_.alter_response_after_signing ? std::string(kChatResponse) + " " : std::string(kChatResponse);
    // The signed text is model, request hash and response hash joined by colons; the model is
    // taken from the query, not from the chat body.
    const std::string text = std::format("{}:{}:{}", request.get_param_value("model"), sha256_hex(chat_body_),
                                         sha256_hex(signed_response));
    // The address stays `kAddress` whatever `signing_secret` is, so another secret gives a
    // signature that recovers to a different address.
    response.set_content(ordered_json{{"text", text},
                                      {"signature", eth_sign(text, tamper_.signing_secret)},
                                      {"signing_address", kAddress},
                                      {"signature_kind", "provider_tee"}}
                             .dump(),
                         "application/json");
  });
  // Both files are served whatever the tamper settings; `deployed_files` decides only which of
  // them the deploy log mentions.
  nras_.reply("/nearai/cvm-compose-files/" + kCommit + "/a.yaml", 200, compose_a());
  nras_.reply("/nearai/cvm-compose-files/" + kCommit + "/b.yaml", 200, compose_b());
  nras_.on("/.well-known/jwks.json", [this](const httplib::Request&, httplib::Response& response) {
    // The key id "k1" has to match the `kid` in the token headers that `serve_gpu` writes.
    response.set_content(ordered_json{{"keys", ordered_json::array({jwk_of(nvidia_key_.get(), "k1")})}}.dump(),
                         "application/json");
  });
  nras_.on("/v3/attest/gpu", [this](const httplib::Request& request, httplib::Response& response) {
    serve_gpu(request, response);
  });
}

void TeeHost::serve_gpu(const httplib::Request& request, httplib::Response& response) {
  GpuToken kind;
  {
    std::lock_guard lock(mutex_);
    kind = tamper_.gpu;
  }
  // Parsing without exceptions turns a malformed body into a discarded value, which is not an
  // object and so yields an empty nonce.
  const auto evidence = nlohmann::json::parse(request.body, nullptr, false);
  const std::string nonce = evidence.is_object() ? evidence.value("nonce", "") : "";
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The issuer is read at request time, so tokens follow the base that `harness_config` sets.
  // Expiry is 300 seconds either side of the real clock, not of the Intel kit's date.
  ordered_json claims = {{"iss", kind == GpuToken::OtherIssuer ? "https://other.test" : config_.nvidia.base},
                         {"exp", kind == GpuToken::Expired ? now - 300 : now + 300},
                         {"x-nvidia-overall-att-result", true},
                         {"eat_nonce", nonce}};
  std::string token;
  // `OtherIssuer` and `Expired` take the default branch: their signature is genuine and a single
  // claim is wrong. The unsigned token ends in a dot with nothing after it.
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
  // The explicit `array` calls matter: nlohmann reads a bare braced pair that starts with a string
  // as an object member, not as a two-element array.
  response.set_content(ordered_json::array({ordered_json::array({"JWT", token}), ordered_json::object()}).dump(),
                       "application/json");
}

// Replaces the quoting kit, its PCK and the configured root together. The clock and the stored
// collateral in `config_` remain those of the shared kit. Nothing is locked, so call it before any
// report is requested.
void TeeHost::use_intel(const test_support::IntelKit& kit) {
  intel_ = &kit;
  intel_pck_ = kit.issue_pck({});
  config_.intel.root_der = kit.root_der();
}

std::string TeeHost::harness_config(const std::string& pcs_base, const std::filesystem::path& intel_root) {
  config_.nvidia.base = std::format("https://127.0.0.1:{}", nras_.port());
  // Only hosts below the directory's own name are listed.
  directory_.reply("/endpoints", 200,
                   std::format(R"({{"endpoints":[{{"domain":"{}","models":["acme/short"]}}]}})", kLoopbackShortHost),
                   "application/json");
  // The directory and the catalogue are one server. The Intel service address and root come from
  // the caller, as this host runs no such service.
  return ordered_json{{"nearai_catalogue_host", std::format("127.0.0.1:{}", directory_.port())},
                      {"nearai_directory_host", std::format("127.0.0.1:{}", directory_.port())},
                      {"nearai_tee_address", std::format("127.0.0.1:{}", tee_.port())},
                      {"intel_pcs_base", pcs_base},
                      {"intel_root_file", intel_root.string()},
                      {"nvidia_attestation_base", config_.nvidia.base},
                      {"compose_file_base", config_.nvidia.base},
                      {"ca_file", (dir_ / "root.pem").string()}}
      .dump();
}

void TeeHost::tamper(Tamper t) {
  std::lock_guard lock(mutex_);
  // Replaces the whole set, so switches left out of `t` return to their defaults. The nonces and
  // the signature count carry on.
  tamper_ = std::move(t);
}

std::vector<std::string> TeeHost::nonces() const {
  std::lock_guard lock(mutex_);
  return nonces_;
}

void TeeHost::serve_report(const httplib::Request& request, httplib::Response& response) {
  Tamper t;
  std::string nonce = request.get_param_value("nonce");
  {
    std::lock_guard lock(mutex_);
    t = tamper_;
    // Recorded before any failure is chosen, so `nonces()` also lists requests answered with an
    // error or a canned body.
    nonces_.push_back(nonce);
  }
  // `nonces()` locks `mutex_` again, so it has to come after the block above has released it. The
  // current request is already counted: with `close_reports` at 2, the first two reports close and
  // the third does not.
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
  // `bound_fingerprint` alters only the hash inside the quote, and `fingerprint` only the field
  // reported beside it, so either one alone makes them disagree.
  const evidence::Bytes key = unhex(t.bound_fingerprint.value_or(fingerprint_));
  bound.insert(bound.end(), key.begin(), key.end());
  test_support::QuoteSpec spec;
  // The first 32 bytes of REPORTDATA are the hash of address and TLS key fingerprint; the nonce
  // takes the other 32.
  SHA256(bound.data(), bound.size(), spec.report_data.data());
  const evidence::Bytes nonce_bytes = unhex(t.stale_nonce ? std::string(64, '7') : nonce);
  // A longer nonce is cut at 32 bytes and a shorter one leaves the rest as it was. The stale nonce
  // is 32 bytes of 0x77.
  for (std::size_t i = 0; i < 32 && i < nonce_bytes.size(); ++i) spec.report_data[32 + i] = nonce_bytes[i];
  if (t.debug_td) spec.td_attributes[0] = 0x01;
  const std::string compose = app_compose();
  const evidence::Bytes compose_hash = unhex(sha256_hex(compose));
  // Byte 0 is 0x01 and the compose hash fills bytes 1 to 32. The same hash is the payload of the
  // compose-hash event, and the report carries the text it was taken from.
  spec.mr_config_id[0] = 0x01;
  std::copy(compose_hash.begin(), compose_hash.end(), spec.mr_config_id.begin() + 1);
  std::array<std::uint8_t, 48> rtmr3{};
  ordered_json events = ordered_json::array();
  events.push_back(boot_event("system-ready", {}, rtmr3));
  events.push_back(boot_event("compose-hash", compose_hash, rtmr3));
  events.push_back(boot_event("key-provider", bytes_of(R"({"name":"kms","id":"x"})"), rtmr3));
  if (t.unmeasured_event) events.push_back(boot_event("extra", bytes_of("x"), rtmr3, false));
  // Copied only after the last event, since each measured one changes the register.
  spec.rtmr[3] = rtmr3;
  const std::string host = request.get_header_value("Host");
  // Both short hosts begin with "t.", while "tee-1." does not, so the Host header alone selects
  // the model.
  const std::string served_model =
      t.model_name.value_or(host.starts_with("t.") ? std::string(kShortModel) : std::string(kModel));
  // Sent as a JSON string inside the report. It carries the nonce asked for even under
  // `stale_nonce`, and `serve_gpu` copies that nonce into its token when the payload is posted
  // there.
  const std::string gpu_evidence =
      ordered_json{{"nonce", nonce},
                   {"evidence_list", ordered_json::array({{{"certificate", "c"}, {"evidence", "e"}}})},
                   {"arch", "HOPPER"}}
          .dump();
  // Kit and PCK are switched by the same test, so a quote is never made by one kit with the
  // other's certificate.
  const test_support::IntelKit& kit = intel_ ? *intel_ : intel();
  const test_support::Pck& kit_pck = intel_ ? intel_pck_ : pck();
  evidence::Bytes quote = kit.quote(spec, kit_pck);
  // Changed after the quote is made, so its signature is not renewed. When `quote_hex` is set, it
  // replaces this quote and the flip has no effect.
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
    // XOR guarantees a different register whatever its value. All else is copied from the host's
    // quote, and a deploy log built further down would overwrite this one.
    other.rtmr[2][0] ^= 0x01;
    const evidence::Bytes manager_quote = kit.quote(other, kit_pck);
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
      // Registered while the report is being built, so each file can be fetched by the time the
      // client reads the log naming it.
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
    // The hash is taken over the canonical form of each action, joined by commas inside brackets,
    // not over the text that `dump()` puts in the report.
    std::string canonical = "[";
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (i > 0) canonical += ',';
      evidence::canonical_json(actions[i], canonical);
    }
    canonical += ']';
    const std::string actions_hash = sha256_hex(canonical);
    // Starting from the host's own spec keeps all the registers equal, which ties the log to the
    // same enclave; the actions hash then replaces the first half of REPORTDATA.
    test_support::QuoteSpec manager = spec;
    const evidence::Bytes digest = unhex(actions_hash);
    std::copy(digest.begin(), digest.end(), manager.report_data.begin());
    for (std::size_t i = 0; i < 32 && i < nonce_bytes.size(); ++i) manager.report_data[32 + i] = nonce_bytes[i];
    const evidence::Bytes manager_quote = kit.quote(manager, kit_pck);
    report["compose_manager_attestation"] = {{"actions", actions},
                                             {"actions_hash", actions_hash},
                                             {"nonce", nonce},
                                             {"quote", evidence::to_hex(manager_quote.data(), manager_quote.size())}};
  }
  response.set_content(report.dump(), "application/json");
}

}  // namespace app_lib::summary::nearai::tee_kit
