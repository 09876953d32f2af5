/*
 * Decides whether a quote is genuine at a given time and, for the application, whether its
 * platform status is acceptable. verify_quote_at builds trust in order: certificate chains are
 * verified to the caller's root first, then the collateral signed under it, then the QE report
 * signed by the PCK key, then the attestation key which that report binds, and last the quote body
 * signed by the attestation key. The first failing step returns a text naming it. judge_quote
 * wraps this with the clock, the accepted statuses and the debug check. The root certificate, the
 * root's revocation list and the time are shared by the chain checks.
 */
#include "summary/nearai/evidence/quote_verify.h"

#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <format>
#include <vector>

#include "summary/nearai/evidence/quote_x509.h"
#include "summary/nearai/evidence/tcb.h"

namespace app_lib::summary::nearai::remote {
namespace {

template <typename T>
using Result = std::expected<T, std::string>;

std::string cause(std::string_view what, std::string_view why) { return std::format("{}: {}", what, why); }

// A certificate chain in PEM whose last certificate must be the root itself.
Result<std::vector<X509Ptr>> chain_to_root(std::string_view what, std::string_view pem,
                                           std::span<const std::uint8_t> root_der) {
  // The order of the PEM blocks is kept, and callers rely on it: index 0 is the leaf, index 1 its
  // issuer, and the last one the root.
  auto ders = pem_chain_ders(pem);
  if (!ders) return std::unexpected(cause(what, ders.error()));
  // This minimum also lets callers read index 1 without a check of their own. In a chain of two,
  // index 1 is the root itself.
  if (ders->size() < 2) return std::unexpected(cause(what, "expected a certificate and its root"));
  // Compared byte for byte with the caller's root, so a different self-signed certificate at the
  // end of the chain is refused, whatever its name says.
  if (!std::ranges::equal(ders->back(), root_der)) return std::unexpected(cause(what, "does not end at the Intel root"));
  std::vector<X509Ptr> out;
  for (const auto& der : *ders) {
    auto cert = parse_der_certificate(der);
    if (!cert) return std::unexpected(cause(what, cert.error()));
    out.push_back(std::move(*cert));
  }
  return out;
}

// Verifies chain[0] through the rest of `chain` to `root` at `time`, with
// every certificate checked against the given revocation lists.
Result<void> verify_chain(std::string_view what, const std::vector<X509Ptr>& chain, X509* root,
                          const std::vector<X509_CRL*>& crls, std::int64_t time) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The deleter frees the stack but not the certificates on it, which still belong to `chain`.
  // sk_X509_pop_free here would free them twice.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509)* s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), root) != 1)
    return std::unexpected(cause(what, "out of memory"));
  for (X509_CRL* crl : crls)
    if (X509_STORE_add_crl(store.get(), crl) != 1) return std::unexpected(cause(what, "out of memory"));
  // The root is the store's; everything between leaf and root is untrusted.
  for (std::size_t i = 1; i + 1 < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  // The loop above leaves out both ends: a chain of three puts just chain[1] on the stack, and a
  // chain of two puts nothing there.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1)
    return std::unexpected(cause(what, "out of memory"));
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity is judged at the caller's time instead of the system clock, so the same inputs with
  // the same time give the same answer.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(time));
  // CRL_CHECK alone covers the leaf; CRL_CHECK_ALL extends it to the whole chain. A certificate
  // whose issuer has no list in the store then fails, so callers must pass a list for each issuer
  // in the chain.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    // Depth 0 is the leaf and the number grows towards the root, so "at depth 1" points at the
    // leaf's issuer.
    return std::unexpected(
        cause(what, std::format("{} at depth {}", X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(ctx.get()))));
  }
  return {};
}

// A signed collateral item: its issuer chain, signature and validity.
Result<void> check_signed(std::string_view what, std::string_view chain_pem, std::string_view text,
                          std::span<const std::uint8_t> signature, X509* root, X509_CRL* root_crl,
                          std::span<const std::uint8_t> root_der, std::int64_t time) {
  auto chain = chain_to_root(std::format("{} issuer chain", what), chain_pem, root_der);
  if (!chain) return std::unexpected(chain.error());
  // A substring match on the subject's common name. A certificate without one gives "" and is
  // refused here. The name proves nothing until verify_chain has succeeded.
  if (common_name((*chain)[0].get()).find("TCB Signing") == std::string::npos)
    return std::unexpected(cause(what, "not signed by a TCB signing certificate"));
  // The root's list is the one list supplied, which answers for certificates the root itself
  // issued.
  if (auto ok = verify_chain(std::format("{} issuer chain", what), *chain, root, {root_crl}, time); !ok)
    return std::unexpected(ok.error());
  EVP_PKEY* key = X509_get0_pubkey((*chain)[0].get());
  // The signature covers the exact bytes of the text as received. Parsing and writing the JSON
  // again before this point could change spacing or order and break it.
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!verify_p256(key, message, signature)) return std::unexpected(cause(what, "signature does not verify"));
  return {};
}

// Both ends count as valid: with issued 100 and next 200, times 100 and 200 pass, 99 is "not yet
// valid" and 201 is "expired".
Result<void> check_dates(std::string_view what, std::int64_t issued, std::int64_t next, std::int64_t time) {
  if (time < issued) return std::unexpected(cause(what, "not yet valid"));
  if (time > next) return std::unexpected(cause(what, "expired"));
  return {};
}

}  // namespace

std::expected<VerifiedReport, std::string> verify_quote_at(std::span<const std::uint8_t> quote_bytes,
                                                           const Collateral& collateral, std::int64_t time,
                                                           std::span<const std::uint8_t> root_der) {
  auto quote = parse_quote(quote_bytes);
  if (!quote) return std::unexpected(cause("invalid quote", quote.error()));
  auto root = parse_der_certificate(root_der);
  if (!root) return std::unexpected(cause("Intel root certificate", root.error()));
  // Parsing proves nothing about who issued a list. The signatures of both lists are checked
  // inside verify_chain, as part of the revocation check.
  auto root_crl = parse_der_crl(collateral.root_ca_crl);
  if (!root_crl) return std::unexpected(cause("root CA revocation list", root_crl.error()));
  auto pck_crl = parse_der_crl(collateral.pck_crl);
  if (!pck_crl) return std::unexpected(cause("PCK revocation list", pck_crl.error()));

  // The PCK chain: leaf, PCK CA, root; checked against both revocation lists.
  auto chain_pem = quote_pck_chain(*quote);
  if (!chain_pem) return std::unexpected(cause("PCK certificate chain", chain_pem.error()));
  auto pck_chain = chain_to_root("PCK certificate chain", *chain_pem, root_der);
  if (!pck_chain) return std::unexpected(pck_chain.error());
  if (common_name((*pck_chain)[0].get()).find("SGX PCK Certificate") == std::string::npos)
    return std::unexpected("PCK certificate chain: the first certificate is not a PCK certificate");
  // The PCK CRL's issuer chain is Intel's statement of who signs that list.
  auto crl_chain = chain_to_root("PCK CRL issuer chain", collateral.pck_crl_issuer_chain, root_der);
  if (!crl_chain) return std::unexpected(crl_chain.error());
  if (auto ok = verify_chain("PCK CRL issuer chain", *crl_chain, root->get(), {root_crl->get()}, time); !ok)
    return std::unexpected(ok.error());
  // Ties the list's signer to this quote's chain: the CRL chain's leaf must be the very
  // certificate that follows the PCK leaf. chain_to_root has already ensured that index 1 exists.
  if (X509_cmp((*crl_chain)[0].get(), (*pck_chain)[1].get()) != 0)
    return std::unexpected("PCK CRL issuer chain: does not name the PCK certificate's issuer");
  // Two issuers appear in this chain, so two lists are needed: the PCK list for the leaf and the
  // root's list for the CA above it.
  if (auto ok = verify_chain("PCK certificate chain", *pck_chain, root->get(), {root_crl->get(), pck_crl->get()}, time); !ok)
    return std::unexpected(ok.error());
  // Read after the chain has verified, so the values handed to the TCB evaluation come from a
  // certificate the root vouches for.
  auto pck = pck_extension_of((*pck_chain)[0].get());
  if (!pck) return std::unexpected(cause("PCK certificate", pck.error()));

  // Collateral signed by Intel's TCB signing key, within its dates.
  if (auto ok = check_signed("TCB info", collateral.tcb_info_issuer_chain, collateral.tcb_info,
                             collateral.tcb_info_signature, root->get(), root_crl->get(), root_der, time);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_signed("QE identity", collateral.qe_identity_issuer_chain, collateral.qe_identity,
                             collateral.qe_identity_signature, root->get(), root_crl->get(), root_der, time);
      !ok)
    return std::unexpected(ok.error());
  // The texts are interpreted once their signatures hold. The dates lie inside the signed text,
  // which is why the date checks have to follow the parsing.
  auto tcb_info = read_tcb_info(collateral.tcb_info);
  if (!tcb_info) return std::unexpected(cause("TCB info", tcb_info.error()));
  auto qe_identity = read_qe_identity(collateral.qe_identity);
  if (!qe_identity) return std::unexpected(cause("QE identity", qe_identity.error()));
  if (auto ok = check_dates("TCB info", tcb_info->issue_date, tcb_info->next_update, time); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_dates("QE identity", qe_identity->issue_date, qe_identity->next_update, time); !ok)
    return std::unexpected(ok.error());

  // The QE report: signed by the PCK key, and binding the attestation key.
  if (!verify_p256(X509_get0_pubkey((*pck_chain)[0].get()), quote->qe_report_raw, quote->qe_report_signature))
    return std::unexpected("QE report: signature does not verify with the PCK key");
  // The QE report commits to SHA-256 of the raw key followed by the authentication data. With 32
  // bytes of authentication data, 64 + 32 = 96 bytes are hashed.
  std::vector<std::uint8_t> bound(quote->attestation_key.begin(), quote->attestation_key.end());
  bound.insert(bound.end(), quote->qe_auth_data.begin(), quote->qe_auth_data.end());
  std::array<std::uint8_t, 32> digest{};
  SHA256(bound.data(), bound.size(), digest.data());
  const auto& report_data = quote->qe_report.report_data;
  // The digest fills the first 32 of the 64 report data bytes, and the other 32 must be zero.
  if (!std::equal(digest.begin(), digest.end(), report_data.begin()) ||
      !std::all_of(report_data.begin() + 32, report_data.end(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected("QE report: does not bind the attestation key");

  auto attestation_key = p256_key(quote->attestation_key);
  if (!attestation_key) return std::unexpected(cause("attestation key", attestation_key.error()));
  // Comes after the binding check: a signature by a key that the QE report does not vouch for
  // would say nothing about the quote.
  if (!verify_p256(attestation_key->get(), quote->signed_part, quote->signature))
    return std::unexpected("quote: signature does not verify with the attestation key");

  // Matches the levels last, when its four inputs have passed the checks above. The resulting
  // status is handed back without being judged.
  auto outcome = evaluate_tcb(*quote, *pck, *tcb_info, *qe_identity);
  if (!outcome) return std::unexpected(cause("TCB evaluation", outcome.error()));
  return VerifiedReport{outcome->status, outcome->advisory_ids, quote->body};
}

std::expected<VerifiedReport, std::string> judge_quote(std::span<const std::uint8_t> quote, const Collateral& collateral,
                                                       std::chrono::system_clock::time_point now,
                                                       std::span<const std::uint8_t> root_der) {
  // floor and not a plain cast: half a second before 1970 becomes -1 and is refused, where
  // truncation would give 0 and pass.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return std::unexpected("System clock is before 1970");
  auto verified = verify_quote_at(quote, collateral, seconds, root_der);
  if (!verified) return std::unexpected(std::format("Intel TDX quote did not verify: {}", verified.error()));
  // A list of accepted values, so a status unknown to this code is refused like a bad one.
  if (verified->status != "UpToDate" && verified->status != "OutOfDate" && verified->status != "SWHardeningNeeded")
    return std::unexpected(std::format("Intel TDX platform status is {}", verified->status));
  if (auto td = td_report(*verified); td && is_debug_td(*td)) return std::unexpected("Intel TDX quote is from a debug TD");
  return verified;
}

}  // namespace app_lib::summary::nearai::remote
