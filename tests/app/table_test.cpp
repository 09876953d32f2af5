// The command table: every name once, in registration order, with its
// parameters, run mode and a body or the not-available answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "support.h"

namespace app_lib::commands {
namespace {

// Each command as the front end knows it: name, "[inline]" for the inline
// ones, then the parameters in decoding order.
const std::vector<std::string> kSignatures = {
    "set_language_preference: language (text)",
    "open_system_settings: preferencePane (text)",
    "toggle_console [inline]",
    "hide_console [inline]",
    "show_console [inline]",
    "get_audio_devices",
    "start_audio_level_monitoring: deviceNames (list of texts); includeSystem (boolean, optional)",
    "stop_audio_level_monitoring",
    "is_audio_level_monitoring",
    "trigger_system_audio_permission_command",
    "request_screen_recording_permission_command",
    "has_microphone_device",
    "request_microphone_permission",
    "check_microphone_permission_command",
    "check_screen_recording_permission_command",
    "get_system_audio_monitoring_status: state detectorState (the system-audio detector slot)",
    "stop_system_audio_monitoring: state detectorState (the system-audio detector slot)",
    "start_system_audio_monitoring: state detectorState (the system-audio detector slot)",
    "check_system_audio_permissions_command",
    "list_system_audio_devices_command",
    "start_system_audio_capture_command",
    "get_active_audio_output",
    "get_live_audio_levels [inline]",
    "open_database_folder",
    "get_database_directory",
    "initialize_fresh_database",
    "check_first_launch",
    "confidential_start_new_vault",
    "confidential_window_painted [inline]",
    "confidential_lock_vault",
    "confidential_unlock_vault: passphrase (text)",
    "confidential_vault_status",
    "confidential_get_policy",
    "confidential_discard_transcript: meetingId (text)",
    "confidential_transcript_summary: meetingId (text)",
    "confidential_has_transcript: meetingId (text)",
    "confidential_finalize_session: state state (AppState); meetingTitle (text)",
    "confidential_get_session_stats",
    "api_test_custom_openai_connection: endpoint (text); apiKey (text, optional); model (text)",
    "api_get_custom_openai_config: state state (AppState)",
    "api_save_custom_openai_config: state state (AppState); endpoint (text); apiKey (text, optional); model (text); maxTokens (32-bit integer, optional); temperature (32-bit float, optional); topP (32-bit float, optional)",
    "open_external_url: url (text)",
    "debug_backend_connection",
    "test_backend_connection: authToken (text, optional)",
    "api_save_meeting_title: state state (AppState); meetingId (text); title (text); authToken (text, optional)",
    "api_get_meeting_metadata: meetingId (text); state state (AppState)",
    "api_get_meeting: meetingId (text); state state (AppState); authToken (text, optional)",
    "api_delete_meeting: state state (AppState); meetingId (text); authToken (text, optional)",
    "api_get_transcript_api_key: state state (AppState); provider (text); authToken (text, optional)",
    "api_save_transcript_config: state state (AppState); provider (text); model (text); apiKey (text, optional); authToken (text, optional)",
    "api_get_transcript_config: state state (AppState); authToken (text, optional)",
    "api_get_api_key: state state (AppState); provider (text); authToken (text, optional)",
    "api_save_model_config: state state (AppState); provider (text); model (text); whisperModel (text); apiKey (text, optional); ollamaEndpoint (text, optional); authToken (text, optional)",
    "api_get_model_config: state state (AppState); authToken (text, optional)",
    "api_update_profile: email (text); company (text); position (text); authToken (text, optional)",
    "api_save_profile: id (text); email (text); authToken (text, optional)",
    "api_get_profile: email (text); authToken (text, optional)",
    "api_search_transcripts: state state (AppState); query (text); authToken (text, optional)",
    "api_get_meetings: state state (AppState); authToken (text, optional)",
    "open_parakeet_models_folder",
    "parakeet_delete_corrupted_model: modelName (text)",
    "parakeet_cancel_download: modelName (text)",
    "parakeet_retry_download: modelName (text)",
    "parakeet_download_model: modelName (text)",
    "parakeet_get_models_directory",
    "parakeet_validate_model_ready",
    "parakeet_has_available_models",
    "parakeet_is_model_loaded",
    "parakeet_get_current_model",
    "parakeet_load_model: modelName (text)",
    "parakeet_get_available_models",
    "parakeet_init",
    "open_models_folder",
    "test_parallel_processing_setup: state state (ParallelProcessorState)",
    "prepare_audio_chunks: audioData (list of 32-bit floats); sampleRate (unsigned 32-bit integer); chunkDurationMs (64-bit float, optional)",
    "calculate_optimal_workers: state state (ParallelProcessorState)",
    "check_resource_constraints: state state (ParallelProcessorState)",
    "get_system_resources: state state (ParallelProcessorState)",
    "get_parallel_processing_status: state state (ParallelProcessorState)",
    "stop_parallel_processing: state state (ParallelProcessorState)",
    "resume_parallel_processing: state state (ParallelProcessorState)",
    "pause_parallel_processing: state state (ParallelProcessorState)",
    "start_parallel_processing: state state (ParallelProcessorState); audioChunks (list of JSON values); modelName (text)",
    "initialize_parallel_processor: state state (ParallelProcessorState); maxWorkers (unsigned integer, optional); memoryBudgetMb (unsigned 64-bit integer, optional)",
    "whisper_delete_corrupted_model: modelName (text)",
    "whisper_cancel_download: modelName (text)",
    "whisper_download_model: modelName (text)",
    "whisper_get_models_directory",
    "whisper_validate_model_ready",
    "whisper_has_available_models",
    "whisper_is_model_loaded",
    "whisper_get_current_model",
    "whisper_load_model: modelName (text)",
    "whisper_get_available_models",
    "whisper_init",
    "start_recording: micDeviceName (text, optional); systemDeviceName (text, optional); meetingName (text, optional)",
    "stop_recording: args (RecordingArgs)",
    "is_recording",
    "get_transcription_status [inline]",
    "start_recording_with_devices: micDeviceName (text, optional); systemDeviceName (text, optional)",
    "start_recording_with_devices_and_meeting: micDeviceName (text, optional); systemDeviceName (text, optional); meetingName (text, optional); useMicrophone (boolean, optional); captureSystemAudio (boolean, optional)",
    "get_audio_backend_info",
    "set_audio_backend: backend (text)",
    "get_current_audio_backend",
    "get_available_audio_backends",
    "set_recording_preferences: preferences (RecordingPreferences)",
    "get_recording_preferences",
    "set_recording_meeting_name: name (text)",
    "get_recording_meeting_name",
    "switch_recording_microphone: deviceName (text, optional)",
    "get_recording_state",
    "is_recording_paused",
    "resume_recording",
    "pause_recording",
    "nearai_verify_model: model (text)",
    "nearai_list_models",
    "get_openrouter_models [inline]",
    "get_groq_models: apiKey (text, optional)",
    "get_anthropic_models: apiKey (text, optional)",
    "get_openai_models: apiKey (text, optional)",
    "get_ollama_model_context: modelName (text); endpoint (text, optional)",
    "delete_ollama_model: modelName (text); endpoint (text, optional)",
    "pull_ollama_model: modelName (text); endpoint (text, optional)",
    "get_ollama_models: endpoint (text, optional)",
    "builtin_ai_get_recommended_model",
    "builtin_ai_get_available_summary_model: state state (ModelManagerState)",
    "builtin_ai_is_model_ready: state state (ModelManagerState); modelName (text); refresh (boolean, optional)",
    "builtin_ai_delete_model: state state (ModelManagerState); modelName (text)",
    "builtin_ai_cancel_download: state state (ModelManagerState); modelName (text)",
    "builtin_ai_download_model: state state (ModelManagerState); modelName (text)",
    "builtin_ai_get_model_info: state state (ModelManagerState); modelName (text)",
    "builtin_ai_list_models: state state (ModelManagerState)",
    "api_confirm_notes_scrub: state state (AppState); meetingId (text); model (text); modelName (text); scrubOptions (ScrubOptions, optional)",
    "notes_set_queued_jobs [inline]: meetingIds (list of texts)",
    "api_cancel_summary: state state (AppState); meetingId (text); processId (text)",
    "api_detect_transcript_summary_language: meetingId (text)",
    "api_save_meeting_detected_summary_language: state state (AppState); meetingId (text); detectedSummaryLanguage (text, optional)",
    "api_get_meeting_detected_summary_language: state state (AppState); meetingId (text)",
    "api_save_meeting_summary_language: state state (AppState); meetingId (text); summaryLanguage (text, optional)",
    "api_get_meeting_summary_language: state state (AppState); meetingId (text)",
    "api_save_meeting_summary: state state (AppState); meetingId (text); summary (any JSON value); authToken (text, optional)",
    "api_get_summary: state state (AppState); meetingId (text); authToken (text, optional)",
    "api_process_transcript: meetingId (text); state state (AppState); model (text); modelName (text); customPrompt (text, optional); summaryLanguage (text, optional); scrubOptions (ScrubOptions, optional); authToken (text, optional)",
    "updates_set_unsaved_edits [inline]: meetingId (text, optional)",
    "updates_take_completed [inline]",
    "updates_install_on_quit [inline]: enabled (boolean)",
    "updates_install_when_ready [inline]",
    "updates_set_auto_check: enabled (boolean)",
    "updates_install",
    "updates_check",
    "updates_status",
    "send_feedback: message (text); email (text, optional); purpose (Purpose, optional)",
    "complete_onboarding: state state (AppState); model (text)",
    "reset_onboarding_status_cmd",
    "save_onboarding_status_cmd: status (OnboardingStatus)",
    "get_onboarding_status",
    "get_notification_stats: state managerState (the notification manager slot)",
    "test_notification_with_auto_consent: state managerState (the notification manager slot)",
    "initialize_notification_manager_manual: state managerState (the notification manager slot)",
    "is_notification_system_ready: state managerState (the notification manager slot)",
    "clear_notifications: state managerState (the notification manager slot)",
    "set_notification_consent: consent (boolean); state managerState (the notification manager slot)",
    "set_manual_dnd: enabled (boolean); state managerState (the notification manager slot)",
    "get_system_dnd_status: state managerState (the notification manager slot)",
    "is_dnd_active: state managerState (the notification manager slot)",
    "show_test_notification: state managerState (the notification manager slot)",
    "show_notification: notification (Notification); state managerState (the notification manager slot)",
    "request_notification_permission: state managerState (the notification manager slot)",
    "set_notification_settings: settings (NotificationSettings); state managerState (the notification manager slot)",
    "get_notification_settings: state managerState (the notification manager slot)",
};

// Renders one table entry as a line of kSignatures, so that list and this function must change
// together. It goes through name, run mode and parameters in turn. For api_get_meeting_metadata it
// adds "meetingId (text)", then "; " and "state state (AppState)", and ends with
// "api_get_meeting_metadata: meetingId (text); state state (AppState)". Name, run mode, and the
// order, kind, type and optional mark of each parameter all show in the text, so a change to one
// of them makes the comparison fail.
std::string signature(const Entry& entry) {
  std::string out(entry.name);
  // The mark belongs to the name and stands before the colon, as in "notes_set_queued_jobs
  // [inline]: meetingIds (list of texts)". An entry in any other mode gets no mark, which is how
  // kSignatures shows a task command.
  if (entry.mode == Mode::inline_call) out += " [inline]";
  // Collected apart from the name, because the colon is added only once it is known that there are
  // parameters.
  std::string params;
  // The entry's own order is kept and not sorted: state may come before or after the decoded
  // arguments, and kSignatures pins which. api_get_meeting has meetingId before its state,
  // api_delete_meeting after it.
  for (const Param& p : entry.params.view()) {
    // Each piece appended below is non-empty, so an empty string here means the first parameter.
    // The separator therefore falls only between two parameters and never at either end.
    if (!params.empty()) params += "; ";
    // A state parameter is described by the name of its state and not by a value type. The leading
    // word "state" is fixed text, and the key follows it, so a key that is itself "state" reads
    // "state state (AppState)" while detectorState reads "state detectorState (...)".
    if (p.kind == Param::Kind::state) {
      params += "state " + std::string(p.key) + " (" + std::string(state_name(p.state)) + ")";
    } else {
      // The parentheses around the conditional are needed, since + binds tighter than ?: and would
      // otherwise pull the whole sum into the condition. An optional text reads "authToken (text,
      // optional)", a required one "meetingId (text)".
      params += std::string(p.key) + " (" + std::string(type_name(p.type)) + (p.optional ? ", optional" : "") + ")";
    }
  }
  // A command without parameters stays a bare name, such as "get_audio_devices", with no trailing
  // colon.
  if (!params.empty()) out += ": " + params;
  return out;
}

// Flattens the groups into one list, group after group and entry after entry within each, which is
// the order the other tests call table order. The pointers refer to the table's own entries and
// not to copies, so they are good only as long as the storage behind groups() is.
std::vector<const Entry*> all_entries() {
  std::vector<const Entry*> out;
  for (const Group& group : groups()) {
    for (const Entry& entry : group.entries) out.push_back(&entry);
  }
  return out;
}

// Pins the whole table as text. A new command needs a line in kSignatures at its place, a new
// total here and a new size for its group in GroupsFollowTheServingModules; an inline one also
// needs its name in the list of inline commands further down.
TEST(CommandTableTest, HoldsTheHundredAndSeventyCommandsInOrderWithTheirParameters) {
  std::vector<std::string> actual;
  for (const Entry* entry : all_entries()) actual.push_back(signature(*entry));
  // Must stop the test and not merely record a failure, because the loop below indexes kSignatures
  // by positions of the actual table. With 171 entries it would read past the end of the 170
  // expected lines.
  ASSERT_EQ(actual.size(), 170u);
  // A mismatch does not end the loop, so one run reports each differing position. Two swapped
  // commands give two failures, while a command moved further down also shifts those it passed and
  // fails at each of their positions.
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i], kSignatures[i]) << "position " << i;
}

// The bounds are those of the present names and are inclusive: "hide_console" has 12 bytes and
// "request_screen_recording_permission_command" has 43. A new name outside that range fails here
// even when it is otherwise correct, and then the bounds and the test's name have to move with it.
TEST(CommandTableTest, NamesAreUniqueAndTwelveToFortyThreeBytesLong) {
  std::set<std::string_view> seen;
  for (const Entry* entry : all_entries()) {
    // insert reports in .second whether the name was new, so the failure appears at the second
    // holder of a repeated name. The set compares the characters and not the addresses, so two
    // separate but equal literals count as a repeat.
    EXPECT_TRUE(seen.insert(entry->name).second) << entry->name;
    EXPECT_GE(entry->name.size(), 12u) << entry->name;
    EXPECT_LE(entry->name.size(), 43u) << entry->name;
  }
}

// Guards the borders between groups, which the flattened list cannot show. If
// get_live_audio_levels moved from the end of "audio" to the start of "notebook", the signatures
// would stay in the same order, but the sizes here would become 17 and 37 in place of 18 and 36.
TEST(CommandTableTest, GroupsFollowTheServingModules) {
  std::vector<std::pair<std::string_view, std::size_t>> sizes;
  // Groups are recorded in table order, so the comparison covers their sequence as well as their
  // names and sizes.
  for (const Group& group : groups()) sizes.emplace_back(group.module, group.entries.size());
  const std::vector<std::pair<std::string_view, std::size_t>> expected = {
      {"shell", 5},       {"audio", 18},     {"notebook", 36},  {"parakeet", 13},   {"whisper", 23}, {"recording", 19},
      {"nearai", 2},      {"catalogues", 8}, {"builtin_ai", 8}, {"summary", 11},    {"updates", 8},    {"desktop", 19},
  };
  // The twelve expected sizes add up to 170, the total the signature test asserts, so the two
  // numbers have to change together.
  EXPECT_EQ(sizes, expected);
}

// Checks that no entry carries a body for the mode it does not run in. Only the pointer of the
// other mode is tested, so an entry with both pointers null passes as well.
TEST(CommandTableTest, EveryBodyMatchesItsRunModeAndEveryKeyIsUnique) {
  // Filled during the walk below and therefore in table order, which the expected list has to
  // follow.
  std::vector<std::string_view> inline_names;
  for (const Entry* entry : all_entries()) {
    if (entry->mode == Mode::inline_call) {
      inline_names.push_back(entry->name);
      EXPECT_EQ(entry->task_body, nullptr) << entry->name;
    } else {
      EXPECT_EQ(entry->inline_body, nullptr) << entry->name;
    }
    // A fresh set for each command: keys such as meetingId and authToken recur across many
    // commands and may only not repeat within one. State parameters are counted too, so an
    // argument cannot share its key with a state of the same command.
    std::set<std::string_view> keys;
    for (const Param& p : entry->params.view()) EXPECT_TRUE(keys.insert(p.key).second) << entry->name << " " << p.key;
  }
  const std::vector<std::string_view> expected = {
      "toggle_console",        "hide_console",          "show_console",
      "get_live_audio_levels", "confidential_window_painted", "get_transcription_status",
      "get_openrouter_models", "notes_set_queued_jobs", "updates_set_unsaved_edits",
      "updates_take_completed", "updates_install_on_quit", "updates_install_when_ready",
  };
  // Compares the complete list, so switching a command to or from inline fails here even if its
  // body pointers were changed to match.
  EXPECT_EQ(inline_names, expected);
}

// Compares the table with what build_application really registers. The application is built but
// never started: the registry is read directly from the test's thread, and with no loop thread to
// join, HeadlessApp's destructor only shuts down the runtime and drops the application.
TEST(CommandTableTest, TheApplicationRegistersTheTableInOrderAfterTheShellsOwnOperations) {
  app_test::HeadlessApp app;
  app.build(default_services());
  std::vector<std::string> table_names;
  for (const Entry* entry : all_entries()) table_names.emplace_back(entry->name);

  std::vector<std::string> registered;
  for (const auto& name : app.app().commands().names()) {
    // Names with the "plugin:" prefix are not in the table and are left out before comparing. What
    // is tested is therefore the order of the remaining names among themselves; one extra name
    // without the prefix, or one missing, makes the lists differ.
    if (!name.starts_with("plugin:")) registered.push_back(name);
  }
  EXPECT_EQ(registered, table_names);
  for (const Entry* entry : all_entries()) {
    // The table and the shell have separate enums for the run mode, so the value is translated
    // before comparing: inline_call maps to inline_call, and anything else is expected to be
    // registered as a task.
    EXPECT_EQ(app.app().commands().mode(entry->name),
              entry->mode == Mode::inline_call ? shell::RunMode::inline_call : shell::RunMode::task)
        << entry->name;
  }
}

}  // namespace
}  // namespace app_lib::commands
