/*
 * Runs a title and notes search as one SQL scan and turns its rows into results in C++. The query
 * is trimmed, bounded in length and lower-cased before it becomes a LIKE pattern, and a blank one
 * answers with an empty list before any statement is prepared. Errors from preparing or stepping
 * are passed back as text.
 */
#pragma once
// The meeting search as it ran before the search index: this statement over
// every meeting, then the row mapping into results. Tests compare the
// indexed search with it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/meeting.h"
#include "database/repositories/meeting_preview.h"
#include "database/repositories/unicode_text.h"
#include "database/sqlite.h"

namespace app_lib::database::repositories::testing {

// The LEFT JOIN keeps meetings without a note run, so they can still match by title.
inline constexpr std::string_view kFullScanSearch =
    "SELECT m.id, m.title, m.created_at, p.result\n"
    "             FROM meetings m\n"
    "             LEFT JOIN summary_processes p ON p.meeting_id = m.id\n"
    "             WHERE LOWER(m.title) LIKE ? OR LOWER(COALESCE(p.result, '')) LIKE ?\n"
    "             ORDER BY m.created_at DESC";

inline std::expected<std::vector<TranscriptSearchResult>, std::string> full_scan_search(Connection& db,
                                                                                        std::string_view query) {
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return {};
  if (longer_than(trimmed, kMaxSearchCharacters)) return std::unexpected(std::string(kSearchTooLong));
  auto statement = db.prepare(kFullScanSearch);
  if (!statement) return std::unexpected(statement.error());
  // The query is not escaped, so % and _ typed in it act as LIKE wildcards.
  const std::string pattern = "%" + text::to_lower(trimmed) + "%";
  statement->bind(1, pattern).bind(2, pattern);
  std::vector<TranscriptSearchResult> hits;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    TranscriptSearchResult hit{statement->column_text(0).value_or("?"), statement->column_text(1).value_or("?"), "",
                               statement->column_text(2).value_or("?")};
    const std::optional<std::string> result = statement->column_text(3);
    const std::string notes = result ? notes_from_result(*result).value_or(std::string()) : std::string();
    // The SQL matches the whole result document, so the hit may lie outside the notes; the title
    // then stands in as context.
    hit.matchContext = contains_ignoring_case(notes, trimmed) ? match_context(notes, trimmed) : hit.title;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace app_lib::database::repositories::testing
