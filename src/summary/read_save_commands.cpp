/*
 * Serves the front end's reads and saves of a meeting's notes, and holds the checks that decide
 * whether a notes document can be shown. A read first settles a run that no job is working on,
 * then loads the row afresh, parses its result, redacts reasoning, and only then asks whether a
 * completed run is renderable. A save puts the incoming document through the same renderable check
 * before it touches storage, but refuses where a read would clean. Database work goes through the
 * connection pool, and SUMMARY_START_LOCK is held only while an interrupted run is marked failed.
 */
#include "summary/read_save_commands.h"

#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/time_format.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "database/repositories/unicode_text.h"
#include "summary/commands.h"
#include "summary/processor/cleanup.h"
#include "summary/processor/text_utils.h"
#include "summary/service.h"

namespace app_lib::summary::commands {

namespace {

namespace log = common::log;
namespace repo = database::repositories;
using nlohmann::ordered_json;
using service::SummaryService;

constexpr std::string_view kTarget = "app_lib::summary::commands";

bool is_visible(std::string_view text) { return !processor::trim_unicode(text).empty(); }

// The section form: some section holds a block with visible content.
bool sections_have_visible_block(const ordered_json& document) {
  for (const auto& [key, section] : document.items()) {
    // These two keys are never treated as sections, even if their value has the shape of one.
    if (key == "_section_order" || key == "MeetingName") continue;
    // Members of the wrong shape are skipped rather than failing the document, so one good section
    // is enough.
    if (!section.is_object()) continue;
    const auto blocks = section.find("blocks");
    if (blocks == section.end() || !blocks->is_array()) continue;
    for (const auto& block : *blocks) {
      if (!block.is_object()) continue;
      const auto content = block.find("content");
      // Content counts here only as a plain string; nested content arrays are walked by
      // blocknote_has_visible_text instead.
      if (content != block.end() && content->is_string() && is_visible(content->get_ref<const std::string&>())) {
        return true;
      }
    }
  }
  return false;
}

// Cleans a notes text in place; true when whole reasoning blocks went.
bool clean_in_place(ordered_json& markdown) {
  // The value must be a string, since get_ref throws on another type; callers test is_string
  // first. The cleaned text is stored whatever the flag says, so a false return does not promise
  // that the text is unchanged.
  auto cleaned = processor::clean_llm_markdown_detailed(markdown.get_ref<const std::string&>());
  markdown = std::move(cleaned.text);
  return cleaned.reasoning_removed;
}

// Takes its arguments by reference, so the caller must keep both alive until the result arrives;
// the callers here await it at once. The outer result carries a storage failure, the inner
// optional a meeting without a row.
boost::asio::awaitable<std::expected<std::optional<repo::SummaryProcess>, std::string>> read_run_async(
    const std::shared_ptr<database::ConnectionPool>& pool, const std::string& meeting_id) {
  co_return co_await pool->run([&](database::Connection& db) {
    return repo::SummaryProcessesRepository::get_summary_data_for_meeting(db, meeting_id);
  });
}

// The meeting's title; failures only reduce the reply.
boost::asio::awaitable<std::optional<std::string>> meeting_title(const std::shared_ptr<database::ConnectionPool>& pool,
                                                                 const std::string& meeting_id, bool quiet) {
  // A storage failure and a missing meeting both end as no title; they differ only in what is
  // logged, and quiet silences both.
  auto meeting = co_await pool->run(
      [&](database::Connection& db) { return repo::MeetingsRepository::get_meeting_metadata(db, meeting_id); });
  if (!meeting) {
    if (!quiet) log::error(kTarget, "Failed to fetch meeting title: {}", meeting.error());
    co_return std::nullopt;
  }
  if (!*meeting) {
    if (!quiet) log::warn(kTarget, "Meeting not found for meeting_id: {}", meeting_id);
    co_return std::nullopt;
  }
  if (!quiet) log::info(kTarget, "Fetched meeting metadata");
  co_return std::move((*meeting)->title);
}

}  // namespace

ordered_json SummaryResponse::to_json() const {
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the reply.
  ordered_json out = ordered_json::object();
  out["status"] = status;
  out["meetingName"] = text_or_null(meeting_name);
  out["meeting_id"] = meeting_id;
  out["start"] = text_or_null(start);
  out["end"] = text_or_null(end);
  out["data"] = data;
  out["error"] = text_or_null(error);
  if (provider) out["provider"] = *provider;
  if (notes_provider) out["notes_provider"] = *notes_provider;
  return out;
}

// Searches depth first and stops at the first visible text. Only a "text" string inside an object
// counts, so {"content": "Hi"} gives false, because the bare string is neither array nor object,
// while {"content": [{"text": "Hi"}]} gives true.
bool blocknote_has_visible_text(const ordered_json& node) {
  if (node.is_array()) {
    for (const auto& element : node) {
      if (blocknote_has_visible_text(element)) return true;
    }
    return false;
  }
  if (!node.is_object()) return false;
  if (const auto text = node.find("text");
      text != node.end() && text->is_string() && is_visible(text->get_ref<const std::string&>())) {
    return true;
  }
  if (const auto content = node.find("content"); content != node.end() && blocknote_has_visible_text(*content)) {
    return true;
  }
  if (const auto children = node.find("children"); children != node.end()) return blocknote_has_visible_text(*children);
  return false;
}

// Follows only the keys named below, so a marker under another key, such as in "english_cache",
// goes unreported. Scalars end the recursion with false.
bool summary_contains_reasoning_marker(const ordered_json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (summary_contains_reasoning_marker(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    if (key == "text" || key == "content" || key == "markdown") {
      if (member.is_string() && processor::THINK_MARKER_REGEX.is_match(member.get_ref<const std::string&>())) {
        return true;
      }
      // Under these three keys only strings and arrays are examined; an object placed there
      // directly is not entered.
      if (member.is_array() && summary_contains_reasoning_marker(member)) return true;
    } else if (key == "children" || key == "summary_json") {
      if (summary_contains_reasoning_marker(member)) return true;
    }
  }
  return false;
}

bool summary_is_renderable(const ordered_json& document) {
  if (!document.is_object()) return false;
  // This check must see the document as it came: the Markdown branch below judges cleaned text,
  // from which reasoning may already be gone.
  if (summary_contains_reasoning_marker(document)) return false;
  // The first form present decides alone. A document with a blank "markdown" is refused even when
  // its "summary_json" has visible text.
  if (const auto markdown = document.find("markdown"); markdown != document.end()) {
    return markdown->is_string() &&
           !processor::clean_llm_markdown_detailed(markdown->get_ref<const std::string&>()).text.empty();
  }
  if (const auto blocks = document.find("summary_json"); blocks != document.end()) {
    return blocknote_has_visible_text(*blocks);
  }
  return sections_have_visible_block(document);
}

ordered_json redact_flagged_reasoning(ordered_json document) {
  if (!document.is_object()) return document;
  bool stripped = false;
  // Only a boolean true counts as the flag; without it the "reasoning" member stays.
  if (const auto flag = document.find("reasoning_stripped");
      flag != document.end() && flag->is_boolean() && flag->get<bool>()) {
    document.erase("reasoning");
    stripped = true;
  }
  if (const auto markdown = document.find("markdown"); markdown != document.end() && markdown->is_string()) {
    // The call stands left of || so that it runs even when stripped is already true. With the
    // operands swapped, the short circuit would leave flagged records uncleaned.
    stripped = clean_in_place(*markdown) || stripped;
  }
  // The cached English notes travel in the same reply, so they get the same cleaning.
  if (const auto cache = document.find("english_cache"); cache != document.end() && cache->is_object()) {
    if (const auto markdown = cache->find("markdown"); markdown != cache->end() && markdown->is_string()) {
      stripped = clean_in_place(*markdown) || stripped;
    }
  }
  // The flag is only ever raised here; when nothing was removed, it keeps its stored value or
  // stays absent.
  if (stripped) document["reasoning_stripped"] = true;
  return document;
}

boost::asio::awaitable<void> fail_interrupted_run(std::shared_ptr<database::ConnectionPool> pool,
                                                  std::string meeting_id) {
  // A failed read ends quietly here; api_get_summary reads the row again and reports a failure it
  // meets then.
  auto row = co_await read_run_async(pool, meeting_id);
  if (!row || !*row) co_return;
  const std::string status = repo::text::to_lower((*row)->status);
  // The start time tells this run from another of the same meeting. The same value goes to both
  // job checks and to the update.
  const std::optional<common::DateTimeUtc> start = (*row)->start_time;
  if ((status != "processing" && status != "pending") || !start) co_return;
  // Checking without the lock first lets polls of a running job return without waiting for a start
  // in progress.
  if (SummaryService::active_run_provider(meeting_id, *start)) co_return;

  // The start command records a run and registers its job under this lock,
  // so a start racing this check is seen here either whole or not at all.
  runtime::MutexGuard guard = co_await SUMMARY_START_LOCK.lock();
  // The earlier answer may be out of date once the lock is granted, so the check is repeated.
  if (SummaryService::active_run_provider(meeting_id, *start)) co_return;
  // The guard stays held across this write, so no start that takes the lock can come between the
  // check and the update.
  auto changed = co_await pool->run([&](database::Connection& db) {
    return repo::SummaryProcessesRepository::update_process_failed(db, meeting_id, *start, kInterruptedRunError);
  });
  if (!changed) {
    log::error(kTarget, "Failed to mark interrupted summary run for {}: {}", meeting_id, changed.error());
  } else if (*changed) {
    log::info(kTarget, "Marked an interrupted summary run as failed for meeting_id: {}", meeting_id);
  }
}

// Only an unreadable row is reported as an error. A missing row gives "idle", an unparsable result
// leaves the data null, and a title that can't be fetched leaves the name null.
boost::asio::awaitable<std::expected<ordered_json, std::string>> api_get_summary(
    std::shared_ptr<database::AppState> state, std::string meeting_id) {
  const std::shared_ptr<database::ConnectionPool> pool = state->db_manager.pool();
  log::info(kTarget, "api_get_summary (native) called for meeting_id: {}", meeting_id);
  // Done before the read below, so a run marked failed just now already shows as failed in this
  // reply.
  co_await fail_interrupted_run(pool, meeting_id);

  auto row = co_await read_run_async(pool, meeting_id);
  if (!row) {
    log::error(kTarget, "Error retrieving summary for {}: {}", meeting_id, row.error());
    co_return std::unexpected("Failed to retrieve summary: " + row.error());
  }

  SummaryResponse reply;
  reply.meeting_id = meeting_id;
  if (!*row) {
    log::info(kTarget, "No summary process found for meeting_id: {}", meeting_id);
    reply.status = "idle";
    reply.meeting_name = co_await meeting_title(pool, meeting_id, /*quiet=*/true);
    co_return reply.to_json();
  }

  repo::SummaryProcess& run = **row;
  // The job lookup needs the start time as well as the meeting, so a row without one reports no
  // provider.
  if (run.start_time) reply.provider = SummaryService::active_run_provider(meeting_id, *run.start_time);
  reply.status = repo::text::to_lower(run.status);
  reply.error = std::move(run.error);
  if (run.result) {
    // The reader's error names a position only, never the stored text.
    auto parsed = common::parse_strict(*run.result);
    // A parse failure leaves the data null. That turns a completed run into an error below, while
    // other states keep their status.
    if (!parsed) {
      log::error(kTarget, "Failed to parse summary result JSON: {}", parsed.error());
    } else {
      reply.data = redact_flagged_reasoning(std::move(*parsed));
    }
  }
  // Only "completed" is downgraded, since a pending or failed run may have no notes to show. The
  // check sees redacted data, so reasoning already removed doesn't count against it. Just the
  // reply changes, not the stored row.
  if (reply.status == "completed" && (reply.data.is_null() || !summary_is_renderable(reply.data))) {
    reply.status = "error";
    reply.error = std::string(kUnusableStoredSummary);
    reply.data = nullptr;
  }
  reply.meeting_name = co_await meeting_title(pool, meeting_id, /*quiet=*/false);
  if (run.start_time) reply.start = common::format_rfc3339_nanos_z(*run.start_time);
  if (run.end_time) reply.end = common::format_rfc3339(*run.end_time);
  // This one comes from the row, whereas provider above is looked up among the active jobs.
  reply.notes_provider = std::move(run.notes_provider);
  // Titles come from the model's notes: the log says only whether there is one.
  log::info(kTarget, "Summary status for {}: {}, has_data: {}, meeting_name: {}", meeting_id, reply.status,
            !reply.data.is_null(), reply.meeting_name ? "present" : "absent");
  co_return reply.to_json();
}

boost::asio::awaitable<std::expected<ordered_json, std::string>> api_save_meeting_summary(
    std::shared_ptr<database::AppState> state, std::string meeting_id, ordered_json summary) {
  log::info(kTarget, "api_save_meeting_summary (native) called for meeting_id: {}", meeting_id);
  // Nothing is cleaned on this path: the document is either refused or handed to the repository as
  // it came.
  if (!summary_is_renderable(summary)) co_return std::unexpected(std::string(kSummaryNotSaved));
  auto saved = co_await state->db_manager.pool()->run([&](database::Connection& db) {
    return repo::SummaryProcessesRepository::update_meeting_summary(db, meeting_id, summary);
  });
  if (!saved) {
    log::error(kTarget, "Failed to save meeting summary for {}: {}", meeting_id, saved.error());
    co_return std::unexpected(std::move(saved.error()));
  }
  // The write itself succeeded but reported false, which is answered as an error so the front end
  // doesn't take the edit for stored.
  if (!*saved) {
    log::warn(kTarget, "Meeting not found or invalid JSON for meeting_id: {}", meeting_id);
    co_return std::unexpected(std::string(kSaveNotFound));
  }
  log::info(kTarget, "Summary saved successfully for meeting_id: {}", meeting_id);
  ordered_json out = ordered_json::object();
  out["message"] = "Meeting summary saved successfully";
  co_return out;
}

}  // namespace app_lib::summary::commands
