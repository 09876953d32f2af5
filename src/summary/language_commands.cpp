/*
 * Stores and loads one of two language columns of a meeting row, and runs language detection over
 * a meeting's transcript lines. A save normalises the code first, then updates the row on the
 * database pool and judges from the changed-row count whether the meeting exists. Load and save
 * answer in the same JSON shape, which tells the front end whether the notebook holds the value.
 */
#include "summary/language_commands.h"

#include <vector>

#include "common/capped_text.h"
#include "common/log.h"
#include "confidential/redaction.h"
#include "confidential/session_store.h"
#include "database/repositories/meeting.h"
#include "database/repositories/unicode_text.h"
#include "summary/processor/chunker.h"
#include "summary/processor/text_utils.h"

namespace app_lib::summary::commands {

namespace {

namespace log = common::log;
constexpr std::string_view kTarget = "app_lib::summary::commands";

// The language is dropped when nothing was stored: "de" with stored false gives {"language": null,
// "storage": "local_fallback"}, so the reply does not suggest that the notebook kept it.
nlohmann::ordered_json preference(const std::optional<std::string>& language, bool stored) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["language"] = (stored && language) ? nlohmann::ordered_json(*language) : nlohmann::ordered_json();
  out["storage"] = stored ? "metadata" : "local_fallback";
  return out;
}

std::string shown(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

}  // namespace

std::expected<std::optional<std::string>, std::string> normalise_language(const std::optional<std::string>& language) {
  if (!language) return std::optional<std::string>();
  const std::string_view trimmed = processor::trim_unicode(*language);
  if (trimmed.empty()) return std::optional<std::string>();
  // Lower-casing comes before the lookup, so " EN " is checked and returned as "en".
  std::string lowered = database::repositories::text::to_lower(trimmed);
  if (!processor::language_name_from_code(lowered)) {
    return std::unexpected("Unsupported summary language code: " + common::capped(*language));
  }
  return std::optional<std::string>(std::move(lowered));
}

language_detection::SummaryLanguageDetection api_detect_transcript_summary_language(std::string_view meeting_id) {
  // A transcript that cannot be read is treated like one without lines, so the caller sees the
  // reason Empty and no error.
  auto lines = confidential::transcript_lines(meeting_id).value_or(std::vector<std::string>{});
  auto detection = language_detection::detect_summary_language(std::span<const std::string>(lines));
  // The wipe has to follow detection, which reads these strings through views. The result holds
  // its own copy of the language code and is not affected.
  for (std::string& line : lines) confidential::wipe_string(line);
  return detection;
}

boost::asio::awaitable<JsonResult> save_meeting_language(std::shared_ptr<database::AppState> state,
                                                         LanguageColumn column, std::string meeting_id,
                                                         std::optional<std::string> language) {
  const bool detected = column == LanguageColumn::detected_summary_language;
  if (detected) {
    log::info(kTarget, "api_save_meeting_detected_summary_language called for meeting_id: {}, language: {}",
              meeting_id, shown(language));
  } else {
    log::info(kTarget, "api_save_meeting_summary_language called for meeting_id: {}, language: {}", meeting_id,
              shown(language));
  }
  // An unsupported code ends the call here, before a database connection is used.
  auto code = normalise_language(language);
  if (!code) co_return std::unexpected(std::move(code.error()));
  // A column name cannot be a bound parameter, so the choice is between two fixed statements, and
  // the caller's values enter through bind alone.
  const std::string_view sql = detected ? "UPDATE meetings SET detected_summary_language = ? WHERE id = ?"
                                        : "UPDATE meetings SET summary_language = ? WHERE id = ?";
  // The lambda captures by reference. That holds because code, sql and meeting_id live in this
  // coroutine's frame, which stays suspended until the run has finished.
  auto changed = co_await state->db_manager.pool()->run(
      [&](database::Connection& db) -> std::expected<std::int64_t, std::string> {
        auto statement = db.prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        statement->bind(1, *code).bind(2, meeting_id);
        if (auto done = statement->run(); !done) return std::unexpected(std::move(done.error()));
        return db.changes();
      });
  if (!changed) {
    co_return std::unexpected(
        (detected ? "Failed to save detected summary language: " : "Failed to save summary language: ") +
        changed.error());
  }
  // An update that matches no row is not a failure: zero changes means there is no such meeting,
  // and the reply is the local fallback with a null language.
  co_return preference(*code, *changed > 0);
}

boost::asio::awaitable<JsonResult> get_meeting_language(std::shared_ptr<database::AppState> state,
                                                        LanguageColumn column, std::string meeting_id) {
  const bool detected = column == LanguageColumn::detected_summary_language;
  if (detected) {
    log::info(kTarget, "api_get_meeting_detected_summary_language called for meeting_id: {}", meeting_id);
  } else {
    log::info(kTarget, "api_get_meeting_summary_language called for meeting_id: {}", meeting_id);
  }
  auto prefs = co_await state->db_manager.pool()->run([&](database::Connection& db) {
    return database::repositories::MeetingsRepository::get_language_preferences(db, meeting_id);
  });
  // Two levels are unpacked here: the outer one is a database failure, and the inner one is a
  // meeting without a row.
  if (!prefs) co_return std::unexpected("Failed to load meeting language preferences: " + prefs.error());
  if (!*prefs) co_return preference(std::nullopt, false);
  // A row whose column is empty still answers "metadata" with a null language, which differs from
  // the fallback reply for a missing row.
  co_return preference(detected ? (*prefs)->detected_summary_language : (*prefs)->summary_language, true);
}

}  // namespace app_lib::summary::commands
