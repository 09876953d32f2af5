// Collateral from a loopback PCS over TLS: the four requests in order, the
// header fallbacks and reader errors, and the hour-long cache per platform.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "intel_kit.h"
#include "runtime/runtime.h"
#include "summary/nearai/evidence/collateral_fetch.h"
#include "summary/nearai/evidence/intel_root.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

using namespace std::chrono_literals;
using namespace app_lib::summary::nearai;
namespace remote = app_lib::summary::nearai::remote;
using app_lib::test_support::CollateralSpec;
using app_lib::test_support::IntelKit;
using app_lib::test_support::as_text;
using app_lib::test_support::percent_encode;
using app_lib::test_support::Pck;
using app_lib::test_support::ScriptedServer;
using app_lib::test_support::TestAuthority;

// Both names share one server and one certificate; the Host header tells note() which of them a
// request was meant for.
constexpr const char* kPcsHost = "pcs.intel.test";
constexpr const char* kCertsHost = "certs.intel.test";

std::string hex(const std::vector<std::uint8_t>& bytes) { return app_lib::test_support::to_upper_hex(bytes); }

class LoopbackPcs : public ::testing::Test {
 protected:
  // The order of the members carries this list: the server needs a certificate from `ca`, the kit
  // writes the server's URL, with its port, into its certificates, and the PCK comes from the kit.
  LoopbackPcs()
      : server(ca.issue({.dns = {kPcsHost, kCertsHost}})),
        intel(server.url_for(kCertsHost, "/IntelSGXRootCA.der")),
        pck(intel.issue_pck({})) {
    ca.write_root(dir / "root.pem");
    serve(CollateralSpec{});
  }

  // The PCS answers for `spec`, both CA kinds; `tcb_body` and the QE chain
  // replace what a test wants broken.
  void serve(const CollateralSpec& spec, std::optional<std::string> tcb_body = std::nullopt,
             std::string tcb_header = "SGX-TCB-Info-Issuer-Chain", std::optional<std::string> qe_chain = std::nullopt) {
    // Kept for comparison with what a fetch returns. It holds the intact collateral even when
    // `tcb_body` or `qe_chain` makes the server answer something else.
    expected_collateral = intel.collateral(spec);
    // A copy, which the handlers copy again by value, so they do not depend on this call's locals
    // or on a later serve() replacing expected_collateral.
    const auto c = expected_collateral;
    // The signed JSON is spliced in as text and not parsed, because the signature covers its exact
    // bytes.
    const std::string tcb_json =
        tcb_body.value_or("{\"tcbInfo\":" + c.tcb_info + ",\"signature\":\"" + hex(c.tcb_info_signature) + "\"}");
    const std::string qe_json =
        "{\"enclaveIdentity\":" + c.qe_identity + ",\"signature\":\"" + hex(c.qe_identity_signature) + "\"}";
    // The processor CA's list and chain are always prepared, whatever the spec says, so one setup
    // can answer for both kinds of PCK.
    const std::string processor_crl = as_text(intel.pck_crl(false, {}));
    const std::string processor_chain = intel.pck_ca_chain_pem(false);
    server.on("/sgx/certification/v4/pckcrl", [=, this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      const bool platform = req.get_param_value("ca") == "platform";
      // A PEM chain has line breaks, which a header value cannot hold, so it travels
      // percent-encoded.
      res.set_header("SGX-PCK-CRL-Issuer-Chain", percent_encode(platform ? c.pck_crl_issuer_chain : processor_chain));
      res.set_content(platform ? as_text(c.pck_crl) : processor_crl, "application/pkix-crl");
    });
    server.on("/tdx/certification/v4/tcb", [=, this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      // The header's name is a parameter so that tests can try the alternative name or leave out
      // both.
      res.set_header(tcb_header, percent_encode(c.tcb_info_issuer_chain));
      res.set_content(tcb_json, "application/json");
    });
    server.on("/tdx/certification/v4/qe/identity", [=, this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_header("SGX-Enclave-Identity-Issuer-Chain", percent_encode(qe_chain.value_or(c.qe_identity_issuer_chain)));
      res.set_content(qe_json, "application/json");
    });
    server.on("/IntelSGXRootCA.der", [=, this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(as_text(c.root_ca_crl), "application/pkix-crl");
    });
  }

  // Records a request in the form the tests compare. The target is rebuilt from the parsed
  // parameters in the order listed here, and a parameter outside that list is not recorded.
  void note(const httplib::Request& req) {
    std::string target = req.path;
    if (!req.params.empty()) {
      // The PCS paths carry their parameters in a fixed order.
      target += "?";
      for (const char* name : {"ca", "encoding", "fmspc", "update"})
        if (req.has_param(name)) target += std::string(name) + "=" + req.get_param_value(name) + "&";
      // Drops the last separator: "?ca=platform&encoding=der&" loses its final "&".
      target.pop_back();
    }
    std::lock_guard lock(mutex);
    // A prefix test, because the Host header also carries the port.
    seen.push_back(req.get_header_value("Host").starts_with(kCertsHost) ? "certs " + target : target);
  }
  // Returns a copy made under the lock, so a test never reads the list while a handler appends to
  // it.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }

  // Built anew for each IntelQuotes, but always pointing at the fixture's cache and clocks, so
  // cached collateral outlives the object that fetched it.
  remote::IntelConfig config() {
    return remote::IntelConfig{
        .pcs_base = "https://" + std::string(kPcsHost) + ":" + std::to_string(server.port()),
        .root_der = intel.root_der(),
        .wall_clock = [this] { return intel.now(); },
        .monotonic_clock = [this] { return monotonic; },
        .http = {.deadline = 20s,
                 .client = {.resolve = {{.host = kPcsHost, .port = server.port(), .address = "127.0.0.1"},
                                        {.host = kCertsHost, .port = server.port(), .address = "127.0.0.1"}},
                            .ca_file = (dir / "root.pem").string()}},
        .cache = &cache};
  }

  // Each call makes a new quote with a new attestation key. A cache hit therefore depends on the
  // platform the PCK describes, not on the bytes of the quote.
  std::expected<remote::Collateral, std::string> fetch(const Pck& which) {
    remote::IntelQuotes quotes(config());
    return runtime.block_on(quotes.fetch_collateral(intel.quote({}, which)));
  }

  fennelstow_test::TempDir dir;
  TestAuthority ca;
  ScriptedServer server;
  // Declared after `server`, whose URL it takes, and before `pck`, which it issues.
  IntelKit intel;
  Pck pck;
  remote::Collateral expected_collateral;
  remote::CollateralCache cache;
  std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
  std::mutex mutex;
  std::vector<std::string> seen;
  app_lib::runtime::Runtime runtime = app_lib::runtime::Runtime::current_thread();
};

TEST_F(LoopbackPcs, FetchesTheFourItemsInOrderAndTheQuoteVerifiesWithThem) {
  auto collateral = fetch(pck);
  ASSERT_TRUE(collateral) << collateral.error();
  EXPECT_EQ(*collateral, expected_collateral);
  // The FMSPC and the CA kind in these targets come from the PCK certificate inside the quote; the
  // last target comes from the root's distribution point.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/sgx/certification/v4/pckcrl?ca=platform&encoding=der",
                                                  "/tdx/certification/v4/tcb?fmspc=00906ED50000&update=standard",
                                                  "/tdx/certification/v4/qe/identity?update=standard",
                                                  "certs /IntelSGXRootCA.der"}));
  remote::IntelQuotes quotes(config());
  // This is another quote than the one used for the fetch, but from the same PCK, so the
  // collateral still applies.
  auto verified = quotes.verify_quote(intel.quote({}, pck), *collateral);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->status, "UpToDate");
}

TEST_F(LoopbackPcs, CachedForJustUnderAnHourPerPlatformAndCaKind) {
  ASSERT_TRUE(fetch(pck));
  // One full fetch is four requests, so the totals below read as 4, 8 and 12 for one, two and
  // three fetches.
  ASSERT_EQ(requests().size(), 4u);
  monotonic += 3599s;
  ASSERT_TRUE(fetch(pck));
  EXPECT_EQ(requests().size(), 4u) << "a 3,599 s old entry is used";

  // A processor-issued PCK of the same FMSPC is another platform key.
  const Pck processor = intel.issue_pck({.platform = false});
  auto other = fetch(processor);
  ASSERT_TRUE(other) << other.error();
  ASSERT_EQ(requests().size(), 8u);
  // Index 4 is the first request of the second fetch, the one where the CA kind shows.
  EXPECT_EQ(requests()[4], "/sgx/certification/v4/pckcrl?ca=processor&encoding=der");
  // The list is signed by the processor CA here, so it cannot equal the platform one.
  EXPECT_NE(other->pck_crl, expected_collateral.pck_crl);

  monotonic += 1s;  // the platform entry is now 3,600 s old
  ASSERT_TRUE(fetch(pck));
  EXPECT_EQ(requests().size(), 12u) << "a 3,600 s old entry is fetched again";
  // Each platform key ages on its own: fetching the platform entry again did not disturb this one.
  ASSERT_TRUE(fetch(processor));
  EXPECT_EQ(requests().size(), 12u) << "the processor entry is 1 s old";
}

TEST_F(LoopbackPcs, TcbInfoIssuerChainFallsBackToTheOtherHeaderName) {
  // The constructor has already served the usual headers; this call replaces those handlers.
  serve(CollateralSpec{}, std::nullopt, "TCB-Info-Issuer-Chain");
  auto collateral = fetch(pck);
  ASSERT_TRUE(collateral) << collateral.error();
  EXPECT_EQ(collateral->tcb_info_issuer_chain, expected_collateral.tcb_info_issuer_chain);
}

TEST_F(LoopbackPcs, TcbInfoWithUnusualSpacingIsPassedOnByteForByte) {
  const auto c = intel.collateral({});
  // Swaps the first 12 characters, {"id":"TDX", for a spaced form. This relies on the kit writing
  // `id` as the first key.
  const std::string spaced = "{ \"id\" : \"TDX\" ," + c.tcb_info.substr(std::string("{\"id\":\"TDX\",").size());
  // The signature is made over the spaced text, and the envelope has its keys swapped and
  // whitespace around the value. Parsing and writing the JSON again would change the signed bytes
  // and break the last check of this test.
  serve(CollateralSpec{}, "{\"signature\" : \"" + hex(intel.sign_tcb(spaced)) + "\",\n  \"tcbInfo\":\t" + spaced + " \n}");
  auto collateral = fetch(pck);
  ASSERT_TRUE(collateral) << collateral.error();
  EXPECT_EQ(collateral->tcb_info, spaced);
  remote::IntelQuotes quotes(config());
  EXPECT_TRUE(quotes.verify_quote(intel.quote({}, pck), *collateral));
}

TEST_F(LoopbackPcs, ReaderErrorsAndWhenTheyHappen) {
  // The missing field is noticed while the TCB answer is read, so the identity and root CRL
  // requests are not made: two requests, not four.
  serve(CollateralSpec{}, std::string("{\"tcbInfo\":{}}"));
  EXPECT_EQ(fetch(pck).error(), "Invalid TCB info: missing field `signature`");
  EXPECT_EQ(requests().size(), 2u);

  // A bad signature is found only after all four fetches.
  seen.clear();
  serve(CollateralSpec{}, std::string("{\"tcbInfo\":{},\"signature\":\"zz\"}"));
  EXPECT_EQ(fetch(pck).error(), "Invalid TCB info signature");
  EXPECT_EQ(requests().size(), 4u);

  // An identity chain without a PEM block stops before the root CRL.
  seen.clear();
  // The third answer carries the broken chain, which is why the count below is three.
  serve(CollateralSpec{}, std::nullopt, "SGX-TCB-Info-Issuer-Chain", std::string("no certificates here"));
  EXPECT_EQ(fetch(pck).error(), "Intel QE identity chain is empty");
  EXPECT_EQ(requests().size(), 3u);

  // A missing header names the header.
  seen.clear();
  // Neither accepted name is present, and the error gives the first of the two.
  serve(CollateralSpec{}, std::nullopt, "X-Other");
  EXPECT_EQ(fetch(pck).error(), "Intel PCS response is missing SGX-TCB-Info-Issuer-Chain");

  // Nothing failed was cached.
  seen.clear();
  // With intact answers again, a full set of four requests shows that none of the failed fetches
  // left an entry behind.
  serve(CollateralSpec{});
  ASSERT_TRUE(fetch(pck));
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(LoopbackPcs, TheRootCrlComesFromThePinnedRootWhateverTheIdentityChainNames) {
  // A QE identity chain ending in a root whose distribution point is elsewhere.
  IntelKit other("https://elsewhere.test/root.crl");
  // Only the QE identity chain is foreign; the identity itself is still signed by this fixture's
  // kit.
  serve(CollateralSpec{}, std::nullopt, "SGX-TCB-Info-Issuer-Chain", other.tcb_chain_pem());
  auto collateral = fetch(pck);
  ASSERT_TRUE(collateral) << collateral.error();
  // The fetch succeeds because it does not judge the chain; the root CRL address is taken from the
  // configured root.
  EXPECT_EQ(requests().back(), "certs /IntelSGXRootCA.der");
  // The foreign chain is refused when the quote is verified.
  remote::IntelQuotes quotes(config());
  auto verified = quotes.verify_quote(intel.quote({}, pck), *collateral);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("QE identity issuer chain: does not end at the Intel root"), std::string::npos)
      << verified.error();
}

TEST_F(LoopbackPcs, QuoteErrorsComeBeforeAnyRequest) {
  remote::IntelQuotes quotes(config());
  // Three bytes are far short of the 48-byte header, so parsing fails at once.
  EXPECT_EQ(runtime.block_on(quotes.fetch_collateral({4, 0, 2})).error(),
            "Invalid TDX quote: quote is truncated in the header");
  auto no_chain = intel.quote({}, pck);
  // The inner certification data type sits right after the auth data.
  const std::size_t inner = 48 + 584 + 4 + 64 + 64 + 6 + 384 + 64 + 2 + 32;
  // The offset adds up to 1,252 for a version 4 quote with 32 bytes of auth data. The type there
  // is a little-endian 16-bit number, so changing its low byte turns 5, the PCK chain, into 3.
  no_chain[inner] = 3;
  EXPECT_TRUE(runtime.block_on(quotes.fetch_collateral(no_chain)).error().starts_with("TDX quote has no PCK chain: "));
  EXPECT_TRUE(requests().empty());
}

TEST(DefaultIntelConfig, PinsIntelsPcsAndRootAndVerifiesWithTheSystemClock) {
  const remote::IntelConfig defaults;
  EXPECT_EQ(defaults.pcs_base, "https://api.trustedservices.intel.com");
  EXPECT_TRUE(std::ranges::equal(defaults.root_der, intel_root_der()));
  // The URL is read out of the root certificate itself, so this also checks that the embedded root
  // parses and has a distribution point.
  EXPECT_EQ(remote::crl_url(defaults.root_der), "https://certificates.trustedservices.intel.com/IntelSGXRootCA.der");
  EXPECT_EQ(defaults.cache, nullptr);
  // The default verifier trusts Intel's root only: a quote from the test
  // PKI is refused, whatever its collateral says.
  IntelKit kit;
  // The quote and the collateral come from the same kit and agree with each other, which leaves
  // the root as the reason for the refusal.
  auto quote = kit.quote({}, kit.issue_pck({}));
  auto verified = remote::verify_quote(quote, kit.collateral({}));
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().starts_with("Intel TDX quote did not verify: ")) << verified.error();
}

}  // namespace
