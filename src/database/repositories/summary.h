#pragma once
// Note runs: one summary_processes row per meeting. A run is identified by
// its start time, bound as RFC 3339 text; every update that ends a run is
// guarded by that start time and a pending status, so a superseded run can
// never overwrite a newer one. Stateless; see meeting.h for how the
// operations run and fail.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/models.h"
#include "database/sqlite.h"

namespace app_lib::database::repositories {

inline constexpr std::string_view kSummaryLogTarget = "app_lib::database::repositories::summary";
inline constexpr std::string_view kCancelledByUser = "Generation was cancelled by user";

struct SummaryProcessesRepository {
  // The meeting's run, or none.
  static std::expected<std::optional<SummaryProcess>, std::string> get_summary_data_for_meeting(
      Connection& db, std::string_view meeting_id);

  // Starts a run (status 'PENDING'; created_at, updated_at and start_time all
  // `start_time`). Over an existing run it keeps result, copies it to
  // result_backup (timestamped `start_time`) and clears the error.
  static std::expected<void, std::string> create_or_reset_process(Connection& db, std::string_view meeting_id,
                                                                  DateTimeUtc start_time);

  // The three ends of a pending run. Each answers true when exactly one row
  // changed; false means the run is no longer pending or a newer run
  // replaced it, and nothing was written.
  // Completed: result = the new notes, backups cleared.
  static std::expected<bool, std::string> update_process_completed(
      Connection& db, std::string_view meeting_id, DateTimeUtc start_time, std::string_view result,
      std::int64_t chunk_count, double processing_time, std::string_view notes_provider,
      DateTimeUtc now = DateTimeUtc::now());
  // Failed and cancelled put the previous notes back (result_backup when
  // there is one) and clear the backups.
  static std::expected<bool, std::string> update_process_failed(Connection& db, std::string_view meeting_id,
                                                                DateTimeUtc start_time, std::string_view error,
                                                                DateTimeUtc now = DateTimeUtc::now());
  static std::expected<bool, std::string> update_process_cancelled(Connection& db, std::string_view meeting_id,
                                                                   DateTimeUtc start_time,
                                                                   DateTimeUtc now = DateTimeUtc::now());

  // Replaces the notes of the meeting's run with `summary` (compact JSON
  // text, members in their order) and touches the meeting's updated_at, in
  // one transaction. False, with nothing written, when the meeting or its
  // run row does not exist or the document cannot be written as text.
  static std::expected<bool, std::string> update_meeting_summary(Connection& db, std::string_view meeting_id,
                                                                 const nlohmann::ordered_json& summary,
                                                                 DateTimeUtc now = DateTimeUtc::now());

  // Whether the meeting has saved notes: a run with a result that is not
  // pending.
  static std::expected<bool, std::string> has_saved_notes(Connection& db, std::string_view meeting_id);
};

}  // namespace app_lib::database::repositories
