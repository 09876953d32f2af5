#pragma once
// Release notes: the manifest's free Markdown-like notes turned into a plain
// digest and "New" / "Fixed" sections, and the UpdateInfo record built from
// a found update. Pure functions. Both patterns are matched by hand in one
// pass over the line, so no input (a long run of white space, say) can make
// the matching super-linear, and the body is capped before it is read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_format.h"

namespace app_lib::updates {

// Notes beyond this many bytes are not read (cut at a character boundary).
inline constexpr std::size_t kMaxNotesBytes = 256u * 1024;
inline constexpr std::size_t kMaxDigestChars = 400;
inline constexpr std::size_t kMaxSectionItems = 30;

struct NotesSection {
  std::optional<std::string> heading;  // "New", "Fixed" or none
  bool intro = false;
  std::vector<std::string> items;
  bool operator==(const NotesSection&) const = default;
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::optional<std::uint64_t> size;
  std::vector<NotesSection> sections;
  bool operator==(const UpdateInfo&) const = default;

  // Every key, null when empty.
  nlohmann::ordered_json to_json() const;
  // version and sections (and each section's items) required; the rest
  // may be missing.
  static std::expected<UpdateInfo, std::string> decode(const nlohmann::ordered_json& json);
};

// What the update check found, as far as the notes need it.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> body;
  std::optional<common::DateTimeUtc> date;
  std::string download_url;
  nlohmann::ordered_json raw_json;  // the manifest
};

// `[text](target)` → text, everywhere in the line.
std::string replace_links(std::string_view line);
// Removes every `\s+(by @\S+)?\s*in https?://\S+` (Unicode white space).
std::string remove_attributions(std::string_view line);

std::optional<std::string> plain_line(std::string_view line);
std::optional<std::string> plain_notes(std::string_view body);
std::vector<NotesSection> notes_sections(std::string_view body);
// "+00:00" form, fraction only when not zero; none outside years 0..9999.
std::optional<std::string> release_date(const std::optional<common::DateTimeUtc>& date);
std::optional<std::uint64_t> download_size(const nlohmann::ordered_json& manifest, std::string_view url);
UpdateInfo info(const FoundUpdate& update);

}  // namespace app_lib::updates
