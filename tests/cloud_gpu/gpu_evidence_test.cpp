// The GPU stage: evidence made for this request, NVIDIA's answer and its
// ES384 token, the key set kept for an hour, and every token that must not
// pass (other algorithms, other issuers, expired, unsigned).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/codecs.h"
#include "runtime/runtime.h"
#include "summary/nearai/gpu_evidence.h"
#include "support/jose_kit.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace app_lib::summary::nearai::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::ScriptedServer;
using test_support::TestAuthority;

constexpr std::string_view kHost = "nras.test";
const std::string kNonce(64, 'a');

using test_support::ec_token;
using test_support::jwk_of;
using Key = test_support::EcKey;
Key make_key(const char* curve) { return test_support::make_ec_key(curve); }

std::string b64url(std::string_view bytes) { return common::base64url_encode(bytes); }

// Runs verify_gpus against a loopback TLS server that plays both the key endpoint and the
// attestation endpoint. Tests change `keys`, `answer` or a clock, then call verify().
class GpuEvidence : public ::testing::Test {
 protected:
  // The server's certificate is issued by `ca`, so `ca` has to be declared, and thereby
  // constructed, before `server`.
  GpuEvidence() : server(ca.leaf_for(std::string(kHost))), signing(make_key("P-384")) {
    ca.write_root(dir / "root.pem");
    keys = ordered_json{{"keys", ordered_json::array({jwk_of(signing.get(), "k1")})}};
    // The set is serialised on each request, so a key that a test adds to `keys` shows up at the
    // next fetch and not in an already cached set.
    server.on("/.well-known/jwks.json", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex);
      response.set_content(keys.dump(), "application/json");
    });
    server.on("/v3/attest/gpu", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      // The raw body is kept so that a test can compare it byte for byte with the evidence it
      // passed in.
      received = request.body;
      response.set_content(answer, "application/json");
    });
    // The same string is the issuer in claims(), so a token counts as the service's own only if
    // its `iss` equals this base, port included.
    service.base = "https://" + std::string(kHost) + ":" + std::to_string(server.port());
    service.fetch.client = {.resolve = {{.host = std::string(kHost), .port = server.port(), .address = "127.0.0.1"}},
                            .ca_file = (dir / "root.pem").string()};
    service.cache = &cache;
    // The two clocks are separate on purpose: the monotonic one ages the cached key set, the wall
    // clock decides token expiry. A test can move one and leave the other alone.
    service.monotonic = [this] { return monotonic_now; };
    service.wall = [this] { return wall_now; };
  }

  // Claims that pass by default: issued by the service, 300 s left to run, overall result true,
  // and the nonce verify() uses by default.
  ordered_json claims(bool result = true, std::string nonce = kNonce) const {
    return ordered_json{{"iss", service.base},
                        {"exp", std::chrono::system_clock::to_time_t(wall_now) + 300},
                        {"x-nvidia-overall-att-result", result},
                        {"eat_nonce", std::move(nonce)}};
  }
  // Signs with the fixture's key whatever `kid` says, so es384(claims(), "k9") is well signed but
  // names a key the server does not list. 48 is the byte width of each half of a P-384 signature.
  std::string es384(const ordered_json& c, std::string kid = "k1") const {
    return ec_token({{"alg", "ES384"}, {"typ", "JWT"}, {"kid", std::move(kid)}}, c, signing.get(), EVP_sha384(), 48);
  }
  // Wraps the token the way the service answers: an array whose first item is the pair ["JWT",
  // token], followed by an object.
  void answer_with(const std::string& token) {
    std::lock_guard lock(mutex);
    answer = ordered_json::array({ordered_json::array({"JWT", token}), ordered_json::object()}).dump();
  }
  // The two-space indent matters: if the code under test parsed the evidence and wrote it out
  // again compactly, the bytes received would differ from the bytes given.
  std::string evidence(std::string nonce = kNonce, int gpus = 1) const {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < gpus; ++i) list.push_back({{"certificate", "c"}, {"evidence", "e"}});
    return ordered_json{{"nonce", std::move(nonce)}, {"evidence_list", list}, {"arch", "HOPPER"}}.dump(2);
  }
  // Drives the asynchronous check to its end on the test's own thread; the value is the number of
  // GPUs, the error a message.
  std::expected<std::size_t, std::string> verify(std::string text, std::string nonce = kNonce) {
    return runtime.block_on(verify_gpus(std::move(text), std::move(nonce), service));
  }

  fennelstow_test::TempDir dir;
  TestAuthority ca;
  ScriptedServer server;
  Key signing;
  std::mutex mutex;
  ordered_json keys;
  std::string answer;
  std::string received;
  // One cache per fixture object: calls within a test share it, and each test starts with it
  // empty.
  NvidiaKeyCache cache;
  NvidiaService service;
  std::chrono::steady_clock::time_point monotonic_now{std::chrono::hours(100)};
  // Read once, so wall time stands still during a test and the cases just before and after the
  // expiry limit cannot drift on a slow machine.
  std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now();
  runtime::Runtime runtime = runtime::Runtime::current_thread();
};

TEST_F(GpuEvidence, AcceptedEvidenceCountsItsGpusAndIsSentUnchanged) {
  answer_with(es384(claims()));
  // The evidence carries the nonce as 64 capital A's while verify() asks for lower-case ones, so
  // this also shows that the comparison ignores case.
  const std::string text = evidence(std::string(64, 'A'), 4);
  auto count = verify(text);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(received, text);
}

TEST_F(GpuEvidence, EvidenceForAnotherRequestOrWithoutGpusIsNeverSent) {
  // A missing nonce is reported like a wrong one, and an `evidence_list` that is not an array like
  // an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"evidence_list":[{}]})", "GPU evidence was not produced for this request"},
      {evidence(std::string(64, 'b')), "GPU evidence was not produced for this request"},
      {ordered_json{{"nonce", kNonce}, {"evidence_list", ordered_json::array()}}.dump(), "GPU evidence lists no GPUs"},
      {ordered_json{{"nonce", kNonce}, {"evidence_list", "x"}}.dump(), "GPU evidence lists no GPUs"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(verify(text).error(), error) << text;
  // Only the prefix is compared, because the rest of the message describes the parse failure.
  EXPECT_TRUE(verify("{").error().starts_with("Invalid GPU evidence: "));
  // Counts requests to every path, so this also proves that the key set was not fetched.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GpuEvidence, OnlyAnEs384TokenFromTheServiceForThisRequestPasses) {
  // Expiry relative to the frozen wall clock. With -59 s the token still passes and with -61 s it
  // has expired, which puts the tolerance at about a minute.
  const auto exp_at = [this](std::chrono::seconds offset) {
    ordered_json c = claims();
    c["exp"] = std::chrono::system_clock::to_time_t(wall_now + offset);
    return c;
  };
  ordered_json no_exp = claims();
  no_exp.erase("exp");
  ordered_json other_issuer = claims();
  other_issuer["iss"] = "https://elsewhere.test";
  ordered_json with_audience = claims();
  with_audience["aud"] = "someone";

  // This key is never served. Its token names k1, yet the expected error is about the algorithm,
  // so the header's algorithm is judged before the signature.
  const Key p256 = make_key("P-256");
  // Header and claims only; the table adds a final dot, which gives three parts with an empty
  // signature.
  const std::string unsigned_input =
      b64url(ordered_json{{"alg", "none"}, {"kid", "k1"}}.dump()) + "." + b64url(claims().dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  const std::string hs_input = b64url(ordered_json{{"alg", "HS384"}, {"kid", "k1"}}.dump()) + "." + b64url(claims().dump());
  // The HMAC secret is the JSON text of the public key, which is no secret at all. A verifier that
  // let the header choose the algorithm might use public material as an HMAC key; the expected
  // result is refusal because of the algorithm alone.
  const std::string public_key = keys["keys"][0].dump();
  HMAC(EVP_sha384(), public_key.data(), static_cast<int>(public_key.size()),
       reinterpret_cast<const unsigned char*>(hs_input.data()), hs_input.size(), mac, &mac_length);

  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted
  };
  // Each row departs from the good token in one respect, so the message expected can only come
  // from that difference.
  const Case cases[] = {
      {"good", es384(claims()), ""},
      {"audience is not checked", es384(with_audience), ""},
      {"59 s past expiry", es384(exp_at(-59s)), ""},
      {"61 s past expiry", es384(exp_at(-61s)), "NVIDIA token did not verify: the token has expired"},
      {"no expiry", es384(no_exp), "NVIDIA token did not verify: the token has no expiry"},
      {"other issuer", es384(other_issuer), "NVIDIA token did not verify: the token was issued by someone else"},
      {"ES256", ec_token({{"alg", "ES256"}, {"kid", "k1"}}, claims(), p256.get(), EVP_sha256(), 32),
       "NVIDIA token did not verify: the token is not signed with ES384"},
      {"none", unsigned_input + ".", "NVIDIA token did not verify: the token is not signed with ES384"},
      {"HS384 keyed with the public key",
       hs_input + "." + b64url(std::string(reinterpret_cast<char*>(mac), mac_length)),
       "NVIDIA token did not verify: the token is not signed with ES384"},
      {"ES384 header over another key", ec_token({{"alg", "ES384"}, {"kid", "k1"}}, claims(), make_key("P-384").get(),
                                                 EVP_sha384(), 48),
       "NVIDIA token did not verify: the signature does not verify"},
      {"overall false", es384(claims(false)), "NVIDIA reports the GPU attestation failed"},
      {"other request", es384(claims(true, std::string(64, 'c'))), "NVIDIA token is for a different request"},
      {"no key id", ec_token({{"alg", "ES384"}}, claims(), signing.get(), EVP_sha384(), 48),
       "NVIDIA token has no key id"},
  };
  // The monotonic clock does not move here, so the rows can share one cached key set.
  for (const Case& c : cases) {
    answer_with(c.token);
    auto count = verify(evidence());
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the check fails, which is when there is an
      // error to read.
      EXPECT_TRUE(count) << c.name << ": " << count.error();
    } else {
      ASSERT_FALSE(count) << c.name;
      EXPECT_EQ(count.error(), c.error) << c.name;
    }
  }
}

TEST_F(GpuEvidence, AnswersWithoutATokenAndRefusedStatuses) {
  // An object instead of an array, a pair without its token, an empty array and a token that is a
  // number all end in one message.
  for (const char* body : {R"({"token":"x"})", R"([["JWT"]])", "[]", R"([["JWT", 5]])"}) {
    {
      // The lock must be released before verify() runs: the handler takes the same mutex, and
      // holding it here would leave the request waiting for ever.
      std::lock_guard lock(mutex);
      answer = body;
    }
    EXPECT_EQ(verify(evidence()).error(), "NVIDIA response has no attestation token") << body;
  }
  {
    std::lock_guard lock(mutex);
    answer = "not json";
  }
  EXPECT_TRUE(verify(evidence()).error().starts_with("Invalid NVIDIA response: "));
  // Replaces the handler for this path. The expected message has the status and its standard
  // phrase but not the body "busy".
  server.reply("/v3/attest/gpu", 503, "busy");
  EXPECT_EQ(verify(evidence()).error(), "NVIDIA attestation returned HTTP 503 Service Unavailable");
}

TEST_F(GpuEvidence, TheKeySetIsKeptForAnHourAndAnUnknownKeyIdFetchesItOnce) {
  answer_with(es384(claims()));
  ASSERT_TRUE(verify(evidence()));
  ASSERT_TRUE(verify(evidence()));
  // Two verifications, one fetch: the second found k1 in the cache.
  EXPECT_EQ(server.request_count("/.well-known/jwks.json"), 1u);

  // A rotated key: the cached set lacks it, so the set is fetched again.
  const Key rotated = make_key("P-384");
  {
    std::lock_guard lock(mutex);
    keys["keys"].push_back(jwk_of(rotated.get(), "k2"));
  }
  answer_with(ec_token({{"alg", "ES384"}, {"kid", "k2"}}, claims(), rotated.get(), EVP_sha384(), 48));
  ASSERT_TRUE(verify(evidence()));
  EXPECT_EQ(server.request_count("/.well-known/jwks.json"), 2u);

  // Signed by the right key under an id nobody serves. The miss causes one more fetch, taking the
  // count from 2 to 3, and then the token is refused instead of fetching again.
  answer_with(es384(claims(), "k9"));
  EXPECT_EQ(verify(evidence()).error(), "NVIDIA token was signed by an unknown key");
  EXPECT_EQ(server.request_count("/.well-known/jwks.json"), 3u);

  // 3,599 s later the set is still fresh; at 3,600 s it is fetched again.
  answer_with(es384(claims()));
  // The age counts from the latest fetch, the one for k9, which happened at the same monotonic
  // reading as the first.
  monotonic_now += 3599s;
  ASSERT_TRUE(verify(evidence()));
  EXPECT_EQ(server.request_count("/.well-known/jwks.json"), 3u);
  monotonic_now += 1s;
  ASSERT_TRUE(verify(evidence()));
  EXPECT_EQ(server.request_count("/.well-known/jwks.json"), 4u);
}

// The header alone is read before the key is looked up; what follows it is
// read only as part of the verification.
TEST_F(GpuEvidence, AMalformedTokenAfterAGoodHeaderFailsItsVerificationOnceTheKeyIsFound) {
  const std::string good = es384(claims());
  const std::string header = good.substr(0, good.find('.'));
  const std::string signature = good.substr(good.rfind('.') + 1);
  // The claims lie between the two dots. For "hh.ppp.s" the dots are at 2 and 6, so this takes 6 -
  // 2 - 1 = 3 characters from position 3.
  const std::string payload = good.substr(header.size() + 1, good.rfind('.') - header.size() - 1);
  struct Case {
    std::string name;
    std::string token;
    std::string prefix;
  };
  // Every row keeps the good header, so k1 is found. The altered claims no longer match the
  // signature either, yet the message names the claims, so they are decoded before a signature
  // mismatch is reported.
  const Case cases[] = {
      {"claims not base64url", header + ".!!!." + signature, "NVIDIA token did not verify: claims"},
      {"claims not JSON", header + "." + b64url("not json") + "." + signature, "NVIDIA token did not verify: claims"},
      {"claims not an object", header + "." + b64url("[1]") + "." + signature, "NVIDIA token did not verify: claims"},
      {"signature not base64url", header + "." + payload + ".%%", "NVIDIA token did not verify: signature"},
  };
  std::size_t key_sets = 0;
  for (const Case& c : cases) {
    answer_with(c.token);
    monotonic_now += 3600s;  // the set is stale: each lookup fetches it
    auto count = verify(evidence());
    ASSERT_FALSE(count) << c.name;
    EXPECT_TRUE(count.error().starts_with(c.prefix)) << c.name << ": " << count.error();
    EXPECT_EQ(server.request_count("/.well-known/jwks.json"), ++key_sets) << c.name;
  }

  // A malformed header fails before any key is looked up; an unknown key
  // id is reported before the malformed claims behind it.
  monotonic_now += 3600s;
  // The header is valid base64url but decodes to broken JSON. The key set is stale at this point,
  // so any lookup would show up in the request count below.
  answer_with(b64url("{") + "." + payload + "." + signature);
  EXPECT_TRUE(verify(evidence()).error().starts_with("Invalid NVIDIA token: header")) << verify(evidence()).error();
  answer_with("two.parts");
  EXPECT_EQ(verify(evidence()).error(), "Invalid NVIDIA token: not a compact token of three parts");
  EXPECT_EQ(server.request_count("/.well-known/jwks.json"), key_sets);
  // Only the header comes from this token; the claims behind it are unreadable, and the unknown
  // key id still wins.
  const std::string stranger = es384(claims(), "k9");
  answer_with(stranger.substr(0, stranger.find('.')) + ".!!!." + signature);
  EXPECT_EQ(verify(evidence()).error(), "NVIDIA token was signed by an unknown key");
}

TEST_F(GpuEvidence, AKeyThatIsNotP384IsRefused) {
  const Key p256 = make_key("P-256");
  {
    std::lock_guard lock(mutex);
    // The P-256 key is served under k1, the id the token names, so the lookup succeeds and the
    // refusal comes from the key's curve.
    keys = ordered_json{{"keys", ordered_json::array({jwk_of(p256.get(), "k1", 32)})}};
  }
  answer_with(es384(claims()));
  EXPECT_EQ(verify(evidence()).error(), "Invalid NVIDIA key: not a P-384 key");
}

}  // namespace
}  // namespace app_lib::summary::nearai::remote
