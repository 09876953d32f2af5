// The PCS response readers and the collateral file form (collateral.h).
#include <format>

#include "common/codecs.h"
#include "common/json.h"
#include "summary/nearai/evidence/collateral.h"

namespace app_lib::summary::nearai::remote {
namespace {

namespace common = app_lib::common;

// `raw` (exact source text, since Intel signs those bytes) and `signature`
// (a string) of one response object; other members are ignored.
std::expected<std::pair<std::string, std::string>, std::string> signed_member(std::string_view text, std::string_view raw) {
  auto json = common::parse_strict(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(common::invalid_type(*json, "object"));
  auto value = json->find(raw);
  if (value == json->end()) return std::unexpected(common::missing_field(raw));
  auto signature = json->find("signature");
  if (signature == json->end()) return std::unexpected(common::missing_field("signature"));
  auto signature_text = common::get_string(*signature);
  if (!signature_text) return std::unexpected(std::format("signature: {}", signature_text.error()));
  auto span = common::raw_member(text, raw);
  if (!span) return std::unexpected(span.error());
  return std::pair{std::string(*span), *signature_text};
}

}  // namespace

std::expected<TcbInfoResponse, std::string> read_tcb_info_response(std::string_view text) {
  auto read = signed_member(text, "tcbInfo");
  if (!read) return std::unexpected(read.error());
  return TcbInfoResponse{std::move(read->first), std::move(read->second)};
}

std::expected<QeIdentityResponse, std::string> read_qe_identity_response(std::string_view text) {
  auto read = signed_member(text, "enclaveIdentity");
  if (!read) return std::unexpected(read.error());
  return QeIdentityResponse{std::move(read->first), std::move(read->second)};
}

}  // namespace app_lib::summary::nearai::remote
