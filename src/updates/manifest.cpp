/*
 * Checks the text of an update manifest step by step, turns it into a Release for one platform and
 * decides whether that is newer than the running version. newer_release goes through
 * parse_manifest first, so a malformed manifest is an error even when its version is old. The
 * first failed check ends the parse with its message, and a partly filled Release is never
 * returned.
 */
#include "updates/manifest.h"

#include <format>

#include <ada.h>

#include "common/codecs.h"
#include "common/json.h"

namespace app_lib::updates {

namespace {

std::string not_set(std::string_view key) {
  return std::format("the `{}` field was not set on the updater response", key);
}

// There are three outcomes: a missing or null key succeeds with an empty optional, a string
// succeeds with its text, and another type is an error. Callers must test the outer expected
// before using the optional inside it.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::ordered_json& object,
                                                                     std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::format("the update manifest's `{}` is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}


}  // namespace

std::expected<Release, std::string> parse_manifest(std::string_view text, std::string_view target) {
  // Checked before any parsing, so oversized text costs no more than this comparison. Exactly
  // 1048576 bytes still pass.
  if (text.size() > kMaxManifestBytes) {
    return std::unexpected(std::format("the update manifest is larger than {} bytes", kMaxManifestBytes));
  }
  common::StrictOptions options;
  options.max_bytes = kMaxManifestBytes;
  // Nesting needs its own limit, since a short text can still be very deep.
  options.max_depth = 32;
  auto document = common::parse_strict(text, options);
  if (!document) return std::unexpected("the update manifest is not valid JSON: " + document.error());
  if (!document->is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));

  Release release;
  auto version = document->find("version");
  // A null `version` is reported as not being a string, while a null `url` or `signature` below
  // counts as not set.
  if (version == document->end()) return std::unexpected(not_set("version"));
  if (!version->is_string()) return std::unexpected(std::string("the update manifest's `version` is not a string"));
  release.version = version->get<std::string>();
  // Parsed only as a check; the Release keeps the text as it was written.
  if (auto parsed = common::parse_semantic_version(release.version); !parsed) {
    return std::unexpected("the update manifest's version is not usable: " + parsed.error());
  }
  auto notes = optional_text(*document, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto date = optional_text(*document, "pub_date");
  if (!date) return std::unexpected(date.error());
  release.pub_date = std::move(*date);

  auto platforms = document->find("platforms");
  if (platforms == document->end()) return std::unexpected(not_set("platforms"));
  if (!platforms->is_object()) return std::unexpected(std::string("the update manifest's `platforms` is not an object"));
  // Only the target's entry is examined, so a bad entry for another platform does not fail the
  // parse.
  auto entry = platforms->find(target);
  if (entry == platforms->end()) {
    return std::unexpected(std::format("the platform `{}` was not found on the update manifest", target));
  }
  if (!entry->is_object()) return std::unexpected(std::format("the update manifest's `{}` entry is not an object", target));
  auto url = entry->find("url");
  if (url == entry->end() || url->is_null()) return std::unexpected(not_set("url"));
  auto signature = entry->find("signature");
  if (signature == entry->end() || signature->is_null()) return std::unexpected(not_set("signature"));
  if (!url->is_string()) return std::unexpected(std::string("the update manifest's `url` is not a string"));
  if (!signature->is_string()) return std::unexpected(std::string("the update manifest's `signature` is not a string"));
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();

  auto parsed_url = ada::parse<ada::url_aggregator>(release.url);
  if (!parsed_url) return std::unexpected(std::format("the update download address is not a URL: {:?}", release.url));
  if (parsed_url->get_protocol() != "https:") {
    return std::unexpected(std::format("the update download address must use https: {:?}", release.url));
  }
  if (!parsed_url->get_username().empty() || !parsed_url->get_password().empty()) {
    return std::unexpected(std::format("the update download address must not carry credentials: {:?}", release.url));
  }
  // The parser's normal form ("HTTPS://Host/x" becomes "https://host/x") is
  // what is fetched.
  release.url = std::string(parsed_url->get_href());

  // The size is optional: a missing, negative, fractional or text value leaves it empty without an
  // error. Unsigned is tested first because is_number_integer also holds for unsigned values, and
  // those above 2^63 - 1 do not fit the signed type. A value of -1 reaches the second branch and
  // fails its >= 0 test.
  if (auto size = entry->find("size"); size != entry->end() && size->is_number_unsigned()) {
    release.size = size->get<std::uint64_t>();
  } else if (size != entry->end() && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
    release.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
  }
  // Must stay last, as the iterators used above point into the document being moved away.
  release.raw = std::move(*document);
  return release;
}

std::expected<std::optional<Release>, std::string> newer_release(std::string_view text, std::string_view current,
                                                                 std::string_view target) {
  auto release = parse_manifest(text, target);
  if (!release) return std::unexpected(release.error());
  auto ours = common::parse_semantic_version(current);
  if (!ours) return std::unexpected("the running version is not usable: " + ours.error());
  auto theirs = common::parse_semantic_version(release->version);
  if (!theirs) return std::unexpected(theirs.error());
  // An equal version is not newer: 1.2.3 offered to 1.2.3 or to 1.3.0 gives an empty optional,
  // which is a success and not an error.
  if (*theirs <= *ours) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

}  // namespace app_lib::updates
