#pragma once
// Reads and writes of the notebook's meetings. Stateless: every operation
// runs on a connection lent by the pool (on a blocking thread) and answers
// its value or the storage layer's error text. Errors raised here read
// "encountered unexpected or invalid data: <message>".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/models.h"
#include "database/sqlite.h"

namespace app_lib::database::repositories {

inline constexpr std::string_view kMeetingLogTarget = "app_lib::database::repositories::meeting";
inline constexpr std::string_view kEmptyMeetingId = "meeting_id cannot be empty";
// Longer titles and search texts are refused with these texts (a search
// text much longer would also pass SQLite's limit on LIKE patterns).
inline constexpr std::size_t kMaxTitleCharacters = 1000;
inline constexpr std::string_view kTitleTooLong = "A meeting title can be at most 1000 characters long";
inline constexpr std::size_t kMaxSearchCharacters = 1000;
inline constexpr std::string_view kSearchTooLong = "A search text can be at most 1000 characters long";

// Whether a title or search text is longer than `max_characters`.
bool longer_than(std::string_view text, std::size_t max_characters);

struct MeetingsRepository {
  // An id that is blank after trimming is refused; the lookup uses the id
  // unchanged. None when no meeting has that id.
  static std::expected<std::optional<MeetingModel>, std::string> get_meeting_metadata(Connection& db,
                                                                                      std::string_view meeting_id);
  // As get_meeting_metadata, but a missing meeting is the row-not-found error.
  static std::expected<MeetingDetails, std::string> get_meeting(Connection& db, std::string_view meeting_id);
  // None when the meeting does not exist.
  static std::expected<std::optional<LanguagePreferences>, std::string> get_language_preferences(
      Connection& db, std::string_view meeting_id);

  // Inserts the row with created_at = updated_at = `at` and no folder. A
  // title over kMaxTitleCharacters is cut there (the session's record is
  // never lost over its name).
  static std::expected<void, std::string> create_meeting(Connection& db, std::string_view id, std::string_view title,
                                                         DateTimeUtc at);
  static std::expected<void, std::string> set_duration(Connection& db, std::string_view id, double seconds);
  // Answers the number of rows changed (0 when no meeting has that id). A
  // title over kMaxTitleCharacters is refused with kTitleTooLong.
  static std::expected<std::int64_t, std::string> update_meeting_name(Connection& db, std::string_view meeting_id,
                                                                      std::string_view title,
                                                                      DateTimeUtc now = DateTimeUtc::now());

  // Deletes the meeting and everything stored for it in one transaction.
  // True when deleted, false when no such meeting (nothing changes then).
  // The caller holds SUMMARY_START_LOCK and, after a true answer, drops the
  // held transcript and cancels the meeting's note run.
  static std::expected<bool, std::string> delete_meeting(Connection& db, std::string_view meeting_id);
  // The body of delete_meeting inside the caller's open transaction; never
  // commits or rolls back.
  static std::expected<bool, std::string> delete_meeting_with_transaction(Connection& db,
                                                                          std::string_view meeting_id);

  // Every meeting, newest first, with a preview of its notes.
  static std::expected<std::vector<MeetingListItem>, std::string> list_meetings(Connection& db);
  // Meetings whose title or stored notes contain the query (trimmed; a blank
  // query answers an empty list without reading; one over
  // kMaxSearchCharacters is refused with kSearchTooLong).
  static std::expected<std::vector<TranscriptSearchResult>, std::string> search_meetings(Connection& db,
                                                                                        std::string_view query);
};

}  // namespace app_lib::database::repositories
