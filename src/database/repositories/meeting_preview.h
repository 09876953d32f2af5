#pragma once
// The text work behind the meetings sidebar: a one-line preview of a
// meeting's notes and a snippet around the first search hit. Pure functions
// over text already read from the notebook; they never fail.
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::database::repositories {

inline constexpr std::size_t kPreviewCharacters = 200;
inline constexpr std::size_t kSnippetWindowBytes = 100;
inline constexpr std::size_t kSnippetFallbackCharacters = 200;
inline constexpr std::string_view kEllipsis = "...";

// The notes of a note-run result document: the string member "markdown" of
// the top-level JSON object; none when the text is not JSON, not an object,
// or "markdown" is missing or not a string (the last duplicate member wins).
std::optional<std::string> notes_from_result(std::string_view result_json);

// The first content line of the notes, stripped of Markdown, at most 200
// characters; none when no line qualifies or there are no notes.
std::optional<std::string> notes_preview(std::string_view result_json);

// The steps of notes_preview, on one trimmed line.
bool is_rule(std::string_view line);
std::string strip_block_markers(std::string_view line);
std::string strip_inline_markup(std::string_view text);

// About 100 bytes either side of the first case-insensitive hit of `query`,
// never cutting a character, with "..." where text was cut off; without a
// hit, the first 200 characters.
std::string match_context(std::string_view text, std::string_view query);

// Whole-text lower-cased containment, the search's test for using a snippet.
bool contains_ignoring_case(std::string_view text, std::string_view query);

}  // namespace app_lib::database::repositories
