/*
 * Turns two JSON records, one on platform levels and one on the quoting enclave (QE), into typed
 * values and rates a quote against them. The readers go field by field through small helpers and
 * stop at the first error. evaluate_tcb then checks that the records fit the quote, picks a QE
 * level, a TDX module level where one applies and a platform level, and folds their statuses and
 * advisories into one outcome. Each pick takes the first level that fits, so the order of levels
 * in a record carries meaning and is kept from parsing to evaluation.
 */
#include "summary/nearai/evidence/tcb.h"

#include <algorithm>
#include <array>
#include <format>
#include <tuple>

#include "common/codecs.h"
#include "common/json.h"
#include "common/time_format.h"

namespace app_lib::summary::nearai {
namespace {

using Json = nlohmann::ordered_json;
namespace common = app_lib::common;

template <typename T>
using Result = std::expected<T, std::string>;

// Puts the place before the error, as in "tcbLevels[0].tcb.pcesvn: 70000 is out of range". At the
// top level the path is empty and the error stands alone.
std::string at(std::string_view path, std::string_view error) {
  return path.empty() ? std::string(error) : std::format("{}: {}", path, error);
}

// A required member that is null counts as missing. The returned pointer reaches into `object`, so
// the parsed document must outlive it; the readers hold the document in a local until everything
// is copied out. A missing member is reported under its parent's path, because the message already
// names it.
Result<const Json*> member(const Json& object, std::string_view path, std::string_view name) {
  if (!object.is_object()) return std::unexpected(at(path, common::invalid_type(object, "object")));
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::unexpected(at(path, common::missing_field(name)));
  return &*it;
}

std::string child(std::string_view path, std::string_view name) {
  return path.empty() ? std::string(name) : std::format("{}.{}", path, name);
}

Result<std::string> string_member(const Json& object, std::string_view path, std::string_view name) {
  auto value = member(object, path, name);
  if (!value) return std::unexpected(value.error());
  auto text = common::get_string(**value);
  if (!text) return std::unexpected(at(child(path, name), text.error()));
  return *text;
}

// `max` is the limit of the field the value is meant for, which keeps the later casts to 8 or 16
// bits lossless: with a limit of 255, 256 is refused and does not become 0.
Result<std::uint32_t> uint_member(const Json& object, std::string_view path, std::string_view name, std::uint32_t max) {
  auto value = member(object, path, name);
  if (!value) return std::unexpected(value.error());
  auto n = common::get_u32(**value);
  if (!n) return std::unexpected(at(child(path, name), n.error()));
  if (*n > max) return std::unexpected(at(child(path, name), std::format("{} is out of range", *n)));
  return *n;
}

// A `size` of 0 would accept a value of whatever length. The callers here pass the real length,
// and evaluate_tcb relies on that when it compares bytes without checking sizes again.
Result<Bytes> hex_member(const Json& object, std::string_view path, std::string_view name, std::size_t size) {
  auto text = string_member(object, path, name);
  if (!text) return std::unexpected(text.error());
  auto bytes = common::hex_decode(*text);
  if (!bytes) return std::unexpected(at(child(path, name), bytes.error()));
  if (size != 0 && bytes->size() != size)
    return std::unexpected(at(child(path, name), std::format("expected {} bytes, found {}", size, bytes->size())));
  return *bytes;
}

template <std::size_t N>
Result<ByteArray<N>> fixed_hex_member(const Json& object, std::string_view path, std::string_view name) {
  auto bytes = hex_member(object, path, name, N);
  if (!bytes) return std::unexpected(bytes.error());
  ByteArray<N> out{};
  // The copy cannot overrun, since hex_member has refused every length but N.
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<const Json*> array_member(const Json& object, std::string_view path, std::string_view name) {
  auto value = member(object, path, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(at(child(path, name), common::invalid_type(**value, "array")));
  return *value;
}

Result<std::int64_t> date_member(const Json& object, std::string_view path, std::string_view name) {
  auto text = string_member(object, path, name);
  if (!text) return std::unexpected(text.error());
  auto date = read_intel_date(*text);
  if (!date) return std::unexpected(at(child(path, name), date.error()));
  return *date;
}

// Here absent and null mean an empty list, unlike the required members. Both callers have already
// fetched a member of `object`, so it is known to be a JSON object by now.
Result<std::vector<std::string>> advisories(const Json& object, std::string_view path) {
  std::vector<std::string> out;
  auto it = object.find("advisoryIDs");
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(at(child(path, "advisoryIDs"), common::invalid_type(*it, "array")));
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto id = common::get_string((*it)[i]);
    if (!id) return std::unexpected(at(std::format("{}.advisoryIDs[{}]", path, i), id.error()));
    out.push_back(*id);
  }
  return out;
}

// Exactly 16 entries are required because evaluate_tcb compares them with the platform's values
// index by index. Each entry is an object of which only `svn` is read, so a bad third value is
// reported at a path such as "tcbLevels[0].tcb.sgxtcbcomponents[2].svn".
Result<std::array<std::uint8_t, 16>> components(const Json& tcb, std::string_view path, std::string_view name) {
  auto list = array_member(tcb, path, name);
  if (!list) return std::unexpected(list.error());
  const std::string where = child(path, name);
  if ((*list)->size() != 16) return std::unexpected(at(where, std::format("expected 16 components, found {}", (*list)->size())));
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto svn = uint_member((**list)[i], std::format("{}[{}]", where, i), "svn", 255);
    if (!svn) return std::unexpected(svn.error());
    out[i] = static_cast<std::uint8_t>(*svn);
  }
  return out;
}

Result<std::vector<TdxModuleIdentity::Level>> isv_levels(const Json& object, std::string_view path) {
  auto list = array_member(object, path, "tcbLevels");
  if (!list) return std::unexpected(list.error());
  std::vector<TdxModuleIdentity::Level> out;
  for (std::size_t i = 0; i < (*list)->size(); ++i) {
    // The dot is added only below a parent: the QE identity gives "tcbLevels[1]", a module
    // identity "tdxModuleIdentities[0].tcbLevels[1]".
    const std::string where = std::format("{}tcbLevels[{}]", path.empty() ? "" : std::string(path) + ".", i);
    const Json& level = (**list)[i];
    auto tcb = member(level, where, "tcb");
    if (!tcb) return std::unexpected(tcb.error());
    TdxModuleIdentity::Level l;
    auto svn = uint_member(**tcb, child(where, "tcb"), "isvsvn", 65535);
    if (!svn) return std::unexpected(svn.error());
    l.isv_svn = static_cast<std::uint16_t>(*svn);
    auto status = string_member(level, where, "tcbStatus");
    if (!status) return std::unexpected(status.error());
    l.status = *status;
    auto ids = advisories(level, where);
    if (!ids) return std::unexpected(ids.error());
    l.advisory_ids = *ids;
    out.push_back(std::move(l));
  }
  return out;
}

// Serves two shapes. The single `tdxModule` is read without levels and keeps an empty id and level
// list, while entries of `tdxModuleIdentities` must have both, since evaluate_tcb looks them up by
// id and then searches their levels.
Result<TdxModuleIdentity> module_identity(const Json& object, std::string_view path, bool with_levels) {
  TdxModuleIdentity m;
  if (with_levels) {
    auto id = string_member(object, path, "id");
    if (!id) return std::unexpected(id.error());
    m.id = *id;
  }
  auto signer = hex_member(object, path, "mrsigner", 48);
  if (!signer) return std::unexpected(signer.error());
  m.mr_signer = *signer;
  auto attributes = hex_member(object, path, "attributes", 8);
  if (!attributes) return std::unexpected(attributes.error());
  m.attributes = *attributes;
  auto mask = hex_member(object, path, "attributesMask", 8);
  if (!mask) return std::unexpected(mask.error());
  m.attributes_mask = *mask;
  if (with_levels) {
    auto levels = isv_levels(object, path);
    if (!levels) return std::unexpected(levels.error());
    m.levels = *levels;
  }
  return m;
}

Result<Json> parse_object(std::string_view text) {
  auto json = common::parse_strict(text);
  if (!json) return std::unexpected(json.error());
  // Settling this once lets the readers call find on the root directly for their optional members.
  if (!json->is_object()) return std::unexpected(common::invalid_type(*json, "object"));
  return std::move(*json);
}

// Module and QE levels know three statuses; a platform level knows more.
bool known_isv_status(std::string_view s) { return s == "UpToDate" || s == "OutOfDate" || s == "Revoked"; }

// Keeps the order of first appearance: {A, B} joined with {B, C} gives A, B, C. Each id is looked
// up in the growing list, so repeats within `ids` are dropped too.
void add_unique(std::vector<std::string>& to, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (std::find(to.begin(), to.end(), id) == to.end()) to.push_back(id);
}

// Folds a module or QE status that is behind into the platform status.
std::string converge(const std::string& platform, const std::string& other) {
  // A revoked part outweighs whatever the platform says.
  if (other == "Revoked") return "Revoked";
  if (other == "OutOfDate") {
    // The result keeps what the platform still needs: OutOfDate turns UpToDate into OutOfDate, but
    // ConfigurationNeeded into OutOfDateConfigurationNeeded. A platform status not listed here,
    // such as Revoked or OutOfDate itself, falls through unchanged.
    if (platform == "UpToDate" || platform == "SWHardeningNeeded") return "OutOfDate";
    if (platform == "ConfigurationNeeded" || platform == "ConfigurationAndSWHardeningNeeded")
      return "OutOfDateConfigurationNeeded";
  }
  return platform;
}

bool masked_equal(std::span<const std::uint8_t> value, std::span<const std::uint8_t> expected,
                  std::span<const std::uint8_t> mask) {
  // The mask sets the length, so the other two spans must be at least as long. A clear mask bit
  // leaves that bit free: under the mask F0, 5A and 53 are equal.
  for (std::size_t i = 0; i < mask.size(); ++i)
    if ((value[i] & mask[i]) != (expected[i] & mask[i])) return false;
  return true;
}

// The opening both collateral records share: an id of the two this record
// kind knows, its format version, and when it was issued and is replaced.
Result<std::tuple<std::string, std::int64_t, std::int64_t>> read_header(const Json& j, std::string_view kind,
                                                                        std::array<std::string_view, 2> ids,
                                                                        std::uint32_t version) {
  auto id = string_member(j, "", "id");
  if (!id) return std::unexpected(id.error());
  if (*id != ids[0] && *id != ids[1]) return std::unexpected(std::format("unsupported {} id \"{}\"", kind, *id));
  // The limit is the full 32-bit range so that a wrong version is reported as unsupported and not
  // as out of range.
  auto read_version = uint_member(j, "", "version", 0xFFFFFFFFu);
  if (!read_version) return std::unexpected(read_version.error());
  if (*read_version != version) return std::unexpected(std::format("unsupported {} version {}", kind, *read_version));
  auto issued = date_member(j, "", "issueDate");
  if (!issued) return std::unexpected(issued.error());
  auto next = date_member(j, "", "nextUpdate");
  if (!next) return std::unexpected(next.error());
  return std::tuple{std::move(*id), *issued, *next};
}

}  // namespace

std::expected<std::int64_t, std::string> read_intel_date(std::string_view text) {
  auto parsed = common::parse_rfc3339(text);
  // Only the Z form passes; the same instant written with "+00:00" is refused, although RFC 3339
  // allows it. The test for empty text stands before back(), which is undefined on an empty
  // string.
  if (!parsed || text.empty() || (text.back() != 'Z')) return std::unexpected(std::format("invalid date \"{}\"", text));
  return parsed->seconds;
}

std::expected<TcbInfo, std::string> read_tcb_info(std::string_view text) {
  auto json = parse_object(text);
  if (!json) return std::unexpected(json.error());
  const Json& j = *json;
  TcbInfo info;
  // Either id may be read here; whether it suits the quote is settled in evaluate_tcb. The id also
  // decides below whether the TDX members are required.
  auto header = read_header(j, "TCB info", {"TDX", "SGX"}, 3);
  if (!header) return std::unexpected(header.error());
  std::tie(info.id, info.issue_date, info.next_update) = std::move(*header);
  auto fmspc = fixed_hex_member<6>(j, "", "fmspc");
  if (!fmspc) return std::unexpected(fmspc.error());
  info.fmspc = *fmspc;
  auto pce = fixed_hex_member<2>(j, "", "pceId");
  if (!pce) return std::unexpected(pce.error());
  info.pce_id = *pce;
  if (auto it = j.find("tdxModule"); it != j.end() && !it->is_null()) {
    auto module = module_identity(*it, "tdxModule", false);
    if (!module) return std::unexpected(module.error());
    info.tdx_module = *module;
    // A default module cannot be told from one that was read, so its presence is kept separately
    // for the check at the end.
    info.has_tdx_module = true;
  }
  if (auto it = j.find("tdxModuleIdentities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(at("tdxModuleIdentities", common::invalid_type(*it, "array")));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto module = module_identity((*it)[i], std::format("tdxModuleIdentities[{}]", i), true);
      if (!module) return std::unexpected(module.error());
      info.tdx_module_identities.push_back(*module);
    }
  }
  const bool tdx = info.id == "TDX";
  auto levels = array_member(j, "", "tcbLevels");
  if (!levels) return std::unexpected(levels.error());
  for (std::size_t i = 0; i < (*levels)->size(); ++i) {
    const std::string where = std::format("tcbLevels[{}]", i);
    const Json& level = (**levels)[i];
    auto tcb = member(level, where, "tcb");
    if (!tcb) return std::unexpected(tcb.error());
    const std::string tcb_path = child(where, "tcb");
    TcbLevel l;
    auto sgx = components(**tcb, tcb_path, "sgxtcbcomponents");
    if (!sgx) return std::unexpected(sgx.error());
    l.sgx_components = *sgx;
    auto pce_svn = uint_member(**tcb, tcb_path, "pcesvn", 65535);
    if (!pce_svn) return std::unexpected(pce_svn.error());
    l.pce_svn = static_cast<std::uint16_t>(*pce_svn);
    // An SGX record need not carry these components. They keep their initial value, and
    // evaluate_tcb reads them for TDX quotes only.
    if (tdx) {
      auto td = components(**tcb, tcb_path, "tdxtcbcomponents");
      if (!td) return std::unexpected(td.error());
      l.tdx_components = *td;
    }
    auto status = string_member(level, where, "tcbStatus");
    if (!status) return std::unexpected(status.error());
    l.status = *status;
    auto ids = advisories(level, where);
    if (!ids) return std::unexpected(ids.error());
    l.advisory_ids = *ids;
    info.levels.push_back(std::move(l));
  }
  // This comes last, so a faulty level is reported ahead of a missing `tdxModule`.
  if (tdx && !info.has_tdx_module) return std::unexpected(common::missing_field("tdxModule"));
  return info;
}

std::expected<QeIdentity, std::string> read_qe_identity(std::string_view text) {
  auto json = parse_object(text);
  if (!json) return std::unexpected(json.error());
  const Json& j = *json;
  QeIdentity qe;
  auto header = read_header(j, "QE identity", {"TD_QE", "QE"}, 2);
  if (!header) return std::unexpected(header.error());
  std::tie(qe.id, qe.issue_date, qe.next_update) = std::move(*header);
  auto misc = fixed_hex_member<4>(j, "", "miscselect");
  if (!misc) return std::unexpected(misc.error());
  auto misc_mask = fixed_hex_member<4>(j, "", "miscselectMask");
  if (!misc_mask) return std::unexpected(misc_mask.error());
  // Written big-endian as text; the report holds a little-endian u32.
  auto be32 = [](const ByteArray<4>& b) {
    // The casts come before the shifts because a byte is promoted to signed int, where 0x80 << 24
    // does not fit. The bytes 12 34 56 78 give 0x12345678.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  };
  qe.misc_select = be32(*misc);
  qe.misc_select_mask = be32(*misc_mask);
  auto attributes = fixed_hex_member<16>(j, "", "attributes");
  if (!attributes) return std::unexpected(attributes.error());
  qe.attributes = *attributes;
  auto mask = fixed_hex_member<16>(j, "", "attributesMask");
  if (!mask) return std::unexpected(mask.error());
  qe.attributes_mask = *mask;
  auto signer = fixed_hex_member<32>(j, "", "mrsigner");
  if (!signer) return std::unexpected(signer.error());
  qe.mr_signer = *signer;
  auto prod = uint_member(j, "", "isvprodid", 65535);
  if (!prod) return std::unexpected(prod.error());
  qe.isv_prod_id = static_cast<std::uint16_t>(*prod);
  auto levels = isv_levels(j, "");
  if (!levels) return std::unexpected(levels.error());
  qe.levels = *levels;
  return qe;
}

std::expected<TcbOutcome, std::string> evaluate_tcb(const Quote& quote, const PckExtension& pck, const TcbInfo& tcb_info,
                                                    const QeIdentity& qe_identity) {
  const bool tdx = quote.is_tdx();
  // The kinds are matched before any level is compared, because an SGX record has no TDX
  // components to hold against a TD and its levels would be judged on initial values.
  if (tcb_info.id != (tdx ? "TDX" : "SGX"))
    return std::unexpected(std::format("TCB info \"{}\" does not fit this quote", tcb_info.id));
  if (qe_identity.id != (tdx ? "TD_QE" : "QE"))
    return std::unexpected(std::format("QE identity \"{}\" does not fit this quote", qe_identity.id));
  // FMSPC and PCE-ID tie the record to the platform named in the PCK certificate. The SVNs in its
  // levels are only comparable with the certificate's own SVNs when both speak of the same
  // platform.
  if (tcb_info.fmspc != pck.fmspc) return std::unexpected("TCB info FMSPC differs from the PCK certificate's");
  if (tcb_info.pce_id != pck.pce_id) return std::unexpected("TCB info PCE-ID differs from the PCK certificate's");

  // QE identity: who built the quoting enclave, and how current it is.
  const EnclaveReport& qe = quote.qe_report;
  if (qe.mr_signer != qe_identity.mr_signer) return std::unexpected("QE report MRSIGNER differs from the QE identity");
  if (qe.isv_prod_id != qe_identity.isv_prod_id) return std::unexpected("QE report ISVPRODID differs from the QE identity");
  // Both sides are masked, so bits the identity does not care about may be set in either value
  // without causing a mismatch.
  if ((qe.misc_select & qe_identity.misc_select_mask) != (qe_identity.misc_select & qe_identity.misc_select_mask))
    return std::unexpected("QE report MISCSELECT differs from the QE identity");
  if (!masked_equal(qe.attributes, qe_identity.attributes, qe_identity.attributes_mask))
    return std::unexpected("QE report ATTRIBUTES differ from the QE identity");
  // The first level at or below the enclave's SVN is taken: with levels 8, 6 and 2 in that order,
  // an SVN of 7 gets level 6. The list is not sorted here, so a record listing 2 first would yield
  // 2.
  const TdxModuleIdentity::Level* qe_level = nullptr;
  for (const auto& level : qe_identity.levels)
    if (level.isv_svn <= qe.isv_svn) {
      qe_level = &level;
      break;
    }
  if (!qe_level) return std::unexpected("QE TCB level not supported");
  // converge passes over a status it does not know and leaves the platform's rating as it was, so
  // an unknown one has to be refused before it gets there.
  if (!known_isv_status(qe_level->status))
    return std::unexpected(std::format("unknown QE TCB status \"{}\"", qe_level->status));

  // The TDX module: its signer and attributes, and its own TCB level when
  // the quote names a module identity.
  const TdReport10* td = nullptr;
  // The newer report embeds the older one, so the checks below need only the shared part. The
  // pointer refers into `quote` and stays null for other bodies.
  if (const auto* r10 = std::get_if<TdReport10>(&quote.body)) td = r10;
  if (const auto* r15 = std::get_if<TdReport15>(&quote.body)) td = &r15->td10;
  const TdxModuleIdentity::Level* module_level = nullptr;
  bool skip_module_svns = false;
  if (tdx) {
    if (!td) return std::unexpected("TDX quote without a TD report");
    const TdxModuleIdentity* module = &tcb_info.tdx_module;
    // Byte 1 of the TEE TCB SVN selects the module identity and byte 0 is the SVN judged against
    // its levels. Version 0 stays with the record's single `tdxModule`, which has no levels of its
    // own.
    const std::uint8_t module_version = td->tee_tcb_svn[1];
    if (module_version > 0) {
      // Two upper-case hex digits, so version 3 looks for "TDX_03" and version 10 for "TDX_0A".
      const std::string id = std::format("TDX_{:02X}", module_version);
      auto it = std::find_if(tcb_info.tdx_module_identities.begin(), tcb_info.tdx_module_identities.end(),
                             [&](const TdxModuleIdentity& m) { return m.id == id; });
      if (it == tcb_info.tdx_module_identities.end())
        return std::unexpected(std::format("TDX module identity {} not supported", id));
      module = &*it;
      skip_module_svns = true;
    }
    // The identity's length drives this comparison; the reader has fixed it at 48 bytes.
    if (!std::equal(module->mr_signer.begin(), module->mr_signer.end(), td->mr_signer_seam.begin()))
      return std::unexpected("MRSIGNERSEAM differs from the TDX module identity");
    if (!masked_equal(td->seam_attributes, module->attributes, module->attributes_mask))
      return std::unexpected("SEAMATTRIBUTES differ from the TDX module identity");
    if (skip_module_svns) {
      for (const auto& level : module->levels)
        if (level.isv_svn <= td->tee_tcb_svn[0]) {
          module_level = &level;
          break;
        }
      if (!module_level) return std::unexpected("TDX module TCB level not supported");
      if (!known_isv_status(module_level->status))
        return std::unexpected(std::format("unknown TDX module TCB status \"{}\"", module_level->status));
    }
  }

  // A level fits only if the platform reaches it in every part: the PCE SVN, all 16 SGX components
  // and, for TDX, the TD's components. One component at 4 where the level asks for 5 rules the
  // level out, however high the others are, and the search moves on to the next.
  const TcbLevel* platform = nullptr;
  for (const auto& level : tcb_info.levels) {
    bool fits = level.pce_svn <= pck.pce_svn;
    for (std::size_t i = 0; fits && i < 16; ++i) fits = level.sgx_components[i] <= pck.tcb_components[i];
    // Bytes 0 and 1 are left out when a module identity was used, because they have just been
    // judged against that module's own levels. Otherwise all 16 take part.
    if (tdx)
      for (std::size_t i = skip_module_svns ? 2 : 0; fits && i < 16; ++i)
        fits = level.tdx_components[i] <= td->tee_tcb_svn[i];
    if (fits) {
      platform = &level;
      break;
    }
  }
  if (!platform) return std::unexpected("TCB level not supported");

  TcbOutcome out;
  out.status = platform->status;
  add_unique(out.advisory_ids, platform->advisory_ids);
  // The platform status is the base, and module and QE can only leave it or make it worse.
  // SWHardeningNeeded with a module that is OutOfDate becomes OutOfDate, and a QE that is UpToDate
  // then changes nothing. Advisories are gathered from each level used, even when its status has
  // no effect.
  if (module_level) {
    out.status = converge(out.status, module_level->status);
    add_unique(out.advisory_ids, module_level->advisory_ids);
  }
  out.status = converge(out.status, qe_level->status);
  add_unique(out.advisory_ids, qe_level->advisory_ids);
  return out;
}

}  // namespace app_lib::summary::nearai
