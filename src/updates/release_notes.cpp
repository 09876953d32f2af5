/*
 * Turns the Markdown body and manifest of a found update into an UpdateInfo and converts that to
 * and from JSON. The body is read line by line: plain_line strips Markdown and pull-request
 * credits from a line or drops it, plain_notes joins the surviving lines into one short bulleted
 * text, and notes_sections groups the same lines under their headings. info runs both over the
 * same body and adds the date and the download size. The scanners work on byte offsets in UTF-8
 * text and treat malformed bytes as ordinary characters, so bad input shortens or alters nothing
 * else. to_json and decode use the same keys and must change together.
 */
#include "updates/release_notes.h"

#include <algorithm>
#include <utility>

#include "common/codecs.h"
#include "common/json.h"

namespace app_lib::updates {

using nlohmann::ordered_json;

namespace {

// The code point at `pos` and its length; a stray byte counts as one
// character that is not white space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length; continuation bytes (0x80 to 0xBF) cannot start a character and
  // get 0. The mask below keeps the payload bits of the lead byte. For E2 80 A2 it keeps 2, and
  // the two following bytes add six bits each: 2, 0x80, 0x2022.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // A sequence cut off by the end of the text also counts as one stray byte, so the reads below
  // stay in bounds and a caller always advances by at least one.
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The length is set whether or not the character is white space, because skip_non_space advances
// by it too.
bool space_at(std::string_view s, std::size_t pos, std::size_t* len) {
  auto [cp, n] = code_point_at(s, pos);
  *len = n;
  return common::is_unicode_white_space(cp);
}

std::size_t skip_space(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos < s.size() && space_at(s, pos, &n)) pos += n;
  return pos;
}

std::size_t skip_non_space(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos < s.size() && !space_at(s, pos, &n)) pos += n;
  return pos;
}

// `in https?://\S+` at `pos`: the end of the match, or npos.
std::size_t url_at(std::string_view s, std::size_t pos) {
  if (!s.substr(pos).starts_with("in http")) return std::string_view::npos;
  std::size_t p = pos + 7;
  if (s.substr(p).starts_with("s://")) {
    p += 4;
  } else if (s.substr(p).starts_with("://")) {
    p += 3;
  } else {
    return std::string_view::npos;
  }
  const std::size_t end = skip_non_space(s, p);
  return end > p ? end : std::string_view::npos;
}

// After a whole run of white space ending at `q`: the end of
// `(by @\S+)?\s*in https?://\S+` in the order a backtracking matcher
// would try it (the longest handle first), or npos. Giving back white space
// of the run never helps, since only \s* could take it again.
std::size_t attribution_after_run(std::string_view s, std::size_t q) {
  if (s.substr(q).starts_with("by @")) {
    const std::size_t h = q + 4;
    const std::size_t t = skip_non_space(s, h);
    // The handle needs at least one character; a bare "by @" falls through to the plain URL test
    // at the end.
    if (t > h) {
      // The whole token as the handle, then white space.
      if (std::size_t end = url_at(s, skip_space(s, t)); end != std::string_view::npos) return end;
      // A shorter handle must be followed straight by "in " inside the
      // token, and the space after "in" ends the token: only t - 2 fits.
      if (t >= h + 3 && s.substr(t - 2, 2) == "in") {
        if (std::size_t end = url_at(s, t - 2); end != std::string_view::npos) return end;
      }
    }
  }
  return url_at(s, q);
}

std::size_t count_chars(std::string_view s) {
  // Continuation bytes have the form 10xxxxxx, so counting the other bytes counts characters.
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset where character number `n` starts (or the end).
std::size_t char_offset(std::string_view s, std::size_t n) {
  // For a bullet (three bytes) followed by "a", character 1 starts at offset 3. When the text has
  // n characters or fewer the result is its size.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Calls fn for every line: split at line feeds, a carriage return before
// one removed.
template <class F>
void for_each_line(std::string_view body, F fn) {
  std::size_t start = 0;
  // The inclusive bound gives an empty body one empty line and "a\n" a second, empty one;
  // plain_line drops such lines.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = body.size();
    std::string_view line = body.substr(start, end - start);
    // Only a carriage return directly before a line feed belongs to the line ending; at the end of
    // the last line it stays.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (last) break;
    start = end + 1;
  }
}

std::string_view capped(std::string_view body) {
  if (body.size() <= kMaxNotesBytes) return body;
  // Steps back from the limit to the start of a character so that the cut never splits one. The
  // body is longer than the limit here, so reading body[cut] is in range.
  std::size_t cut = kMaxNotesBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut);
}

}  // namespace

// Replaces "[text](url)" by "text" and leaves other brackets alone: "[x] [y](u)" becomes "[x] y".
// The text runs from the first '[' to the nearest ']', so a further '[' between them is kept as a
// character.
std::string replace_links(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t close = 0;  // the first ']' at or after the last search point
  bool have_close = false;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '[') {
      out += line[i++];
      continue;
    }
    // The position found earlier is reused until the scan has passed it, so many '[' before one
    // ']' do not each search the line again.
    if (!have_close || close <= i) {
      close = line.find(']', i + 1);
      have_close = true;
    }
    // Leaving the loop keeps the rest: everything from this '[' on is appended unchanged after it.
    if (close == std::string_view::npos) break;  // no later '[' can match either
    if (close + 1 < line.size() && line[close + 1] == '(') {
      const std::size_t paren = line.find(')', close + 2);
      if (paren == std::string_view::npos) break;  // nor can any later one
      out.append(line.substr(i + 1, close - i - 1));
      i = paren + 1;
      have_close = false;
      continue;
    }
    // The ']' is not followed by '(', so this bracket is plain text and scanning goes on with the
    // next byte.
    out += line[i++];
  }
  if (i < line.size()) out.append(line.substr(i));
  return out;
}

std::string remove_attributions(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < line.size()) {
    if (!space_at(line, i, &n)) {
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    // The whole run is tested once, at its end. If nothing matches there the run is copied as it
    // was and the scan resumes behind it.
    const std::size_t run_end = skip_space(line, i);
    if (std::size_t end = attribution_after_run(line, run_end); end != std::string_view::npos) {
      i = end;
      continue;
    }
    out.append(line.substr(i, run_end - i));
    i = run_end;
  }
  return out;
}

std::optional<std::string> plain_line(std::string_view line) {
  std::string_view trimmed = common::trim_unicode(line);
  if (trimmed.empty() || trimmed.starts_with('#') || trimmed.starts_with("**Full Changelog**") ||
      trimmed.starts_with("<!--") || trimmed.find("made their first contribution") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string text = remove_attributions(replace_links(trimmed));
  // This is a view into `text`, which therefore has to outlive it and must not be changed from
  // here on.
  std::string_view rest = text;
  while (!rest.empty() && (rest.front() == '-' || rest.front() == '*' || rest.front() == '+')) rest.remove_prefix(1);
  rest = common::trim_unicode(rest);
  std::string out;
  out.reserve(rest.size());
  for (char c : rest) {
    if (c != '*' && c != '`') out += c;
  }
  // A line of markers alone, such as "---", has nothing left and is dropped like a blank one.
  if (out.empty()) return std::nullopt;
  return out;
}

// One bulleted line per kept input line, or nothing if no line is kept. The bullets, spaces and
// line feeds count towards the character limit.
std::optional<std::string> plain_notes(std::string_view body) {
  std::string joined;
  bool any = false;
  for_each_line(capped(body), [&](std::string_view line) {
    auto plain = plain_line(line);
    if (!plain) return;
    if (any) joined += '\n';
    joined += "\u2022 ";
    joined += *plain;
    any = true;
  });
  if (!any) return std::nullopt;
  if (count_chars(joined) <= kMaxDigestChars) return joined;
  // The limit is in characters, so it is turned into a byte offset before cutting. White space at
  // the cut is trimmed so that the ellipsis follows a word; the ellipsis itself comes on top of
  // the limit.
  std::string_view head = std::string_view(joined).substr(0, char_offset(joined, kMaxDigestChars));
  std::string out(common::trim_unicode_end(head));
  out += "\u2026";
  return out;
}

// Each line is filed under the pair of current heading and intro flag. The flag holds until the
// first heading line and never returns, so text before any heading stays apart from text under an
// unrecognised one, although both have no heading.
std::vector<NotesSection> notes_sections(std::string_view body) {
  std::optional<std::string> heading;
  bool intro = true;
  std::vector<NotesSection> sections;
  for_each_line(capped(body), [&](std::string_view line) {
    std::string_view trimmed = common::trim_unicode(line);
    // Headings are handled before plain_line, which would drop them.
    if (trimmed.starts_with('#')) {
      while (!trimmed.empty() && trimmed.front() == '#') trimmed.remove_prefix(1);
      trimmed = common::trim_unicode(trimmed);
      // The stored name has one fixed spelling, so "## NEW" and "# new" share a section and the
      // ranking below can compare exactly.
      if (iequals_ascii(trimmed, "new")) {
        heading = "New";
      } else if (iequals_ascii(trimmed, "fixed")) {
        heading = "Fixed";
      } else {
        // Other headings are not kept by name; their lines all go to one section without a
        // heading.
        heading.reset();
      }
      intro = false;
      return;
    }
    auto plain = plain_line(line);
    if (!plain) return;
    // A heading that appears twice continues its earlier section instead of opening another.
    auto it = std::ranges::find_if(sections, [&](const NotesSection& s) { return s.heading == heading && s.intro == intro; });
    if (it == sections.end()) {
      sections.push_back(NotesSection{heading, intro, {}});
      it = std::prev(sections.end());
    }
    // Lines beyond the limit are dropped without notice, while scanning goes on for the other
    // sections.
    if (it->items.size() < kMaxSectionItems) it->items.push_back(std::move(*plain));
  });
  const bool any_heading = std::ranges::any_of(sections, [](const NotesSection& s) { return s.heading.has_value(); });
  if (any_heading) {
    // The order is intro, New, Fixed, then the section without a heading, whatever their order in
    // the body.
    auto rank = [](const NotesSection& s) {
      if (s.intro) return 0;
      if (s.heading == "New") return 1;
      if (s.heading == "Fixed") return 2;
      return 3;
    };
    std::ranges::stable_sort(sections, {}, rank);
    return sections;
  }
  // Without a New or Fixed section there are at most two sections, the intro and the rest. They
  // become one list with the intro lines first, and the item limit applies to that list as a
  // whole.
  std::ranges::stable_partition(sections, [](const NotesSection& s) { return s.intro; });
  NotesSection merged{std::nullopt, false, {}};
  for (const NotesSection& s : sections) {
    for (const std::string& item : s.items) {
      if (merged.items.size() < kMaxSectionItems) merged.items.push_back(item);
    }
  }
  // No items at all gives an empty list, not a section without items.
  if (merged.items.empty()) return {};
  return {std::move(merged)};
}

std::optional<std::string> release_date(const std::optional<common::DateTimeUtc>& date) {
  if (!date) return std::nullopt;
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // An RFC 3339 year has exactly four digits, so dates outside the years 0000 to 9999 are left out
  // rather than written in another form.
  if (date->seconds < kFirst || date->seconds > kLast) return std::nullopt;
  return common::format_rfc3339(*date);
}

// The first platform entry with this exact URL decides. If its size is missing, negative or not an
// integer the result is nothing, and later entries with the same URL are not tried.
std::optional<std::uint64_t> download_size(const ordered_json& manifest, std::string_view url) {
  if (!manifest.is_object()) return std::nullopt;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return std::nullopt;
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) continue;
    auto entry_url = entry.find("url");
    if (entry_url == entry.end() || !entry_url->is_string() || entry_url->get_ref<const std::string&>() != url) continue;
    auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_integer()) return std::nullopt;
    // Unsigned values are read as such first, because those above the signed 64-bit maximum would
    // not survive the signed read below.
    if (size->is_number_unsigned()) return size->get<std::uint64_t>();
    const auto value = size->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

UpdateInfo info(const FoundUpdate& update) {
  UpdateInfo out;
  out.version = update.version;
  // Without a body both the notes and the sections stay empty.
  if (update.body) {
    out.notes = plain_notes(*update.body);
    out.sections = notes_sections(*update.body);
  }
  out.date = release_date(update.date);
  out.size = download_size(update.raw_json, update.download_url);
  return out;
}

// Absent values are written as null, so each key is present in the output, in the order of
// insertion.
ordered_json UpdateInfo::to_json() const {
  ordered_json out = ordered_json::object();
  out["version"] = version;
  out["notes"] = notes ? ordered_json(*notes) : ordered_json(nullptr);
  out["date"] = date ? ordered_json(*date) : ordered_json(nullptr);
  out["size"] = size ? ordered_json(*size) : ordered_json(nullptr);
  ordered_json list = ordered_json::array();
  for (const NotesSection& s : sections) {
    ordered_json section = ordered_json::object();
    section["heading"] = s.heading ? ordered_json(*s.heading) : ordered_json(nullptr);
    section["intro"] = s.intro;
    section["items"] = s.items;
    list.push_back(std::move(section));
  }
  out["sections"] = std::move(list);
  return out;
}

namespace {

// A missing key and null both succeed with an empty optional; a value for which get_string fails
// is an error, so callers must check the outer result before the inner one.
std::expected<std::optional<std::string>, std::string> optional_text(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  auto text = common::get_string(*it);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// Reads what to_json writes and stops at the first error. "version", "sections" and each section's
// "items" must be present, while "notes", "date", "size" and "heading" may be missing or null.
// Other keys are not looked at.
std::expected<UpdateInfo, std::string> UpdateInfo::decode(const ordered_json& json) {
  if (!json.is_object()) return std::unexpected(common::invalid_type(json, "struct UpdateInfo"));
  auto version = json.find("version");
  if (version == json.end()) return std::unexpected(common::missing_field("version"));
  // Presence of both required keys is tested before any value is read, so a missing "sections" is
  // reported ahead of a wrong type in "version".
  auto sections = json.find("sections");
  if (sections == json.end()) return std::unexpected(common::missing_field("sections"));
  UpdateInfo out;
  auto version_text = common::get_string(*version);
  if (!version_text) return std::unexpected(std::move(version_text.error()));
  out.version = std::move(*version_text);
  auto notes = optional_text(json, "notes");
  if (!notes) return std::unexpected(std::move(notes.error()));
  out.notes = std::move(*notes);
  auto date = optional_text(json, "date");
  if (!date) return std::unexpected(std::move(date.error()));
  out.date = std::move(*date);
  if (auto size = json.find("size"); size != json.end() && !size->is_null()) {
    auto value = common::get_u64(*size);
    if (!value) return std::unexpected(std::move(value.error()));
    out.size = *value;
  }
  if (!sections->is_array()) return std::unexpected(common::invalid_type(*sections, "a sequence"));
  for (const ordered_json& item : *sections) {
    if (!item.is_object()) return std::unexpected(common::invalid_type(item, "struct NotesSection"));
    auto items = item.find("items");
    if (items == item.end()) return std::unexpected(common::missing_field("items"));
    if (!items->is_array()) return std::unexpected(common::invalid_type(*items, "a sequence"));
    NotesSection section;
    auto heading = optional_text(item, "heading");
    if (!heading) return std::unexpected(std::move(heading.error()));
    section.heading = std::move(*heading);
    // A missing "intro" keeps the default of NotesSection, but null is not treated as missing
    // here, unlike for the optional texts.
    if (auto intro = item.find("intro"); intro != item.end()) {
      auto flag = common::get_bool(*intro);
      if (!flag) return std::unexpected(std::move(flag.error()));
      section.intro = *flag;
    }
    for (const ordered_json& line : *items) {
      auto text = common::get_string(line);
      if (!text) return std::unexpected(std::move(text.error()));
      section.items.push_back(std::move(*text));
    }
    out.sections.push_back(std::move(section));
  }
  return out;
}

}  // namespace app_lib::updates
