// A quote taken on real TDX hardware with the collateral Intel's PCS served
// for it: our verifier must agree with Intel's own verification.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/time_format.h"
#include "summary/nearai/evidence/collateral.h"
#include "summary/nearai/evidence/intel_root.h"
#include "summary/nearai/evidence/quote.h"
#include "summary/nearai/evidence/quote_verify.h"

namespace {

using namespace app_lib::summary::nearai;
namespace remote = app_lib::summary::nearai::remote;
namespace common = app_lib::common;

// Judges a stored hardware quote with its stored collateral at chosen times against the embedded
// root. The helpers read both files afresh on each call, and kInside is a time at which the pair
// verifies. The refusal tests then vary one input: the time, one byte of the quote, or the root.
// The remaining tests follow the certificate chains to their last certificate and read the
// identity out of the PCK leaf.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(PCS_SAMPLE_DIR) + "/" + name, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::uint8_t> sample_quote() {
  const std::string text = read_file("tdx-quote.bin");
  return {text.begin(), text.end()};
}

remote::Collateral sample_collateral() {
  auto c = remote::read_collateral_json(read_file("tdx-quote-collateral.json"));
  EXPECT_TRUE(c) << c.error();
  return *c;
}

std::chrono::system_clock::time_point at(std::string_view rfc3339) {
  return *common::parse_rfc3339(rfc3339)->to_time_point();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  return common::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const auto kInside = at("2025-06-20T00:00:00Z");

TEST(SampleQuote, VerifiesUpToDateInsideTheCollateralWindow) {
  auto verified = remote::judge_quote(sample_quote(), sample_collateral(), kInside, intel_root_der());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->status, "UpToDate");
  EXPECT_TRUE(verified->advisory_ids.empty());
  auto td = td_report(*verified);
  ASSERT_TRUE(td) << td.error();
  // The body as the quote carries it (offset 48 onwards).
  const auto quote = sample_quote();
  // Inside the body MRTD starts at 136, so it fills bytes 184 to 231 of the quote. Reading it from
  // the raw bytes checks the parser's field offsets independently of the parser.
  EXPECT_EQ(hex(td->mr_td), hex(std::span(quote).subspan(48 + 136, 48)));
  // Report data starts at 520 and is 64 bytes long, so it ends at 584, the end of the body.
  EXPECT_EQ(hex(td->report_data), hex(std::span(quote).subspan(48 + 520, 64)));
  EXPECT_FALSE(is_debug_td(*td));
}

TEST(SampleQuote, EmbeddedRootIsTheRootThatEndsTheSampleChains) {
  std::array<std::uint8_t, 32> digest{};
  const auto root = intel_root_der();
  SHA256(root.data(), root.size(), digest.data());
  EXPECT_EQ(hex(digest), kIntelRootSha256);

  auto quote = parse_quote(sample_quote());
  ASSERT_TRUE(quote) << quote.error();
  auto pem = quote_pck_chain(*quote);
  ASSERT_TRUE(pem) << pem.error();
  auto chain = remote::pem_chain_ders(*pem);
  ASSERT_TRUE(chain) << chain.error();
  ASSERT_EQ(chain->size(), 3u);
  // Chains run from leaf to root, so back() is the root. It is compared byte for byte with the
  // embedded one.
  EXPECT_TRUE(std::ranges::equal(chain->back(), root));
  const auto collateral = sample_collateral();
  for (const auto* issuer : {&collateral.pck_crl_issuer_chain, &collateral.tcb_info_issuer_chain,
                             &collateral.qe_identity_issuer_chain}) {
    auto ders = remote::pem_chain_ders(*issuer);
    ASSERT_TRUE(ders && !ders->empty());
    EXPECT_TRUE(std::ranges::equal(ders->back(), root));
  }
  EXPECT_EQ(remote::crl_url(root), "https://certificates.trustedservices.intel.com/IntelSGXRootCA.der");
}

TEST(SampleQuote, PckIdentityGivesUpperCaseFmspcAndPlatformKind) {
  auto quote = parse_quote(sample_quote());
  ASSERT_TRUE(quote);
  auto chain = remote::pem_chain_ders(*quote_pck_chain(*quote));
  ASSERT_TRUE(chain);
  auto id = remote::pck_identity(chain->front());
  ASSERT_TRUE(id) << id.error();
  // Six FMSPC bytes become twelve hex digits. The case matters because the comparison is an exact
  // string match.
  EXPECT_EQ(id->fmspc, "B0C06F000000");
  EXPECT_EQ(id->ca_kind, "platform");
}

TEST(SampleQuote, RefusedOnceTheCollateralExpired) {
  for (auto when : {"2025-07-19T10:16:04Z", "2025-09-01T00:00:00Z"}) {
    auto verified = remote::judge_quote(sample_quote(), sample_collateral(), at(when), intel_root_der());
    ASSERT_FALSE(verified) << when;
    EXPECT_TRUE(verified.error().starts_with("Intel TDX quote did not verify: ")) << verified.error();
    // The prefix alone would also accept a refusal for some unrelated reason, so the message has
    // to name expiry too.
    EXPECT_NE(verified.error().find("expired"), std::string::npos) << verified.error();
  }
  // Before the TCB info was issued.
  auto early = remote::judge_quote(sample_quote(), sample_collateral(), at("2025-06-18T00:00:00Z"), intel_root_der());
  ASSERT_FALSE(early);
}

TEST(SampleQuote, RefusedForAnyOneChangedByteAfterTheHeader) {
  const auto original = sample_quote();
  const auto collateral = sample_collateral();
  // Body, signature, attestation key, QE report, its signature, auth data
  // and the certification data with its PEM chain: every byte.
  std::vector<std::size_t> accepted;
  // Starts right after the 48-byte header, which has its own test below. Flipping the lowest bit
  // guarantees that the byte really changes, whatever its value was.
  for (std::size_t i = 48; i < original.size(); ++i) {
    auto changed = original;
    changed[i] ^= 0x01;
    // Collects the offsets instead of asserting here, so that one run reports how many bytes
    // slipped through and not one failure for each.
    if (remote::judge_quote(changed, collateral, kInside, intel_root_der())) accepted.push_back(i);
  }
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(accepted.empty()) << accepted.size() << " changed bytes verified, first at " << accepted.front();
}

TEST(SampleQuote, RefusedForAChangedHeaderByte) {
  const auto original = sample_quote();
  for (std::size_t i = 0; i < 48; ++i) {
    auto changed = original;
    changed[i] ^= 0x01;
    EXPECT_FALSE(remote::judge_quote(changed, sample_collateral(), kInside, intel_root_der())) << "byte " << i;
  }
}

TEST(SampleQuote, RefusedAgainstAnotherRoot) {
  // The embedded root without its last byte. It differs from the real root by so little that a
  // comparison of a prefix or of the subject name would miss it.
  const std::vector<std::uint8_t> other(intel_root_der().begin(), intel_root_der().end() - 1);
  auto verified = remote::judge_quote(sample_quote(), sample_collateral(), kInside, other);
  ASSERT_FALSE(verified);
}

}  // namespace
