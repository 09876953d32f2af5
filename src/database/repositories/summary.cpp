/*
 * Keeps one summary_processes row per meeting and moves it through a run. create_or_reset_process
 * marks the row PENDING and sets the earlier result aside; the completed, failed or cancelled
 * update then ends the run, but only while the row is still pending with the same start time.
 * Failing or cancelling puts the earlier result back, completing replaces it. Apart from runs,
 * update_meeting_summary stores a given summary and touches the meeting in one transaction.
 */
#include "database/repositories/summary.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "database/repositories/query.h"

namespace app_lib::database::repositories {
namespace {

namespace log = common::log;

// start_time identifies the run, so callers must pass the value they gave create_or_reset_process.
// If a run started at T1 is reset at T2, a late finish carrying T1 matches no row and cannot
// overwrite the newer run. LOWER is needed because the status is stored as 'PENDING'. The two
// placeholders come last in each statement, so they take its last two bind positions.
constexpr std::string_view kPendingGuard = "WHERE meeting_id = ? AND start_time = ? AND LOWER(status) = 'pending'";

// For statements without parameters, here the transaction commands.
std::expected<void, std::string> run(Connection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

// Runs a guarded run update and tells whether exactly one row changed.
std::expected<bool, std::string> run_guarded(Connection& db, Statement& statement) {
  // The change count belongs to the latest write on the connection, so it must be read before
  // another one runs. False is not an error: the row is missing, no longer pending or owned by
  // another run.
  if (auto done = statement.run(); !done) return std::unexpected(std::move(done.error()));
  return db.changes() == 1;
}

// Stops at the first column that fails, with its error. The INSERT that starts a run sets no
// end_time, chunk_count or processing_time, so the first is read as optional and the two numbers
// read as 0 when NULL.
std::expected<SummaryProcess, std::string> read_process(const RowReader& r) {
  SummaryProcess p;
  std::string e;
  if (assign(p.meeting_id, r.text("meeting_id"), e) && assign(p.status, r.text("status"), e) &&
      assign(p.created_at, r.datetime("created_at"), e) && assign(p.updated_at, r.datetime("updated_at"), e) &&
      assign(p.error, r.optional_text("error"), e) && assign(p.result, r.optional_text("result"), e) &&
      assign(p.start_time, r.optional_datetime("start_time"), e) &&
      assign(p.end_time, r.optional_datetime("end_time"), e) && assign(p.chunk_count, r.integer("chunk_count"), e) &&
      assign(p.processing_time, r.real("processing_time"), e) && assign(p.metadata, r.optional_text("metadata"), e) &&
      assign(p.result_backup, r.optional_text("result_backup"), e) &&
      assign(p.result_backup_timestamp, r.optional_datetime("result_backup_timestamp"), e) &&
      assign(p.notes_provider, r.optional_text("notes_provider"), e)) {
    return p;
  }
  return std::unexpected(std::move(e));
}

// The body of update_meeting_summary inside its transaction.
std::expected<bool, std::string> write_summary(Connection& db, std::string_view meeting_id,
                                               const nlohmann::ordered_json& summary, DateTimeUtc now) {
  // Checked first so that an unknown meeting gives false instead of an error; the caller then ends
  // the transaction without a change.
  auto found = meeting_exists(db, meeting_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    log::info(kSummaryLogTarget, "Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
    return false;
  }
  std::string text;
  try {
    // Strict mode throws on invalid UTF-8. That counts as "not saved" (false) and not as a
    // database error, and no update has run yet.
    text = summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception&) {
    log::error(kSummaryLogTarget, "Can't convert the json to string for saving to Database");
    return false;
  }
  // One timestamp serves both updates, so the summary row and its meeting show the same
  // updated_at.
  const std::string when = common::format_rfc3339(now);
  auto update_run = db.prepare("UPDATE summary_processes SET result = ?, updated_at = ? WHERE meeting_id = ?");
  if (!update_run) return std::unexpected(std::move(update_run.error()));
  update_run->bind(1, text).bind(2, when).bind(3, meeting_id);
  if (auto done = update_run->run(); !done) return std::unexpected(std::move(done.error()));
  // This is an UPDATE, not an upsert: a meeting that never had a run has no row to hold the
  // summary. The test must precede the next update, which would replace the change count, and it
  // keeps the meeting from being touched for nothing.
  if (db.changes() == 0) return false;
  auto touch = db.prepare("UPDATE meetings SET updated_at = ? WHERE id = ?");
  if (!touch) return std::unexpected(std::move(touch.error()));
  touch->bind(1, when).bind(2, meeting_id);
  if (auto done = touch->run(); !done) return std::unexpected(std::move(done.error()));
  return true;
}

}  // namespace

std::expected<std::optional<SummaryProcess>, std::string> SummaryProcessesRepository::get_summary_data_for_meeting(
    Connection& db, std::string_view meeting_id) {
  auto statement = db.prepare("SELECT * FROM summary_processes WHERE meeting_id = ?");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, meeting_id);
  return fetch_optional(*statement, read_process);
}

std::expected<void, std::string> SummaryProcessesRepository::create_or_reset_process(Connection& db,
                                                                                     std::string_view meeting_id,
                                                                                     DateTimeUtc start_time) {
  log::info(kSummaryLogTarget, "Creating or resetting summary process for meeting_id: {}", meeting_id);
  // In the DO UPDATE part a bare column name means the stored row and "excluded" the new one. So
  // result_backup takes the old result, while excluded.result would be NULL. A row with result "A"
  // ends up PENDING with "A" in both columns, and created_at keeps its first value.
  auto statement = db.prepare(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, error)\n"
      "VALUES (?, 'PENDING', ?, ?, ?, NULL, NULL)\n"
      "ON CONFLICT(meeting_id) DO UPDATE SET\n"
      "status = 'PENDING',\n"
      "updated_at = excluded.updated_at,\n"
      "start_time = excluded.start_time,\n"
      "result_backup = result,\n"
      "result_backup_timestamp = excluded.updated_at,\n"
      "result = result,\n"
      "error = NULL");
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string start = common::format_rfc3339(start_time);
  // The start time fills created_at, updated_at and start_time; this exact text is what
  // kPendingGuard later compares with.
  statement->bind(1, meeting_id).bind(2, start).bind(3, start).bind(4, start);
  if (auto done = statement->run(); !done) return done;
  log::info(kSummaryLogTarget, "Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
  return {};
}

std::expected<bool, std::string> SummaryProcessesRepository::update_process_completed(
    Connection& db, std::string_view meeting_id, DateTimeUtc start_time, std::string_view result,
    std::int64_t chunk_count, double processing_time, std::string_view notes_provider, DateTimeUtc now) {
  // The backup is dropped because the new result takes its place; error is cleared as well.
  auto statement = db.prepare(
      "UPDATE summary_processes\n"
      "SET status = 'completed', result = ?, updated_at = ?, end_time = ?, chunk_count = ?, processing_time = ?, "
      "notes_provider = ?, error = NULL, result_backup = NULL, result_backup_timestamp = NULL\n" +
      std::string(kPendingGuard));
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string when = common::format_rfc3339(now);
  // The SET list uses positions 1 to 6 and the guard 7 and 8. A column added to SET moves the
  // guard's positions, so these numbers must follow.
  statement->bind(1, result)
      .bind(2, when)
      .bind(3, when)
      .bind(4, chunk_count)
      .bind(5, processing_time)
      .bind(6, notes_provider)
      .bind(7, meeting_id)
      .bind(8, common::format_rfc3339(start_time));
  return run_guarded(db, *statement);
}

std::expected<bool, std::string> SummaryProcessesRepository::update_process_failed(Connection& db,
                                                                                   std::string_view meeting_id,
                                                                                   DateTimeUtc start_time,
                                                                                   std::string_view error,
                                                                                   DateTimeUtc now) {
  // SQLite evaluates every right-hand side on the old row, so clearing result_backup here does not
  // affect COALESCE. With backup "A", result becomes "A"; with a NULL backup, result stays as it
  // is.
  auto statement = db.prepare(
      "UPDATE summary_processes\n"
      "SET status = 'failed', error = ?, updated_at = ?, end_time = ?, result = COALESCE(result_backup, result), "
      "result_backup = NULL, result_backup_timestamp = NULL\n" +
      std::string(kPendingGuard));
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string when = common::format_rfc3339(now);
  statement->bind(1, error).bind(2, when).bind(3, when).bind(4, meeting_id).bind(5, common::format_rfc3339(start_time));
  return run_guarded(db, *statement);
}

std::expected<bool, std::string> SummaryProcessesRepository::update_process_cancelled(Connection& db,
                                                                                      std::string_view meeting_id,
                                                                                      DateTimeUtc start_time,
                                                                                      DateTimeUtc now) {
  // The cancel text is part of the SQL, inside single quotes, so it must not contain one. It takes
  // no bind position, which leaves 1 and 2 for the times and 3 and 4 for the guard. The earlier
  // result returns as in update_process_failed.
  auto statement = db.prepare(
      "UPDATE summary_processes\n"
      "SET status = 'cancelled', error = '" +
      std::string(kCancelledByUser) +
      "', updated_at = ?, end_time = ?, result = COALESCE(result_backup, result), result_backup = NULL, "
      "result_backup_timestamp = NULL\n" +
      std::string(kPendingGuard));
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string when = common::format_rfc3339(now);
  statement->bind(1, when).bind(2, when).bind(3, meeting_id).bind(4, common::format_rfc3339(start_time));
  return run_guarded(db, *statement);
}

std::expected<bool, std::string> SummaryProcessesRepository::update_meeting_summary(
    Connection& db, std::string_view meeting_id, const nlohmann::ordered_json& summary, DateTimeUtc now) {
  // IMMEDIATE takes the write lock at once, so no other connection can remove the meeting between
  // the check and the updates. If BEGIN fails, and_then skips write_summary. The connection must
  // not be in a transaction already, since SQLite refuses a nested BEGIN.
  auto outcome = run(db, "BEGIN IMMEDIATE").and_then([&] { return write_summary(db, meeting_id, summary, now); });
  if (outcome && *outcome) {
    // A failed commit replaces the outcome with its error, which sends control into the rollback
    // branch below.
    if (auto committed = run(db, "COMMIT"); !committed) outcome = std::unexpected(std::move(committed.error()));
  }
  if (!outcome || !*outcome) {
    // BEGIN may have failed, and SQLite ends a transaction itself on some errors; a ROLLBACK with
    // none open would be an error of its own.
    if (db.in_transaction()) {
      auto rolled_back = run(db, "ROLLBACK");
      // A rollback error is returned only when the outcome was a plain false. Otherwise the first
      // error is kept, as it tells the cause.
      if (outcome && !rolled_back) return std::unexpected(std::move(rolled_back.error()));
    }
    return outcome;
  }
  log::info(kSummaryLogTarget, "Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
  return true;
}

std::expected<bool, std::string> SummaryProcessesRepository::has_saved_notes(Connection& db,
                                                                             std::string_view meeting_id) {
  // A pending row does not count even with a result, because a reset leaves the old one in place.
  // After a cancelled rerun the same row counts again.
  auto statement = db.prepare(
      "SELECT COUNT(*) FROM summary_processes WHERE meeting_id = ? AND result IS NOT NULL AND LOWER(status) != "
      "'pending'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, meeting_id);
  // SQLite names a column without an alias after its text, so this name must match the SELECT
  // exactly.
  auto count = fetch_optional(*statement, [](const RowReader& r) { return r.integer("COUNT(*)"); });
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0) > 0;
}

}  // namespace app_lib::database::repositories
