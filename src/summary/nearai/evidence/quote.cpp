/*
 * Decodes Intel attestation quotes, and the SGX extension of a PCK certificate, from raw bytes
 * into plain structures. parse_quote walks the header, report body and signature data with one
 * bounds-checked cursor and copies what it keeps, and quote_pck_chain then extracts the PEM chain
 * from the result. parse_pck_extension reads DER through a second small cursor. All of this checks
 * structure only: no signature or certificate is verified here. The last functions work on reports
 * that have already been through verification.
 */
#include "summary/nearai/evidence/quote.h"

#include <algorithm>
#include <cstring>
#include <format>
#include <optional>

namespace app_lib::summary::nearai {
namespace {

// A cursor over the quote that refuses to read past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  // Cannot wrap, because take() moves the offset only after checking the count against what is
  // left.
  std::size_t left() const { return bytes_.size() - offset_; }

  // Returns a view into the source buffer, not a copy, so that buffer has to outlive it. A failed
  // call leaves the offset where it was, and the label in "what" ends up in the error text.
  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n, std::string_view what) {
    if (n > left()) return std::unexpected(std::format("quote is truncated in the {}", what));
    auto out = bytes_.subspan(offset_, n);
    offset_ += n;
    return out;
  }
  std::expected<std::uint16_t, std::string> u16(std::string_view what) {
    auto b = take(2, what);
    if (!b) return std::unexpected(b.error());
    return static_cast<std::uint16_t>((*b)[0] | ((*b)[1] << 8));
  }
  std::expected<std::uint32_t, std::string> u32(std::string_view what) {
    auto b = take(4, what);
    if (!b) return std::unexpected(b.error());
    // Bytes are widened to unsigned before shifting; a byte of 0x80 or more shifted by 24 as an
    // int would reach the sign bit.
    return static_cast<std::uint32_t>((*b)[0]) | (static_cast<std::uint32_t>((*b)[1]) << 8) |
           (static_cast<std::uint32_t>((*b)[2]) << 16) | (static_cast<std::uint32_t>((*b)[3]) << 24);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// Does no bounds check of its own: the caller must make sure that offset + N bytes exist. Here
// that holds because the spans were cut to a fixed size or checked beforehand.
template <std::size_t N>
ByteArray<N> copy_at(std::span<const std::uint8_t> raw, std::size_t offset) {
  ByteArray<N> out{};
  std::memcpy(out.data(), raw.data() + offset, N);
  return out;
}

std::uint16_t le16(std::span<const std::uint8_t> raw, std::size_t offset) {
  return static_cast<std::uint16_t>(raw[offset] | (raw[offset + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> raw, std::size_t offset) {
  return static_cast<std::uint32_t>(raw[offset]) | (static_cast<std::uint32_t>(raw[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(raw[offset + 2]) << 16) | (static_cast<std::uint32_t>(raw[offset + 3]) << 24);
}

// Expands to several statements, so it needs a braced block and cannot be the lone body of an if.
// The enclosing function must return an expected whose error is a string.
#define TRY_ASSIGN(var, expr)                                  \
  auto var##_result = (expr);                                  \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

}  // namespace

// Needs at least 584 bytes, the end of the report data at 520 + 64. The four runtime registers lie
// back to back: the last starts at 328 + 144 = 472 and ends at 520, where the report data begins.
TdReport10 read_td_report10(std::span<const std::uint8_t> raw) {
  TdReport10 r;
  r.tee_tcb_svn = copy_at<16>(raw, 0);
  r.mr_seam = copy_at<48>(raw, 16);
  r.mr_signer_seam = copy_at<48>(raw, 64);
  r.seam_attributes = copy_at<8>(raw, 112);
  r.td_attributes = copy_at<8>(raw, 120);
  r.xfam = copy_at<8>(raw, 128);
  r.mr_td = copy_at<48>(raw, 136);
  r.mr_config_id = copy_at<48>(raw, 184);
  r.mr_owner = copy_at<48>(raw, 232);
  r.mr_owner_config = copy_at<48>(raw, 280);
  for (std::size_t i = 0; i < 4; ++i) r.rtmr[i] = copy_at<48>(raw, 328 + 48 * i);
  r.report_data = copy_at<64>(raw, 520);
  return r;
}

// Needs at least 384 bytes, the end of the report data at 320 + 64. The ranges between the copied
// fields are skipped without being looked at.
EnclaveReport read_enclave_report(std::span<const std::uint8_t> raw) {
  EnclaveReport r;
  r.cpu_svn = copy_at<16>(raw, 0);
  r.misc_select = le32(raw, 16);
  r.attributes = copy_at<16>(raw, 48);
  r.mr_enclave = copy_at<32>(raw, 64);
  r.mr_signer = copy_at<32>(raw, 128);
  r.isv_prod_id = le16(raw, 256);
  r.isv_svn = le16(raw, 258);
  r.report_data = copy_at<64>(raw, 320);
  return r;
}

std::expected<Quote, std::string> parse_quote(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  Quote q;
  TRY_ASSIGN(version, in.u16("header"));
  if (version != 4 && version != 5) return std::unexpected(std::format("unsupported quote version {}", version));
  q.version = version;
  TRY_ASSIGN(key_type, in.u16("header"));
  if (key_type != kAttestationKeyEcdsaP256)
    return std::unexpected(std::format("unsupported attestation key type {}", key_type));
  TRY_ASSIGN(tee, in.u32("header"));
  if (tee != kTeeTypeTdx && tee != kTeeTypeSgx) return std::unexpected(std::format("unsupported TEE type {:#x}", tee));
  q.tee_type = tee;
  // Read only to move the cursor on; the value is not checked.
  TRY_ASSIGN(reserved, in.take(4, "header"));
  (void)reserved;
  TRY_ASSIGN(vendor, in.take(16, "header"));
  q.qe_vendor_id = copy_at<16>(vendor, 0);
  TRY_ASSIGN(user_data, in.take(20, "header"));
  (void)user_data;

  std::uint16_t body_type = 0;
  std::size_t body_size = 0;
  // Version 4 has no body descriptor, so the layout follows from the TEE type. Version 5 states
  // type and size itself, and both are checked against the known layouts.
  if (version == 4) {
    body_type = tee == kTeeTypeTdx ? 2 : 1;
    body_size = tee == kTeeTypeTdx ? kTdReport10Size : kEnclaveReportSize;
  } else {
    TRY_ASSIGN(type, in.u16("body descriptor"));
    TRY_ASSIGN(size, in.u32("body descriptor"));
    body_type = type;
    body_size = size;
    const std::size_t expected = type == 1 ? kEnclaveReportSize
                                 : type == 2 ? kTdReport10Size
                                 : type == 3 ? kTdReport15Size
                                             : 0;
    if (expected == 0) return std::unexpected(std::format("unsupported report body type {}", type));
    // An exact size matters because the readers below copy from fixed offsets without checking
    // bounds.
    if (size != expected)
      return std::unexpected(std::format("report body type {} declares {} bytes, expected {}", type, size, expected));
    // Type 1 goes only with SGX, types 2 and 3 only with TDX. Without this the header could claim
    // one platform while the body holds a report of the other.
    if ((type == 1) != (tee == kTeeTypeSgx))
      return std::unexpected(std::format("report body type {} does not fit TEE type {:#x}", type, tee));
  }
  TRY_ASSIGN(body, in.take(body_size, "report body"));
  if (body_type == 1) {
    q.body = read_enclave_report(body);
  } else if (body_type == 2) {
    q.body = read_td_report10(body);
  } else {
    TdReport15 r;
    // A type 3 body begins with the complete type 2 layout, followed by 16 and 48 bytes of its
    // own.
    r.td10 = read_td_report10(body.first(kTdReport10Size));
    r.tee_tcb_svn2 = copy_at<16>(body, kTdReport10Size);
    r.mr_service_td = copy_at<48>(body, kTdReport10Size + 16);
    q.body = r;
  }
  // Covers everything from the first byte through the body, including the version 5 descriptor. It
  // has to be taken before the signature length is read, because that moves the cursor past the
  // signed bytes.
  q.signed_part.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(in.offset()));

  TRY_ASSIGN(sig_len, in.u32("signature data length"));
  // Has to come before the tail is cut, since subspan with an offset past the end is undefined.
  if (sig_len > in.left())
    return std::unexpected(std::format("signature data declares {} bytes but {} follow", sig_len, in.left()));
  // Quote buffers come padded with zeros; anything else past the signature
  // data is not part of the quote.
  const auto tail = bytes.subspan(in.offset() + sig_len);
  if (!std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected("quote has data after its signature data");
  // Drops the padding and restarts the cursor at the signature data, so that left() now counts
  // only declared bytes. The exact size checks further down depend on this.
  bytes = bytes.first(in.offset() + sig_len);
  in = Reader(bytes);
  (void)in.take(bytes.size() - sig_len, "signature data");
  TRY_ASSIGN(sig, in.take(64, "signature"));
  q.signature = copy_at<64>(sig, 0);
  TRY_ASSIGN(key, in.take(64, "attestation key"));
  q.attestation_key = copy_at<64>(key, 0);
  TRY_ASSIGN(cert_type, in.u16("certification data"));
  if (cert_type != kCertDataQeReport)
    return std::unexpected(std::format("unsupported certification data type {}", cert_type));
  TRY_ASSIGN(cert_size, in.u32("certification data"));
  // The certification data must fill the rest exactly; a shorter claim would leave bytes that
  // nothing accounts for.
  if (cert_size != in.left())
    return std::unexpected(std::format("certification data declares {} bytes but {} follow", cert_size, in.left()));
  TRY_ASSIGN(qe_report, in.take(kEnclaveReportSize, "QE report"));
  q.qe_report_raw.assign(qe_report.begin(), qe_report.end());
  q.qe_report = read_enclave_report(qe_report);
  TRY_ASSIGN(qe_sig, in.take(64, "QE report signature"));
  q.qe_report_signature = copy_at<64>(qe_sig, 0);
  TRY_ASSIGN(auth_len, in.u16("QE authentication data"));
  TRY_ASSIGN(auth, in.take(auth_len, "QE authentication data"));
  q.qe_auth_data.assign(auth.begin(), auth.end());
  TRY_ASSIGN(inner_type, in.u16("PCK certification data"));
  TRY_ASSIGN(inner_size, in.u32("PCK certification data"));
  // The innermost block must also end where the quote ends. With auth_len 32, for instance, it
  // starts 32 bytes after that length field, and its own 6-byte type and size header comes first.
  if (inner_size != in.left())
    return std::unexpected(
        std::format("PCK certification data declares {} bytes but {} follow", inner_size, in.left()));
  TRY_ASSIGN(inner, in.take(inner_size, "PCK certification data"));
  q.inner_cert_type = inner_type;
  // Copied like the other variable parts, so the quote does not depend on the caller's buffer.
  q.inner_cert_data.assign(inner.begin(), inner.end());
  return q;
}

// Copies the certificate chain out as text, without parsing any certificate. Data that is empty or
// all NUL bytes gives an empty string, not an error, so the caller has to expect one.
std::expected<std::string, std::string> quote_pck_chain(const Quote& quote) {
  if (quote.inner_cert_type != kCertDataPckChain)
    return std::unexpected(std::format("certification data type {} carries no PCK certificate chain", quote.inner_cert_type));
  std::string pem(quote.inner_cert_data.begin(), quote.inner_cert_data.end());
  // Quotes pad the chain with NUL bytes after the last block.
  while (!pem.empty() && pem.back() == '\0') pem.pop_back();
  // PEM is printable text in lines; a stray control byte is damage the PEM
  // reader would skip over.
  for (unsigned char c : pem)
    if (c != '\n' && c != '\r' && (c < 0x20 || c > 0x7E))
      return std::unexpected("PCK certificate chain is not PEM text");
  return pem;
}

// --- the SGX extension ------------------------------------------------------
namespace {

// The value is a view into the DER being read and is valid only as long as those bytes are.
struct Tlv {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> value;
};

// Definite-length DER only, lengths up to four bytes.
class Der {
 public:
  explicit Der(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return offset_ == bytes_.size(); }

  // Steps over one element without descending into it; nested content is read by giving the value
  // to another Der. Calling it once done() is true gives a truncation error, so loops test done()
  // first.
  std::expected<Tlv, std::string> next() {
    if (bytes_.size() - offset_ < 2) return std::unexpected("truncated DER element");
    Tlv out;
    out.tag = bytes_[offset_++];
    // Low five bits all set announce a tag number that continues in further bytes, which this
    // reader does not handle.
    if ((out.tag & 0x1F) == 0x1F) return std::unexpected("unsupported DER tag");
    std::size_t length = bytes_[offset_++];
    // With the high bit set, the low bits count the length bytes that follow: 82 01 0A means two
    // bytes and a length of 266. A count of zero would be the indefinite form, which DER forbids.
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > 4) return std::unexpected("unsupported DER length");
      if (bytes_.size() - offset_ < count) return std::unexpected("truncated DER length");
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes_[offset_++];
    }
    // Compared with the bytes left, not by adding to the offset, so a huge length cannot overflow
    // the sum.
    if (length > bytes_.size() - offset_) return std::unexpected("DER element runs past its end");
    out.value = bytes_.subspan(offset_, length);
    offset_ += length;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;

// The OID's last arc when it is `prefix` plus one arc below 128.
std::optional<std::uint8_t> arc_below(std::span<const std::uint8_t> oid, std::span<const std::uint8_t> prefix) {
  if (oid.size() != prefix.size() + 1 || !std::equal(prefix.begin(), prefix.end(), oid.begin())) return std::nullopt;
  // A set high bit means the arc continues in another byte, so this byte alone would not be its
  // value.
  if (oid.back() & 0x80) return std::nullopt;
  return oid.back();
}

std::expected<std::uint32_t, std::string> small_integer(const Tlv& tlv, std::uint32_t max) {
  // Three bytes are enough for 65535, which DER writes as 00 FF FF because a leading FF would make
  // it negative.
  if (tlv.tag != kInteger || tlv.value.empty() || tlv.value.size() > 3) return std::unexpected("invalid SVN integer");
  if (tlv.value[0] & 0x80) return std::unexpected("negative SVN");
  // A leading zero is allowed only where it keeps the number positive: 00 80 is accepted as 128,
  // while 00 7F is refused.
  if (tlv.value.size() > 1 && tlv.value[0] == 0 && !(tlv.value[1] & 0x80)) return std::unexpected("non-minimal SVN integer");
  std::uint32_t v = 0;
  for (auto b : tlv.value) v = (v << 8) | b;
  if (v > max) return std::unexpected("SVN out of range");
  return v;
}

template <std::size_t N>
std::expected<ByteArray<N>, std::string> octets(const Tlv& tlv, std::string_view what) {
  if (tlv.tag != kOctetString || tlv.value.size() != N)
    return std::unexpected(std::format("{} is not an octet string of {} bytes", what, N));
  return copy_at<N>(tlv.value, 0);
}

// A SEQUENCE { OID, value }.
std::expected<std::pair<std::span<const std::uint8_t>, Tlv>, std::string> oid_pair(const Tlv& item) {
  // Both parts of the returned pair point into the item's bytes. Anything after the value is an
  // error, so no third element goes unnoticed.
  if (item.tag != kSequence) return std::unexpected("SGX extension item is not a sequence");
  Der inner(item.value);
  auto oid = inner.next();
  if (!oid) return std::unexpected(oid.error());
  if (oid->tag != kOid) return std::unexpected("SGX extension item has no OID");
  auto value = inner.next();
  if (!value) return std::unexpected(value.error());
  if (!inner.done()) return std::unexpected("SGX extension item has trailing data");
  return std::pair{oid->value, *value};
}

}  // namespace

// Fills the TCB, PCE-ID and FMSPC from their numbered items, which may come in any order but must
// each appear exactly once. The input has to be the extension's own sequence with nothing after
// it.
std::expected<PckExtension, std::string> parse_pck_extension(std::span<const std::uint8_t> der) {
  Der outer(der);
  auto top = outer.next();
  if (!top) return std::unexpected(top.error());
  if (top->tag != kSequence || !outer.done()) return std::unexpected("SGX extension is not one sequence");
  PckExtension ext;
  bool have_tcb = false, have_pce_id = false, have_fmspc = false;
  std::array<std::uint8_t, 10> prefix{};
  std::copy(kSgxExtensionOid.begin(), kSgxExtensionOid.end(), prefix.begin());
  Der items(top->value);
  while (!items.done()) {
    auto item = items.next();
    if (!item) return std::unexpected(item.error());
    auto pair = oid_pair(*item);
    if (!pair) return std::unexpected(pair.error());
    auto arc = arc_below(pair->first, kSgxExtensionOid);
    // Items with other OIDs are passed over, but they must still be well-formed pairs, since
    // oid_pair has already run.
    if (!arc) continue;
    if (*arc == 2) {
      if (have_tcb) return std::unexpected("SGX extension repeats the TCB");
      have_tcb = true;
      if (pair->second.tag != kSequence) return std::unexpected("SGX TCB is not a sequence");
      // Extends the extension's OID by arc 2, so that arc_below matches the components one level
      // further down.
      prefix[9] = 2;
      // Nineteen slots let the arc, 1 to 18, serve as the index directly; slot 0 stays unused.
      std::array<bool, 19> seen{};
      Der comps(pair->second.value);
      while (!comps.done()) {
        auto comp = comps.next();
        if (!comp) return std::unexpected(comp.error());
        auto cp = oid_pair(*comp);
        if (!cp) return std::unexpected(cp.error());
        auto n = arc_below(cp->first, prefix);
        if (!n || *n < 1 || *n > 18) continue;
        if (seen[*n]) return std::unexpected("SGX TCB repeats a component");
        seen[*n] = true;
        // Arcs 1 to 16 are one-byte component SVNs stored from index 0, so arc 16 goes to index
        // 15. Arc 17 is the two-byte PCE SVN and arc 18 the 16-byte CPUSVN.
        if (*n <= 16) {
          auto v = small_integer(cp->second, 255);
          if (!v) return std::unexpected(v.error());
          ext.tcb_components[*n - 1] = static_cast<std::uint8_t>(*v);
        } else if (*n == 17) {
          auto v = small_integer(cp->second, 65535);
          if (!v) return std::unexpected(v.error());
          ext.pce_svn = static_cast<std::uint16_t>(*v);
        } else {
          auto v = octets<16>(cp->second, "CPUSVN");
          if (!v) return std::unexpected(v.error());
          ext.cpu_svn = *v;
        }
      }
      // A component left out would otherwise keep its starting value and pass for a real SVN.
      for (std::size_t i = 1; i <= 18; ++i)
        if (!seen[i]) return std::unexpected(std::format("SGX TCB lacks component {}", i));
    } else if (*arc == 3) {
      if (have_pce_id) return std::unexpected("SGX extension repeats the PCE-ID");
      auto v = octets<2>(pair->second, "PCE-ID");
      if (!v) return std::unexpected(v.error());
      ext.pce_id = *v;
      have_pce_id = true;
    } else if (*arc == 4) {
      if (have_fmspc) return std::unexpected("SGX extension repeats the FMSPC");
      auto v = octets<6>(pair->second, "FMSPC");
      if (!v) return std::unexpected(v.error());
      ext.fmspc = *v;
      have_fmspc = true;
    }
  }
  // Checked after the loop because the items have no required order.
  if (!have_tcb) return std::unexpected("SGX extension has no TCB");
  if (!have_pce_id) return std::unexpected("SGX extension has no PCE-ID");
  if (!have_fmspc) return std::unexpected("SGX extension has no FMSPC");
  return ext;
}

// --- verified reports ---------------------------------------------------------

std::expected<TdReport10, std::string> td_report(const VerifiedReport& verified) {
  if (const auto* r = std::get_if<TdReport10>(&verified.report)) return *r;
  // A 1.5 report is reduced to the 1.0 part it contains; its second TCB SVN and service TD
  // measurement are dropped.
  if (const auto* r = std::get_if<TdReport15>(&verified.report)) return r->td10;
  return std::unexpected("Expected an Intel TDX quote");
}

// Compares only the TD measurement, the configuration ID and all four runtime registers. Report
// data is left out, so two quotes made over different report data can still match.
bool same_enclave(const TdReport10& a, const TdReport10& b) {
  return a.mr_td == b.mr_td && a.mr_config_id == b.mr_config_id && a.rtmr == b.rtmr;
}

// Bit 0 of the first attribute byte is the TDX debug flag, so 0x01 and 0x03 both count as debug
// while 0x02 does not.
bool is_debug_td(const TdReport10& report) { return (report.td_attributes[0] & 0x01) != 0; }

}  // namespace app_lib::summary::nearai
