// The commands served by summary jobs, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"api_confirm_notes_scrub", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("model", Type::text), arg("modelName", Type::text), opt("scrubOptions", Type::scrub_options)}},
    {"notes_set_queued_jobs", Mode::inline_call, {arg("meetingIds", Type::text_list)}},
    {"api_cancel_summary", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("processId", Type::text)}},
    {"api_detect_transcript_summary_language", Mode::task, {arg("meetingId", Type::text)}},
    {"api_save_meeting_detected_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("detectedSummaryLanguage", Type::text)}},
    {"api_get_meeting_detected_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text)}},
    {"api_save_meeting_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("summaryLanguage", Type::text)}},
    {"api_get_meeting_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text)}},
    {"api_save_meeting_summary", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("summary", Type::any_json), opt("authToken", Type::text)}},
    {"api_get_summary", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("authToken", Type::text)}},
    {"api_process_transcript", Mode::task, {arg("meetingId", Type::text), managed("state", State::app_state), arg("model", Type::text), arg("modelName", Type::text), opt("customPrompt", Type::text), opt("summaryLanguage", Type::text), opt("scrubOptions", Type::scrub_options), opt("authToken", Type::text)}},
};

constexpr Group kGroup{"summary", kEntries};

}  // namespace

const Group& summary_group() { return kGroup; }

}  // namespace app_lib::commands
