/*
 * Reads, creates, renames, deletes, lists and searches meetings on a connection the caller
 * supplies. Each method prepares a statement, binds its values and passes rows to a reader that
 * fills a record or returns the first column error. Only delete_meeting opens a transaction of its
 * own; delete_meeting_with_transaction does the deleting inside it. Searching picks between two
 * statements, depending on whether search_index_filter yields a filter for the query.
 */
#include "database/repositories/meeting.h"

#include "common/log.h"
#include "database/repositories/meeting_preview.h"
#include "database/repositories/query.h"
#include "database/repositories/search_index.h"
#include "database/repositories/unicode_text.h"

namespace app_lib::database::repositories {
namespace {

namespace log = common::log;

// The preview is kept on the meeting (list_preview, written by the
// notebook's triggers with every note run), so the list reads one table and
// never the notes, which can be large. Same scan and sort as when it joined
// the notes, so meetings of equal times keep their order.
constexpr std::string_view kListMeetings =
    "SELECT id, title, created_at, duration_seconds, list_preview FROM meetings ORDER BY created_at DESC";

// The left join keeps meetings without a summary row, so they can still match by title; COALESCE
// turns their null result into an empty text for LIKE. The two plain placeholders are numbered 1
// and 2, the same positions as ?1 and ?2 in the indexed statement, so search_meetings binds both
// alike.
constexpr std::string_view kSearchMeetings =
    "SELECT m.id, m.title, m.created_at, p.result\n"
    "             FROM meetings m\n"
    "             LEFT JOIN summary_processes p ON p.meeting_id = m.id\n"
    "             WHERE LOWER(m.title) LIKE ? OR LOWER(COALESCE(p.result, '')) LIKE ?\n"
    "             ORDER BY m.created_at DESC";
// The count includes the line breaks and the padding spaces, so an edit that changes the length of
// the text stops the build until the number is updated.
static_assert(kSearchMeetings.size() == 260);

// The same search over the meetings the index names (search_index.h): the
// same LIKE test and order, on fewer rows. The candidates are looked up by
// rowid in ascending order, as the full scan visits them, so meetings with
// the same created_at keep the order they have there.
constexpr std::string_view kSearchIndexedMeetings =
    "SELECT m.id, m.title, m.created_at, p.result\n"
    "             FROM meetings m\n"
    "             LEFT JOIN summary_processes p ON p.meeting_id = m.id\n"
    "             WHERE m.rowid IN (SELECT rowid FROM meeting_search WHERE meeting_search MATCH ?3)\n"
    "               AND (LOWER(m.title) LIKE ?1 OR LOWER(COALESCE(p.result, '')) LIKE ?2)\n"
    "             ORDER BY m.created_at DESC";

// Tables holding rows of a meeting, emptied before the meeting itself.
constexpr std::string_view kMeetingTables[] = {"transcript_chunks", "summary_processes", "transcripts",
                                               "meeting_notes"};

// An id of nothing but white space counts as blank, the same as an empty one.
bool blank(std::string_view id) { return text::trim(id).empty(); }

// The && chain stops at the first column that cannot be read, so error holds that column's message
// and the partly filled model is dropped.
std::expected<MeetingModel, std::string> read_meeting(const RowReader& r) {
  MeetingModel m;
  std::string error;
  if (assign(m.id, r.text("id"), error) && assign(m.title, r.text("title"), error) &&
      assign(m.created_at, r.datetime("created_at"), error) && assign(m.updated_at, r.datetime("updated_at"), error) &&
      assign(m.folder_path, r.optional_text("folder_path"), error)) {
    return m;
  }
  return std::unexpected(std::move(error));
}

// For statements without parameters, such as BEGIN and COMMIT. Failures to prepare and to run come
// back in the same form, so delete_meeting can chain on the result.
std::expected<void, std::string> run(Connection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

}  // namespace

// Compares the byte size of the allowed prefix with that of the whole text, which avoids counting
// every character. With a limit of 3, "abcd" has a prefix of 3 bytes out of 4 and is too long;
// "ab" is its own prefix and fits.
bool longer_than(std::string_view text, std::size_t max_characters) {
  return text::first_characters(text, max_characters).size() < text.size();
}

// Has three outcomes: an error for a blank id or a failed query, an empty optional when no meeting
// has the id, and the meeting otherwise.
std::expected<std::optional<MeetingModel>, std::string> MeetingsRepository::get_meeting_metadata(
    Connection& db, std::string_view meeting_id) {
  if (blank(meeting_id)) return std::unexpected(protocol_error(kEmptyMeetingId));
  auto statement = db.prepare("SELECT id, title, created_at, updated_at, folder_path FROM meetings WHERE id = ?");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, meeting_id);
  return fetch_optional(*statement, read_meeting);
}

std::expected<MeetingDetails, std::string> MeetingsRepository::get_meeting(Connection& db,
                                                                           std::string_view meeting_id) {
  auto meeting = get_meeting_metadata(db, meeting_id);
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  // The outer layer reports a failed query and the inner one an absent row; here the absent row
  // becomes an error too, so callers of get_meeting receive either details or a message.
  if (!*meeting) return std::unexpected(std::string(kRowNotFound));
  return MeetingDetails{std::move((*meeting)->id), std::move((*meeting)->title),
                        common::format_rfc3339((*meeting)->created_at), common::format_rfc3339((*meeting)->updated_at)};
}

// An empty optional means that the meeting does not exist. A meeting with no language stored still
// gives a record, with both members unset. The id is not checked for being blank here.
std::expected<std::optional<LanguagePreferences>, std::string> MeetingsRepository::get_language_preferences(
    Connection& db, std::string_view meeting_id) {
  auto statement = db.prepare("SELECT summary_language, detected_summary_language FROM meetings WHERE id = ?");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, meeting_id);
  return fetch_optional(*statement, [](const RowReader& r) -> std::expected<LanguagePreferences, std::string> {
    LanguagePreferences p;
    std::string error;
    if (assign(p.summary_language, r.optional_text("summary_language"), error) &&
        assign(p.detected_summary_language, r.optional_text("detected_summary_language"), error)) {
      return p;
    }
    return std::unexpected(std::move(error));
  });
}

// A title that is too long is cut and logged here, whereas update_meeting_name refuses it.
std::expected<void, std::string> MeetingsRepository::create_meeting(Connection& db, std::string_view id,
                                                                    std::string_view title, DateTimeUtc at) {
  auto statement = db.prepare(
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, NULL)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  // One text serves both created_at and updated_at, so the two are equal in a new meeting.
  const std::string when = common::format_rfc3339(at);
  if (longer_than(title, kMaxTitleCharacters)) {
    log::warn(kMeetingLogTarget, "The title of meeting {} is cut to {} characters", id, kMaxTitleCharacters);
    // Cut before binding, so the stored title has at most kMaxTitleCharacters characters.
    title = text::first_characters(title, kMaxTitleCharacters);
  }
  statement->bind(1, id).bind(2, title).bind(3, when).bind(4, when);
  if (auto done = statement->run(); !done) return done;
  log::info(kMeetingLogTarget, "Created meeting {}", id);
  return {};
}

// An unknown id is no error: the update touches no row and still succeeds. updated_at is left as
// it was.
std::expected<void, std::string> MeetingsRepository::set_duration(Connection& db, std::string_view id,
                                                                  double seconds) {
  auto statement = db.prepare("UPDATE meetings SET duration_seconds = ? WHERE id = ?");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, seconds).bind(2, id);
  return statement->run();
}

// Returns the number of rows changed, so 0 tells the caller that no meeting has this id.
std::expected<std::int64_t, std::string> MeetingsRepository::update_meeting_name(Connection& db,
                                                                                 std::string_view meeting_id,
                                                                                 std::string_view title,
                                                                                 DateTimeUtc now) {
  if (blank(meeting_id)) return std::unexpected(protocol_error(kEmptyMeetingId));
  if (longer_than(title, kMaxTitleCharacters)) return std::unexpected(std::string(kTitleTooLong));
  auto statement = db.prepare("UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, title).bind(2, common::format_rfc3339(now)).bind(3, meeting_id);
  if (auto done = statement->run(); !done) return std::unexpected(std::move(done.error()));
  // Has to be read before another statement modifies rows on this connection, as the count belongs
  // to the latest one.
  return db.changes();
}

// Expects the caller to have begun a transaction and neither commits nor rolls back itself. If a
// step fails, the deletes already done stay pending until the caller undoes them. False means that
// the meeting was not found or that its row was not removed.
std::expected<bool, std::string> MeetingsRepository::delete_meeting_with_transaction(Connection& db,
                                                                                     std::string_view meeting_id) {
  auto found = meeting_exists(db, meeting_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    log::error(kMeetingLogTarget, "Meeting {} not found for deletion", meeting_id);
    return false;
  }
  for (const std::string_view table : kMeetingTables) {
    // SQL cannot bind a table name, so it is joined into the text from the constant list above;
    // the id is still bound as a value.
    auto statement = db.prepare(std::string("DELETE FROM ") + std::string(table) + " WHERE meeting_id = ?");
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, meeting_id);
    if (auto done = statement->run(); !done) return std::unexpected(std::move(done.error()));
  }
  auto statement = db.prepare("DELETE FROM meetings WHERE id = ?");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, meeting_id);
  if (auto done = statement->run(); !done) return std::unexpected(std::move(done.error()));
  return db.changes() > 0;
}

// Deletes a meeting and its dependent rows as one unit. The outcome decides how the transaction
// ends: true commits, false rolls back and returns false, and an error rolls back and is logged.
// If BEGIN fails, and_then skips the deletion and passes the error on.
std::expected<bool, std::string> MeetingsRepository::delete_meeting(Connection& db, std::string_view meeting_id) {
  if (blank(meeting_id)) return std::unexpected(protocol_error(kEmptyMeetingId));
  // IMMEDIATE: take the write lock up front rather than upgrading a read
  // lock mid-transaction, which the pool's other connection could block.
  auto outcome = run(db, "BEGIN IMMEDIATE").and_then([&] { return delete_meeting_with_transaction(db, meeting_id); });
  if (outcome && *outcome) {
    // A failed commit replaces the success with its error, so the error branch below handles it
    // and rolls back whatever is still open.
    if (auto committed = run(db, "COMMIT"); !committed) outcome = std::unexpected(std::move(committed.error()));
  } else if (outcome) {
    // Even when nothing was found the transaction must end, or the connection would keep its write
    // lock.
    if (auto rolled_back = run(db, "ROLLBACK"); !rolled_back) return std::unexpected(std::move(rolled_back.error()));
    return false;
  }
  if (!outcome) {
    // There may be no transaction left, since BEGIN may have failed and SQLite ends a transaction
    // by itself on some errors. The result of this rollback is ignored so that the first error is
    // the one reported.
    if (db.in_transaction()) (void)run(db, "ROLLBACK");
    log::error(kMeetingLogTarget, "Failed to delete meeting {}: {}", meeting_id, outcome.error());
    return outcome;
  }
  log::info(kMeetingLogTarget, "Successfully deleted meeting {} and all associated data", meeting_id);
  return true;
}

// Sorting is left to the statement; the reader only converts columns and keeps the row order.
std::expected<std::vector<MeetingListItem>, std::string> MeetingsRepository::list_meetings(Connection& db) {
  auto statement = db.prepare(kListMeetings);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return fetch_all(*statement, [](const RowReader& r) -> std::expected<MeetingListItem, std::string> {
    MeetingListItem item;
    DateTimeUtc created_at;
    std::string error;
    if (!(assign(item.id, r.text("id"), error) && assign(item.title, r.text("title"), error) &&
          assign(created_at, r.datetime("created_at"), error) &&
          assign(item.duration_seconds, r.optional_real("duration_seconds"), error) &&
          assign(item.preview, r.optional_text("list_preview"), error))) {
      return std::unexpected(std::move(error));
    }
    // The stored time is parsed and written again, so the list shows one uniform format; search
    // results pass on the stored text as it is.
    item.created_at = common::format_rfc3339(created_at);
    return item;
  });
}

// Narrows rows in SQL first, then works out for each hit which text to show. An empty or blank
// query gives an empty list without touching the database, where a bare "%%" pattern would match
// every meeting.
std::expected<std::vector<TranscriptSearchResult>, std::string> MeetingsRepository::search_meetings(
    Connection& db, std::string_view query) {
  const std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return std::vector<TranscriptSearchResult>();
  // Measured after trimming, so blanks around the query do not count towards the limit.
  if (longer_than(trimmed, kMaxSearchCharacters)) return std::unexpected(std::string(kSearchTooLong));
  const std::string lowered = text::to_lower(trimmed);
  const std::optional<std::string> filter = search_index_filter(lowered);
  auto statement = db.prepare(filter ? kSearchIndexedMeetings : kSearchMeetings);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The query " Budget " is trimmed to "Budget", lowered to "budget" and becomes "%budget%", which
  // finds it anywhere in the lowered title or result.
  const std::string pattern = "%" + lowered + "%";
  statement->bind(1, pattern).bind(2, pattern);
  // Only the indexed statement has a third parameter, so this must follow the same condition as
  // the choice of statement above.
  if (filter) statement->bind(3, *filter);
  // The captured view points into the caller's query, which outlives the reader because the rows
  // are fetched before this method returns.
  return fetch_all(*statement, [trimmed](const RowReader& r) -> std::expected<TranscriptSearchResult, std::string> {
    TranscriptSearchResult hit;
    std::optional<std::string> result;
    std::string error;
    if (!(assign(hit.id, r.text("id"), error) && assign(hit.title, r.text("title"), error) &&
          assign(hit.timestamp, r.text("created_at"), error) && assign(result, r.optional_text("result"), error))) {
      return std::unexpected(std::move(error));
    }
    // A missing result and one without readable notes both become an empty text, which cannot
    // contain the query, so such hits show their title.
    const std::string notes = result ? notes_from_result(*result).value_or(std::string()) : std::string();
    // SQL matched the raw result document, which holds more than the notes. A search for
    // "markdown" can match the member name alone; if the notes lack the word, the title is shown
    // instead of an excerpt.
    hit.matchContext = contains_ignoring_case(notes, trimmed) ? match_context(notes, trimmed) : hit.title;
    return hit;
  });
}

}  // namespace app_lib::database::repositories
