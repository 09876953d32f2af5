/*
 * Gathers the collateral needed to judge a quote, caches it and passes quotes on to verification.
 * fetch_collateral reads the PCK certificate inside the quote, derives a cache key from it and, on
 * a miss, makes four requests in turn: PCK CRL, TCB info, QE identity and root CRL. The record is
 * stored only once it is complete, so a failed fetch leaves the cache as it was. verify_quote is a
 * separate step without network access that takes the collateral from its caller. The cache is
 * guarded by a mutex and may be shared between instances.
 */
#include "summary/nearai/evidence/collateral_fetch.h"

#include <format>

#include "common/codecs.h"
#include "summary/nearai/evidence/intel_root.h"
#include "summary/nearai/evidence/quote_verify.h"

namespace app_lib::summary::nearai::remote {

std::optional<Collateral> CollateralCache::fresh(const std::string& key,
                                                 std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An entry whose age equals the limit is already stale. Stale entries stay in the map until a
  // store under the same key replaces them.
  if (it == entries_.end() || now - it->second.first >= kCollateralFreshFor) return std::nullopt;
  // Returns a copy made under the lock, so a later store cannot change what the caller holds.
  return it->second.second;
}

void CollateralCache::store(const std::string& key, std::chrono::steady_clock::time_point now, Collateral collateral) {
  std::lock_guard lock(mutex_);
  // insert_or_assign matters here: a plain insert would keep the stale entry, and every later
  // lookup would miss. If two fetches for one key overlap, the later store wins.
  entries_.insert_or_assign(key, std::pair{now, std::move(collateral)});
}

CollateralCache& COLLATERAL_CACHE() {
  // Created on first use, with thread-safe initialisation, and shared by all instances that have
  // no cache configured.
  static CollateralCache cache;
  return cache;
}

Bytes IntelConfig::default_root() {
  const auto root = intel_root_der();
  return {root.begin(), root.end()};
}

IntelQuotes::IntelQuotes(IntelConfig config) : config_(std::move(config)) {}

boost::asio::awaitable<std::expected<Collateral, std::string>> IntelQuotes::fetch_collateral(
    std::vector<std::uint8_t> quote_bytes) const {
  using Out = std::expected<Collateral, std::string>;
  // The quote is parsed even when the cache could answer, because the key comes from its
  // certificate. The first certificate in the chain is taken as the PCK leaf, hence the check for
  // an empty chain before front().
  auto quote = parse_quote(quote_bytes);
  if (!quote) co_return Out(std::unexpect, std::format("Invalid TDX quote: {}", quote.error()));
  auto chain_pem = quote_pck_chain(*quote);
  if (!chain_pem) co_return Out(std::unexpect, std::format("TDX quote has no PCK chain: {}", chain_pem.error()));
  auto chain = pem_chain_ders(*chain_pem);
  if (!chain) co_return Out(std::unexpect, chain.error());
  if (chain->empty()) co_return Out(std::unexpect, "TDX quote has an empty PCK chain");
  auto pck = pck_identity(chain->front());
  if (!pck) co_return Out(std::unexpect, pck.error());

  // Quotes with the same FMSPC and CA kind share one entry, for example "0123456789AB/processor",
  // however much their other contents differ.
  const std::string key = std::format("{}/{}", pck->fmspc, pck->ca_kind);
  // This reference is used again after the awaits below, so the cache must outlive the whole
  // fetch.
  CollateralCache& cache = config_.cache ? *config_.cache : COLLATERAL_CACHE();
  if (auto hit = cache.fresh(key, config_.monotonic_clock())) co_return std::move(*hit);

  auto client = http(config_.http);
  if (!client) co_return Out(std::unexpect, client.error());
  Collateral c;

  auto pck_crl = co_await get(*client, std::format("{}/sgx/certification/v4/pckcrl?ca={}&encoding=der",
                                                   config_.pcs_base, pck->ca_kind));
  if (!pck_crl) co_return Out(std::unexpect, pck_crl.error());
  // The issuer chain is read before the body, because body_within takes the reply by move. The
  // next two responses follow the same order.
  auto pck_crl_chain = header(pck_crl->headers, {"SGX-PCK-CRL-Issuer-Chain"});
  if (!pck_crl_chain) co_return Out(std::unexpect, pck_crl_chain.error());
  auto pck_crl_body = body_within(std::move(*pck_crl), kPcsBodyLimit);
  if (!pck_crl_body) co_return Out(std::unexpect, pck_crl_body.error());
  c.pck_crl_issuer_chain = std::move(*pck_crl_chain);
  c.pck_crl.assign(pck_crl_body->begin(), pck_crl_body->end());

  auto tcb = co_await get(*client, std::format("{}/tdx/certification/v4/tcb?fmspc={}&update=standard",
                                               config_.pcs_base, pck->fmspc));
  if (!tcb) co_return Out(std::unexpect, tcb.error());
  auto tcb_chain = header(tcb->headers, {"SGX-TCB-Info-Issuer-Chain", "TCB-Info-Issuer-Chain"});
  if (!tcb_chain) co_return Out(std::unexpect, tcb_chain.error());
  auto tcb_text = text_within(std::move(*tcb), kPcsBodyLimit);
  if (!tcb_text) co_return Out(std::unexpect, tcb_text.error());
  auto tcb_info = read_tcb_info_response(*tcb_text);
  if (!tcb_info) co_return Out(std::unexpect, std::format("Invalid TCB info: {}", tcb_info.error()));
  c.tcb_info_issuer_chain = std::move(*tcb_chain);
  // Only the text is moved out; the signature stays in tcb_info until it is decoded near the end.
  // The text must not be reformatted, since the signature covers its exact bytes.
  c.tcb_info = std::move(tcb_info->tcb_info);

  auto qe = co_await get(*client, std::format("{}/tdx/certification/v4/qe/identity?update=standard", config_.pcs_base));
  if (!qe) co_return Out(std::unexpect, qe.error());
  auto qe_chain = header(qe->headers, {"SGX-Enclave-Identity-Issuer-Chain"});
  if (!qe_chain) co_return Out(std::unexpect, qe_chain.error());
  auto qe_text = text_within(std::move(*qe), kPcsBodyLimit);
  if (!qe_text) co_return Out(std::unexpect, qe_text.error());
  auto qe_identity = read_qe_identity_response(*qe_text);
  if (!qe_identity) co_return Out(std::unexpect, std::format("Invalid QE identity: {}", qe_identity.error()));
  c.qe_identity_issuer_chain = std::move(*qe_chain);
  c.qe_identity = std::move(qe_identity->enclave_identity);

  // Decoded only to reject a malformed or empty chain before the record is cached; the record
  // itself keeps the PEM text.
  auto qe_ders = pem_chain_ders(c.qe_identity_issuer_chain);
  if (!qe_ders) co_return Out(std::unexpect, qe_ders.error());
  if (qe_ders->empty()) co_return Out(std::unexpect, "Intel QE identity chain is empty");
  // The root CRL comes from the distribution point of the pinned root, not
  // of whatever certificate a PCS response names: an unverified header must
  // not choose where we connect.
  auto root_crl_url = crl_url(config_.root_der);
  if (!root_crl_url) co_return Out(std::unexpect, root_crl_url.error());
  auto root_crl = co_await get(*client, *root_crl_url);
  if (!root_crl) co_return Out(std::unexpect, root_crl.error());
  auto root_crl_body = body_within(std::move(*root_crl), kPcsBodyLimit);
  if (!root_crl_body) co_return Out(std::unexpect, root_crl_body.error());
  c.root_ca_crl.assign(root_crl_body->begin(), root_crl_body->end());

  // The responses carry signatures as hex, while the record holds raw bytes. Text that does not
  // decode ends the fetch before anything is stored.
  auto tcb_signature = common::hex_decode(tcb_info->signature);
  if (!tcb_signature) co_return Out(std::unexpect, "Invalid TCB info signature");
  c.tcb_info_signature = std::move(*tcb_signature);
  auto qe_signature = common::hex_decode(qe_identity->signature);
  if (!qe_signature) co_return Out(std::unexpect, "Invalid QE identity signature");
  c.qe_identity_signature = std::move(*qe_signature);

  // The clock is read again, so freshness counts from the end of the fetch, not from the lookup.
  // The cache gets a copy, as `c` is still to be returned.
  cache.store(key, config_.monotonic_clock(), c);
  co_return c;
}

std::expected<VerifiedReport, std::string> IntelQuotes::verify_quote(std::span<const std::uint8_t> quote,
                                                                     const Collateral& collateral) const {
  // Judging uses the wall clock, whereas cache age uses the monotonic one, so a change to the
  // system time does not alter how long an entry stays fresh.
  return judge_quote(quote, collateral, config_.wall_clock(), config_.root_der);
}

boost::asio::awaitable<std::expected<Collateral, std::string>> fetch_collateral(std::vector<std::uint8_t> quote) {
  // The temporary lives until the co_await expression finishes, which keeps its config valid while
  // the member coroutine is suspended. Returning the awaitable without awaiting it here would
  // leave that coroutine with a dangling object.
  co_return co_await IntelQuotes().fetch_collateral(std::move(quote));
}

std::expected<VerifiedReport, std::string> verify_quote(std::span<const std::uint8_t> quote, const Collateral& collateral) {
  return IntelQuotes().verify_quote(quote, collateral);
}

}  // namespace app_lib::summary::nearai::remote
