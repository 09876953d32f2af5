// Release notes from the update manifest: the digest and the sections.
#include <string>

#include "common/json.h"
#include "fuzz_support.h"
#include "updates/release_notes.h"

namespace u = app_lib::updates;

namespace {
// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. An "é",
// stored as C3 A9, counts once.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text(data, size);
  auto digest = u::plain_notes(body);
  // The bound is in characters, so a digest of multi-byte text may hold more bytes than this. One
  // character beyond kMaxDigestChars is allowed.
  if (digest) fuzz::require(chars(*digest) <= u::kMaxDigestChars + 1, "a digest longer than 401 characters");
  auto sections = u::notes_sections(body);
  fuzz::require(sections.size() <= 4, "more than four sections");
  for (const auto& section : sections) {
    // A section without items must be dropped, not returned empty; exactly kMaxSectionItems still
    // passes.
    fuzz::require(!section.items.empty() && section.items.size() <= u::kMaxSectionItems, "a section's item count");
    for (const auto& item : section.items) {
      fuzz::require(item.find_first_of("*`") == std::string::npos, "a bold or code mark left in an item");
    }
  }
  // An absent digest and an empty section list are passed on as they are, so the record is also
  // written in its sparsest form.
  u::UpdateInfo info{"1.0.0", digest, std::nullopt, std::nullopt, sections};
  auto reread = app_lib::common::parse_strict(app_lib::common::dump_compact(info.to_json()));
  if (!reread) fuzz::fail("a written UpdateInfo is not JSON");
  auto back = u::UpdateInfo::decode(*reread);
  // Decoding only has to succeed here; the fields are not compared.
  if (!back) fuzz::fail("a written UpdateInfo does not read back");
  return 0;
}
