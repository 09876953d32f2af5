/*
 * Converts the updater's release facts into the note digest's FoundUpdate and returns the JSON
 * record built from it; decodes runs the reverse reading on a stored record and keeps only whether
 * it succeeded.
 */
#include "updates/release_notes_link.h"

#include "common/time_format.h"
#include "updates/release_notes.h"

namespace app_lib::updates::release_notes {

nlohmann::ordered_json parse(const ReleaseFacts& release) {
  FoundUpdate found{.version = release.version,
                    .body = release.notes,
                    .date = release.pub_date ? common::parse_rfc3339(*release.pub_date) : std::nullopt,
                    .download_url = release.url,
                    .raw_json = release.raw_manifest};
  return info(found).to_json();
}

bool decodes(const nlohmann::ordered_json& info) { return UpdateInfo::decode(info).has_value(); }

}  // namespace app_lib::updates::release_notes
