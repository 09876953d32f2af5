/*
 * Takes a host's GPU evidence through a chain of checks that stops at the first failure.
 * verify_gpus compares the evidence's nonce with the request's, posts the evidence text unchanged,
 * takes the token out of the answer and has nvidia_key find the key its header names. Signature,
 * expiry and issuer are checked before the claims are acted on; the verdict and the token's nonce
 * come last. The key cache is shared state behind a mutex, and callers work on a copy of the set,
 * so no lock is held while a coroutine is suspended.
 */
#include "summary/nearai/gpu_evidence.h"

#include <format>
#include <utility>

#include "common/codecs.h"
#include "common/http_status.h"
#include "common/json.h"

namespace app_lib::summary::nearai::remote {

namespace {

// Returns a pointer into `set`, so the set must outlive it. Entries without a text `kid` are
// passed over and the first match wins. `at` throws when `keys` is absent, so the set must have
// gone through read_key_set first.
const nlohmann::ordered_json* key_with_id(const nlohmann::ordered_json& set, std::string_view kid) {
  for (const auto& key : set.at("keys")) {
    const auto id = key.find("kid");
    if (id != key.end() && id->is_string() && id->get_ref<const std::string&>() == kid) return &key;
  }
  return nullptr;
}

// Checks just the shape key_with_id relies on: an object whose `keys` is a list of objects. The
// contents of a key are left to jwt::p384_key, so one unusable key does not spoil the set for the
// others.
std::expected<nlohmann::ordered_json, std::string> read_key_set(std::string_view text) {
  auto set = common::parse_strict(text);
  if (!set) return std::unexpected(std::move(set.error()));
  if (!set->is_object()) return std::unexpected(common::invalid_type(*set, "a key set"));
  const auto keys = set->find("keys");
  if (keys == set->end()) return std::unexpected(common::missing_field("keys"));
  if (!keys->is_array()) return std::unexpected(common::invalid_type(*keys, "a list of keys"));
  for (const auto& key : *keys) {
    if (!key.is_object()) return std::unexpected(common::invalid_type(key, "a key"));
  }
  return set;
}

// A false verdict is returned as a value, not as an error; verify_gpus turns it into its own
// message.
std::expected<NrasClaims, std::string> read_claims(const nlohmann::ordered_json& claims) {
  NrasClaims out;
  const auto result = claims.find("x-nvidia-overall-att-result");
  if (result == claims.end()) return std::unexpected(common::missing_field("x-nvidia-overall-att-result"));
  auto verdict = common::get_bool(*result);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  const auto nonce = claims.find("eat_nonce");
  if (nonce == claims.end()) return std::unexpected(common::missing_field("eat_nonce"));
  auto text = common::get_string(*nonce);
  if (!text) return std::unexpected(std::move(text.error()));
  out.overall_result = *verdict;
  out.eat_nonce = std::move(*text);
  return out;
}

// The trimmed text serves both as URL prefix and as expected issuer, so a base configured with
// trailing slashes gives no double slash in the path and still matches an issuer written without
// one.
std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::optional<nlohmann::ordered_json> NvidiaKeyCache::fresh(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // Age counts from the moment of storing, and the limit itself is already stale: a set stored at
  // 100 s is returned at 3699 s but not at 3700 s.
  if (!entry_ || now - entry_->first >= kNvidiaKeysFresh) return std::nullopt;
  // A copy leaves the lock, so a later store cannot pull the set from under a caller.
  return std::optional<nlohmann::ordered_json>(std::in_place, entry_->second);
}

void NvidiaKeyCache::store(std::chrono::steady_clock::time_point now, nlohmann::ordered_json keys) {
  std::lock_guard lock(mutex_);
  entry_.emplace(now, std::move(keys));
}

NvidiaKeyCache& NVIDIA_KEYS_CACHE() {
  // Built on first use; the language makes that initialisation thread-safe, and the mutex inside
  // covers later use.
  static NvidiaKeyCache cache;
  return cache;
}

boost::asio::awaitable<std::expected<jwt::PublicKey, std::string>> nvidia_key(const Client& client, std::string kid,
                                                                             const NvidiaService& service) {
  std::optional<nlohmann::ordered_json> set = service.cache->fresh(service.monotonic());
  // `key` points into the local `set`, not into the cache. A fresh set that lacks this id counts
  // as a miss, so a newly published key is found before the hour is up.
  const nlohmann::ordered_json* key = set ? key_with_id(*set, kid) : nullptr;
  if (key == nullptr) {
    auto response = co_await get(client, trimmed_base(service.base) + "/.well-known/jwks.json");
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto body = body_within(std::move(*response), kNvidiaBodyLimit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto fetched = read_key_set(*body);
    if (!fetched) co_return std::unexpected(std::format("Invalid NVIDIA key set: {}", fetched.error()));
    // The set is cached even when the wanted id turns out to be missing from it. The clock is read
    // again so that the age does not include the time the fetch took.
    service.cache->store(service.monotonic(), *fetched);
    set = std::move(*fetched);
    key = key_with_id(*set, kid);
    if (key == nullptr) co_return std::unexpected(std::string("NVIDIA token was signed by an unknown key"));
  }
  auto made = jwt::p384_key(*key);
  if (!made) co_return std::unexpected(std::format("Invalid NVIDIA key: {}", made.error()));
  co_return std::move(*made);
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> verify_gpus(std::string evidence, std::string nonce,
                                                                            const NvidiaService& service) {
  auto parsed = common::parse_strict(evidence);
  if (!parsed) co_return std::unexpected(std::format("Invalid GPU evidence: {}", parsed.error()));
  if (!parsed->is_object()) {
    co_return std::unexpected(std::format("Invalid GPU evidence: {}", common::invalid_type(*parsed, "an object")));
  }
  std::string_view claimed;
  if (const auto it = parsed->find("nonce"); it != parsed->end() && it->is_string()) {
    // A view into `parsed`, which stays alive in the coroutine's frame. If the nonce is absent or
    // not text, the view stays empty and cannot match a 64-character nonce.
    claimed = it->get_ref<const std::string&>();
  }
  if (!common::equal_ignoring_ascii_case(claimed, nonce)) {
    co_return std::unexpected(std::string("GPU evidence was not produced for this request"));
  }
  const auto list = parsed->find("evidence_list");
  if (list == parsed->end() || !list->is_array() || list->empty()) {
    co_return std::unexpected(std::string("GPU evidence lists no GPUs"));
  }
  const std::size_t gpus = list->size();

  auto client = http(service.fetch);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::string base = trimmed_base(service.base);
  const std::string url = base + "/v3/attest/gpu";
  auto response = co_await post(*client, url, std::move(evidence), {{"content-type", "application/json"}});
  if (!response) {
    // The generic texts name the URL; this stage names the service instead.
    const std::string refused_prefix = url + " returned HTTP ";
    // For example, the URL followed by " returned HTTP 503" leaves "503" after the prefix and
    // becomes "NVIDIA attestation returned HTTP 503".
    if (response.error().starts_with(refused_prefix)) {
      co_return std::unexpected(
          std::format("NVIDIA attestation returned HTTP {}", response.error().substr(refused_prefix.size())));
    }
    const std::string reach_prefix = "Could not reach " + url + ": ";
    std::string why = response.error().starts_with(reach_prefix) ? response.error().substr(reach_prefix.size())
                                                                 : response.error();
    co_return std::unexpected(std::format("Could not reach NVIDIA attestation: {}", why));
  }
  auto body = body_within(std::move(*response), kNvidiaBodyLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = common::parse_strict(*body);
  if (!answer) co_return std::unexpected(std::format("Invalid NVIDIA response: {}", answer.error()));
  const nlohmann::ordered_json* token_json = nullptr;
  // The token is the second item of the first inner list, as in [["JWT", "a.b.c"], ...]. The item
  // before it and whatever follows that inner list are not examined.
  if (answer->is_array() && !answer->empty() && (*answer)[0].is_array() && (*answer)[0].size() >= 2 &&
      (*answer)[0][1].is_string()) {
    token_json = &(*answer)[0][1];
  }
  if (token_json == nullptr) co_return std::unexpected(std::string("NVIDIA response has no attestation token"));

  // The header alone names the key; the claims and the signature are read
  // only with the key in hand, as part of the verification.
  const std::string& token_text = token_json->get_ref<const std::string&>();
  auto header = jwt::decode_header(token_text);
  if (!header) co_return std::unexpected(std::format("Invalid NVIDIA token: {}", header.error()));
  const auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string()) {
    co_return std::unexpected(std::string("NVIDIA token has no key id"));
  }
  // This may suspend to fetch the key set; `token_text` stays valid because it refers into
  // `answer`, which lives in this frame.
  auto key = co_await nvidia_key(*client, kid->get<std::string>(), service);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto token = jwt::decode(token_text);
  if (!token) co_return std::unexpected(std::format("NVIDIA token did not verify: {}", token.error()));
  if (auto verified = jwt::verify_es384(*token, key->get(), {.issuer = base, .now = service.wall()}); !verified) {
    co_return std::unexpected(std::format("NVIDIA token did not verify: {}", verified.error()));
  }
  auto claims = read_claims(token->claims);
  if (!claims) co_return std::unexpected(std::format("NVIDIA token did not verify: {}", claims.error()));
  if (!claims->overall_result) co_return std::unexpected(std::string("NVIDIA reports the GPU attestation failed"));
  // The earlier nonce check covers what the host sent, this one what the token attests. Without it
  // a genuine token issued for another request would be accepted.
  if (!common::equal_ignoring_ascii_case(claims->eat_nonce, nonce)) {
    co_return std::unexpected(std::string("NVIDIA token is for a different request"));
  }
  co_return gpus;
}

}  // namespace app_lib::summary::nearai::remote
