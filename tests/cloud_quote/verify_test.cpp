// Quotes and collateral made by the test "Intel": every check of the
// verifier must refuse its own kind of damage, and only that.
#include <gtest/gtest.h>

#include <string>

#include "intel_kit.h"
#include "summary/nearai/evidence/quote.h"
#include "summary/nearai/evidence/quote_verify.h"

namespace {

using namespace app_lib::summary::nearai;
namespace remote = app_lib::summary::nearai::remote;
using app_lib::test_support::CollateralSpec;
using app_lib::test_support::IntelKit;
using app_lib::test_support::kKitNow;
using app_lib::test_support::LevelSpec;
using app_lib::test_support::Pck;
using app_lib::test_support::PckSpec;
using app_lib::test_support::QuoteSpec;

// Judges quotes and collateral generated by IntelKit, starting from a combination that verifies
// and changing one input at a time. The KitQuote tests share one kit and one default PCK
// certificate; a test builds a spec, has the kit sign a quote and collateral from it, and passes
// both to judge() or expect_refused(). Most refusals are matched on a piece of the error text,
// which shows that the intended check fired and not another. The tests after the fixture's call
// the PEM, CRL URL, PCK identity and enclave comparison functions directly.
class KitQuote : public ::testing::Test {
 protected:
  static IntelKit& intel() {
    // Built on first use and kept for the whole run. Quote, collateral and root have to come from
    // the same kit, since material from another kit is refused under this root.
    static IntelKit kit;
    return kit;
  }
  static const Pck& pck() {
    // Shared by the tests that need no special certificate. Those that change the certificate's
    // fields or revoke it issue their own.
    static Pck p = intel().issue_pck({});
    return p;
  }
  std::expected<VerifiedReport, std::string> judge(const Bytes& quote, const remote::Collateral& collateral) {
    // Uses the kit's own time, not the system clock, so the validity windows written against
    // kKitNow hold whenever the tests run.
    return remote::judge_quote(quote, collateral, intel().now(), intel().root_der());
  }
  void expect_refused(const Bytes& quote, const remote::Collateral& collateral, std::string_view fragment) {
    auto verified = judge(quote, collateral);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_FALSE(verified) << "verified, expected: " << fragment;
    EXPECT_NE(verified.error().find(fragment), std::string::npos) << verified.error();
  }
};

TEST_F(KitQuote, ValidV4AndV5QuotesVerifyEndToEnd) {
  const auto collateral = intel().collateral({});
  QuoteSpec spec;
  spec.mr_td.fill(0x42);
  spec.report_data.fill(0x24);
  // A TD 1.5 body exists only in version 5, which leaves three combinations and not four.
  for (auto [version, td15] : {std::pair{4, false}, std::pair{5, false}, std::pair{5, true}}) {
    spec.version = static_cast<std::uint16_t>(version);
    spec.td15 = td15;
    auto verified = judge(intel().quote(spec, pck()), collateral);
    ASSERT_TRUE(verified) << "v" << version << (td15 ? " TD1.5: " : ": ") << verified.error();
    EXPECT_EQ(verified->status, "UpToDate");
    // The variant must hold the TD 1.5 type exactly when such a body was asked for, while
    // td_report() below gives the common fields in all three cases.
    EXPECT_EQ(std::holds_alternative<TdReport15>(verified->report), td15);
    auto td = td_report(*verified);
    ASSERT_TRUE(td);
    EXPECT_EQ(td->mr_td, spec.mr_td);
    EXPECT_EQ(td->report_data, spec.report_data);
  }
}

TEST_F(KitQuote, ProcessorCaQuoteVerifiesWithItsOwnRevocationList) {
  auto processor = intel().issue_pck({.platform = false});
  auto verified = judge(intel().quote({}, processor), intel().collateral({.platform = false}));
  ASSERT_TRUE(verified) << verified.error();
  // The platform CA's list does not cover a processor-issued certificate.
  expect_refused(intel().quote({}, processor), intel().collateral({.platform = true}), "PCK CRL issuer chain");
}

TEST_F(KitQuote, AVerifiedSgxQuoteIsNoTdReport) {
  // Both identifiers change together, because the TCB info and the QE identity each name the kind
  // of quote they serve.
  CollateralSpec sgx{.tcb_id = "SGX", .qe_id = "QE"};
  for (std::uint16_t version : {4, 5}) {
    auto verified = judge(intel().quote({.version = version, .sgx = true}, pck()), intel().collateral(sgx));
    ASSERT_TRUE(verified) << "v" << version << ": " << verified.error();
    EXPECT_TRUE(std::holds_alternative<EnclaveReport>(verified->report));
    // The quote itself verified, so the refusal of a non-TDX report comes from td_report() and not
    // from judge_quote().
    EXPECT_EQ(td_report(*verified).error(), "Expected an Intel TDX quote");
  }
  // Nor does a TDX quote pass with SGX collateral.
  expect_refused(intel().quote({}, pck()), intel().collateral(sgx), "does not fit this quote");
}

TEST_F(KitQuote, RefusedForAChangeInAnyPart) {
  const auto collateral = intel().collateral({});
  const Bytes good = intel().quote({}, pck());
  ASSERT_TRUE(judge(good, collateral));
  // Header 48, TD body 584 and 4 bytes before the signature data give 636. This holds for the
  // default version 4 quote.
  const std::size_t sig = 48 + 584 + 4;     // signature data
  // Skips the 64-byte quote signature, the 64-byte attestation key and 6 more bytes, so the QE
  // report starts at 636 + 134 = 770. Being 384 bytes long, it is followed by its own signature at
  // 1154, and the auth data starts 64 + 2 bytes after that, at 1220.
  const std::size_t qe = sig + 64 + 64 + 6;  // QE report
  struct Case {
    const char* part;
    std::size_t offset;
    const char* error;
  };
  // The expected errors follow the chain of trust. The attestation key signs header and body, the
  // QE report binds that key and the auth data, and the QE report has a signature of its own. A
  // changed attestation key must therefore be reported as a broken binding, although the quote
  // signature would no longer match it either.
  for (const Case& c : {Case{"header", 30, "quote: signature does not verify"},
                        Case{"body", 48 + 200, "quote: signature does not verify"},
                        Case{"quote signature", sig + 10, "quote: signature does not verify"},
                        Case{"attestation key", sig + 64 + 5, "QE report: does not bind"},
                        Case{"QE report", qe + 100, "QE report: signature does not verify"},
                        Case{"QE report signature", qe + 384 + 7, "QE report: signature does not verify"},
                        Case{"auth data", qe + 384 + 64 + 2 + 3, "QE report: does not bind"}}) {
    SCOPED_TRACE(c.part);
    Bytes changed = good;
    changed[c.offset] ^= 0x01;
    expect_refused(changed, collateral, c.error);
  }
}

TEST_F(KitQuote, RefusedForAChangedCollateralByte) {
  const Bytes quote = intel().quote({}, pck());
  const auto good = intel().collateral({});
  auto tcb = good;
  // Index 10 from the opening quote is the second digit, so 11 becomes 10. The text stays valid
  // JSON with a plausible value, which leaves the signature as the check that must catch it.
  tcb.tcb_info[tcb.tcb_info.find("\"pcesvn\":11") + 10] = '0';
  expect_refused(quote, tcb, "TCB info: signature does not verify");
  auto qe = good;
  // Index 12 is the digit after the colon, so 2 becomes 3 and the JSON stays well formed.
  qe.qe_identity[qe.qe_identity.find("\"isvprodid\":2") + 12] = '3';
  expect_refused(quote, qe, "QE identity: signature does not verify");
  auto tcb_sig = good;
  tcb_sig.tcb_info_signature[5] ^= 0x01;
  expect_refused(quote, tcb_sig, "TCB info: signature does not verify");
  auto root_crl = good;
  // A DER revocation list ends with its signature, so a byte near the end damages the signature
  // and leaves the listed entries alone.
  root_crl.root_ca_crl[root_crl.root_ca_crl.size() - 3] ^= 0x01;
  EXPECT_FALSE(judge(quote, root_crl));
  auto pck_crl = good;
  pck_crl.pck_crl[pck_crl.pck_crl.size() - 3] ^= 0x01;
  EXPECT_FALSE(judge(quote, pck_crl));
}

TEST_F(KitQuote, SignedTcbInfoWithUnusualSpacingPassesByteForByte) {
  const Bytes quote = intel().quote({}, pck());
  auto collateral = intel().collateral({});
  // Cuts the compact opening off and puts the same member back with extra spaces, so the meaning
  // is unchanged but the bytes are not.
  collateral.tcb_info = "{ \"id\" :\"TDX\"," + collateral.tcb_info.substr(std::string("{\"id\":\"TDX\",").size());
  // Must come after the edit, since the signature covers the exact text. A verifier that parsed
  // and rewrote the JSON before checking would refuse this.
  collateral.tcb_info_signature = intel().sign_tcb(collateral.tcb_info);
  auto verified = judge(quote, collateral);
  ASSERT_TRUE(verified) << verified.error();
}

TEST_F(KitQuote, RefusedForARevokedPckOrCa) {
  // A certificate of its own, so that the revoked serial is not that of the shared one.
  const Pck revoked = intel().issue_pck({});
  const Bytes quote = intel().quote({}, revoked);
  expect_refused(quote, intel().collateral({.revoked_pck_serials = {revoked.serial}}), "certificate revoked");
  // Here the leaf is not listed. Its issuer is, in the root's list, and that alone must refuse the
  // quote.
  expect_refused(quote, intel().collateral({.revoked_ca_serials = {intel().platform_ca_serial()}}), "certificate revoked");
  // Another serial in the list changes nothing.
  EXPECT_TRUE(judge(quote, intel().collateral({.revoked_pck_serials = {revoked.serial + 1000}})));
}

TEST_F(KitQuote, RefusedForAnExpiredPckCertificate) {
  // Valid from two hours to one hour before the kit's time, so it is expired while the collateral
  // is still current.
  const Pck expired = intel().issue_pck({.not_before = kKitNow - 7200, .not_after = kKitNow - 3600});
  expect_refused(intel().quote({}, expired), intel().collateral({}), "certificate has expired");
}

TEST_F(KitQuote, RefusedForExpiredOrFutureCollateral) {
  const Bytes quote = intel().quote({}, pck());
  // One second past the next update is already too late.
  expect_refused(quote, intel().collateral({.next_update = kKitNow - 1}), "TCB info: expired");
  // Sixty seconds ahead of the kit's time, so no allowance for clock drift of that size is
  // expected.
  expect_refused(quote, intel().collateral({.issue_date = kKitNow + 60}), "TCB info: not yet valid");
}

TEST_F(KitQuote, RefusedUnderAForeignRoot) {
  IntelKit other;
  const Pck foreign = other.issue_pck({});
  // A whole foreign PKI, checked against our root.
  expect_refused(other.quote({}, foreign), other.collateral({}), "does not end at the Intel root");
  // Our quote and collateral checked against the foreign root.
  auto verified = remote::judge_quote(intel().quote({}, pck()), intel().collateral({}), intel().now(), other.root_der());
  ASSERT_FALSE(verified);
}

TEST_F(KitQuote, RefusedForAnFmspcMismatch) {
  // Differs from the certificate's FMSPC in the last of the six bytes only, so a comparison of a
  // prefix would let it through.
  expect_refused(intel().quote({}, pck()), intel().collateral({.fmspc = {0x00, 0x90, 0x6E, 0xD5, 0x00, 0x01}}),
                 "FMSPC differs");
}

TEST_F(KitQuote, StatusesOutsideTheAcceptedThreeAreRefused) {
  const Bytes quote = intel().quote({}, pck());
  for (const char* status : {"ConfigurationNeeded", "ConfigurationAndSWHardeningNeeded", "OutOfDateConfigurationNeeded",
                             "Revoked", "SomethingNew"}) {
    CollateralSpec spec;
    // Level 0 is the one a default quote matches, so its status becomes the platform's status. The
    // QE level stays UpToDate and does not interfere.
    spec.levels[0].status = status;
    auto verified = judge(quote, intel().collateral(spec));
    ASSERT_FALSE(verified) << status;
    EXPECT_EQ(verified.error(), std::string("Intel TDX platform status is ") + status);
  }
}

TEST_F(KitQuote, AcceptedStatusesPassWithTheirAdvisories) {
  const Bytes quote = intel().quote({}, pck());
  CollateralSpec hardening;
  hardening.levels[0].status = "SWHardeningNeeded";
  hardening.levels[0].advisories = {"INTEL-SA-00615", "INTEL-SA-00657"};
  auto verified = judge(quote, intel().collateral(hardening));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->status, "SWHardeningNeeded");
  EXPECT_EQ(verified->advisory_ids, (std::vector<std::string>{"INTEL-SA-00615", "INTEL-SA-00657"}));

  // A platform below the first level matches the second.
  const Pck older = intel().issue_pck({.tcb_components = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}});
  // Components of 2 miss the first level, which asks for 3, and meet the second. The PCE SVN of 11
  // against 5 and the TEE TCB SVN {3, 0, 2} against {2, 0, 1} satisfy that level too, so its
  // status and advisory are the result.
  verified = judge(intel().quote({}, older), intel().collateral({}));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->status, "OutOfDate");
  EXPECT_EQ(verified->advisory_ids, std::vector<std::string>{"INTEL-SA-00001"});

  // A TEE TCB SVN below every level matches none.
  auto none = judge(intel().quote({.tee_tcb_svn = {1, 0, 0}}, pck()), intel().collateral({}));
  // The first component is 1, while the two levels ask for 3 and 2, so the search runs out of
  // levels and the quote is refused instead of getting the lowest status.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("TCB level not supported"), std::string::npos) << none.error();
}

TEST_F(KitQuote, QeAndModuleLevelsFoldIntoTheStatus) {
  // QE ISVSVN 3 matches the QE identity's OutOfDate level.
  auto verified = judge(intel().quote({.qe_isv_svn = 3}, pck()), intel().collateral({}));
  ASSERT_TRUE(verified) << verified.error();
  // The platform level is UpToDate here, so the worse of the two statuses has to win.
  EXPECT_EQ(verified->status, "OutOfDate");
  CollateralSpec revoked_qe;
  // SVN 3 is below 4 and falls through to the second level. Its Revoked status must refuse the
  // quote even though the platform level is UpToDate.
  revoked_qe.qe_levels = {{4, "UpToDate"}, {3, "Revoked"}};
  verified = judge(intel().quote({.qe_isv_svn = 3}, pck()), intel().collateral(revoked_qe));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "Intel TDX platform status is Revoked");
  // The lowest published QE level is 2, so an SVN of 1 matches nothing, which is an error and not
  // OutOfDate.
  auto below = judge(intel().quote({.qe_isv_svn = 1}, pck()), intel().collateral({}));
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().find("QE TCB level not supported"), std::string::npos);

  // A quote naming module identity TDX_01: its ISVSVN is TEE_TCB_SVN[0],
  // and the platform comparison starts at the third component.
  QuoteSpec module{.tee_tcb_svn = {2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  // Byte 1 selects module TDX_01 and byte 0, here 2, meets that module's UpToDate level. The first
  // platform level asks for {3, 0, 2}: the 2 in byte 0 would miss the 3, but the first two
  // components are skipped and the third, 2 against 2, matches.
  verified = judge(intel().quote(module, pck()), intel().collateral({}));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->status, "UpToDate");
  // Only the module's SVN drops, to its OutOfDate level. The platform match is unaffected, so the
  // result shows the module status being folded in.
  module.tee_tcb_svn[0] = 1;
  verified = judge(intel().quote(module, pck()), intel().collateral({}));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->status, "OutOfDate");
  module.tee_tcb_svn[1] = 2;  // TDX_02 is not published
  expect_refused(intel().quote(module, pck()), intel().collateral({}), "TDX module identity TDX_02 not supported");
}

TEST_F(KitQuote, ADebugTdIsRefused) {
  QuoteSpec debug;
  // Bit 0 of the first attribute byte marks a debug TD.
  debug.td_attributes[0] = 0x01;
  auto verified = judge(intel().quote(debug, pck()), intel().collateral({}));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "Intel TDX quote is from a debug TD");
  // Other attribute bits are not the debug bit.
  QuoteSpec other;
  other.td_attributes[3] = 0x10;
  EXPECT_TRUE(judge(intel().quote(other, pck()), intel().collateral({})));
}

TEST_F(KitQuote, ErrorsCarryTheFixedPrefix) {
  Bytes truncated = intel().quote({}, pck());
  // 300 lies beyond the 48-byte header but short of 632, where the body ends, so the error must
  // name the report body.
  truncated.resize(300);
  auto verified = judge(truncated, intel().collateral({}));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "Intel TDX quote did not verify: invalid quote: quote is truncated in the report body");
  auto before_epoch = remote::judge_quote(intel().quote({}, pck()), intel().collateral({}),
                                          std::chrono::system_clock::time_point(std::chrono::seconds(-5)),
                                          intel().root_der());
  // The time is five seconds before the epoch. This message is about the caller's clock and not
  // the quote, and it is matched whole.
  EXPECT_EQ(before_epoch.error(), "System clock is before 1970");
}

TEST(PemChainDers, ReadsEveryBlockInOrderWithoutCheckingLabels) {
  IntelKit kit;
  const std::string chain = kit.tcb_chain_pem();
  auto ders = remote::pem_chain_ders(chain);
  ASSERT_TRUE(ders);
  ASSERT_EQ(ders->size(), 2u);
  EXPECT_EQ(ders->back(), kit.root_der());
  std::string relabelled = chain;
  // Each pass replaces one label with a word that does not contain the search text, so the loop
  // ends once none is left.
  for (std::size_t at; (at = relabelled.find("CERTIFICATE")) != std::string::npos;) relabelled.replace(at, 11, "SOMETHING");
  EXPECT_EQ(remote::pem_chain_ders(relabelled), ders);
  // Text without any block is a success with an empty list, not an error, so callers that need a
  // certificate must check for emptiness themselves.
  EXPECT_EQ(remote::pem_chain_ders("no blocks at all\n")->size(), 0u);
  EXPECT_EQ(remote::pem_chain_ders("")->size(), 0u);
  auto broken = remote::pem_chain_ders("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Invalid PEM chain: ")) << broken.error();
}

TEST(CrlUrl, TheFirstUriOfTheDistributionPoints) {
  IntelKit kit("https://root.example/crl.der");
  EXPECT_EQ(remote::crl_url(kit.root_der()), "https://root.example/crl.der");
  const Pck leaf = kit.issue_pck({});
  // The kit was given a URL, yet its leaf reports none: the function reads the certificate it is
  // handed and does not look up the issuer.
  EXPECT_EQ(remote::crl_url(leaf.leaf_der).error(), "Intel root certificate has no CRL distribution point");
  EXPECT_TRUE(remote::crl_url(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}).error().starts_with("Invalid Intel root certificate: "));
}

TEST(PckIdentity, ProcessorIssuedLeavesAreTheProcessorKind) {
  IntelKit kit;
  // The bytes include hex letters so that the upper-case rule is really exercised.
  auto id = remote::pck_identity(kit.issue_pck({.platform = false, .fmspc = {0xab, 0xcd, 0xef, 0x01, 0x02, 0x03}}).leaf_der);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->fmspc, "ABCDEF010203");
  EXPECT_EQ(id->ca_kind, "processor");
  // The root parses as a certificate but is not a PCK certificate, so it must be refused for its
  // contents.
  EXPECT_TRUE(remote::pck_identity(kit.root_der()).error().starts_with("Invalid PCK certificate: "));
}

TEST(SameEnclave, ComparesOnlyMrtdConfigIdAndRtmrs) {
  TdReport10 a;
  a.mr_td.fill(1);
  a.rtmr[2].fill(7);
  TdReport10 b = a;
  b.report_data.fill(9);
  b.mr_owner.fill(9);
  b.mr_seam.fill(9);
  b.mr_signer_seam.fill(9);
  b.seam_attributes.fill(9);
  EXPECT_TRUE(same_enclave(a, b));
  // Changes the last byte of a single register, so a comparison that stopped short of all 48 bytes
  // would fail here.
  b.rtmr[2][47] ^= 1;
  EXPECT_FALSE(same_enclave(a, b));
  // Starts again from an equal copy; otherwise the changed register would already make the two
  // differ and hide whether the config ID is compared.
  b = a;
  b.mr_config_id[0] ^= 1;
  EXPECT_FALSE(same_enclave(a, b));
}

}  // namespace
