#pragma once
// Where the update code turns a release into the UpdateInfo record the
// front end reads: the one call it makes into the release-notes digest
// (plain lines, sections, the 400-character summary).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app_lib::updates::release_notes {

struct ReleaseFacts {
  std::string version;
  std::optional<std::string> notes;     // the manifest's body, raw
  std::optional<std::string> pub_date;  // as the manifest wrote it
  std::string url;                      // the download address chosen
  nlohmann::ordered_json raw_manifest;
};

// UpdateInfo: {version, notes, date, size, sections}, every key present.
nlohmann::ordered_json parse(const ReleaseFacts& release);

// Whether a stored UpdateInfo reads back as one (version text, sections list).
bool decodes(const nlohmann::ordered_json& info);

}  // namespace app_lib::updates::release_notes
