// The commands served by summary jobs, in registration order.
#include <memory>
#include <utility>

#include "commands/arg_types.h"
#include "commands/dispatch.h"
#include "commands/table.h"
#include "confidential/redaction.h"
#include "database/app_state.h"
#include "summary/cancel_command.h"
#include "summary/llm_client.h"
#include "summary/nearai/chunk_tokens.h"
#include "summary/language_commands.h"
#include "summary/process_command.h"
#include "summary/service.h"
#include "summary/quit_guard.h"
#include "summary/read_save_commands.h"
#include "summary/scrub_approval.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;
namespace sc = summary::commands;

// The key "state" must match the managed parameter in a command's row below. The shared pointer
// gives the command its own share of the notebook state, which therefore stays alive while the
// coroutine is suspended.
std::shared_ptr<database::AppState> notebook_of(Args& args) { return args.state<database::AppState>("state"); }

boost::asio::awaitable<CommandResult> api_confirm_notes_scrub(const Context&, Call& call, Args& args) {
  shell::AppHandle app = call.app();
  // Copied out as a string because the question callback below needs a label of its own.
  std::string window = call.window_label();
  auto state = notebook_of(args);
  auto meeting_id = args.take<std::string>("meetingId");
  auto model = args.take<std::string>("model");
  auto model_name = args.take<std::string>("modelName");
  // Stays empty when the front end sends no scrubOptions, so the callee can tell "no choice made"
  // from "all switches off".
  std::optional<confidential::ScrubOptions> options;
  if (auto given = args.optional<ScrubOptions>("scrubOptions")) {
    // Copies the command layer's type into the confidential module's type by position. The order
    // emails, phones, urls, numbers, names must match the members of the target; a swap of two
    // like-typed fields would still compile.
    options = confidential::ScrubOptions{given->emails, given->phones, given->urls, given->numbers, given->names};
  }
  // The callback owns its copies of the app handle and window label, so it does not depend on this
  // frame. When called, it passes the question to confirm_reduced_scrub for the window that sent
  // the command. The moved strings must not be used afterwards.
  auto done = co_await sc::api_confirm_notes_scrub(
      std::move(state), std::move(meeting_id), std::move(model), std::move(model_name), options,
      [app, window](std::string question) { return sc::confirm_reduced_scrub(app, window, std::move(question)); });
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

// Hands the queued meeting ids to the quit guard and answers with the list it returns. Starting
// from an explicit array matters: an empty list then answers [] and not null, and two ids "a" and
// "b" answer ["a","b"].
CommandResult notes_set_queued_jobs(const Context&, Call&, Args& args) {
  auto left = summary::quit_guard::notes_set_queued_jobs(args.take<std::vector<std::string>>("meetingIds"));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& id : left) out.push_back(std::move(id));
  return out;
}

boost::asio::awaitable<CommandResult> api_cancel_summary(const Context&, Call&, Args& args) {
  co_return co_await sc::api_cancel_summary(notebook_of(args), args.take<std::string>("meetingId"),
                                            args.take<std::string>("processId"));
}

// The row also declares an optional authToken, but this body does not read it; the same holds for
// api_get_summary and api_process_transcript.
boost::asio::awaitable<CommandResult> api_save_meeting_summary(const Context&, Call&, Args& args) {
  auto state = notebook_of(args);
  auto meeting_id = args.take<std::string>("meetingId");
  co_return co_await sc::api_save_meeting_summary(std::move(state), std::move(meeting_id),
                                                  args.take<nlohmann::ordered_json>("summary"));
}

boost::asio::awaitable<CommandResult> api_get_summary(const Context&, Call&, Args& args) {
  co_return co_await sc::api_get_summary(notebook_of(args), args.take<std::string>("meetingId"));
}

// Takes no notebook state, so its row has no managed parameter. The detection call is not awaited
// and runs to its end within this coroutine; its result is turned into JSON here.
boost::asio::awaitable<CommandResult> api_detect_transcript_summary_language(const Context&, Call&, Args& args) {
  co_return summary::language_detection::to_json(
      sc::api_detect_transcript_summary_language(args.take<std::string>("meetingId")));
}

// Shares save_meeting_language with api_save_meeting_summary_language; the column value alone
// decides which of the two languages is written. Mixing up the columns would compile and store the
// detected language as the chosen one. An absent or null language is passed on as an empty
// optional.
boost::asio::awaitable<CommandResult> api_save_meeting_detected_summary_language(const Context&, Call&,
                                                                                Args& args) {
  co_return co_await sc::save_meeting_language(notebook_of(args), sc::LanguageColumn::detected_summary_language,
                                               args.take<std::string>("meetingId"),
                                               args.optional<std::string>("detectedSummaryLanguage"));
}

boost::asio::awaitable<CommandResult> api_get_meeting_detected_summary_language(const Context&, Call&, Args& args) {
  co_return co_await sc::get_meeting_language(notebook_of(args), sc::LanguageColumn::detected_summary_language,
                                              args.take<std::string>("meetingId"));
}

// Differs from the detected-language command in both the column and the argument key, so a copy of
// one must change both.
boost::asio::awaitable<CommandResult> api_save_meeting_summary_language(const Context&, Call&, Args& args) {
  co_return co_await sc::save_meeting_language(notebook_of(args), sc::LanguageColumn::summary_language,
                                               args.take<std::string>("meetingId"),
                                               args.optional<std::string>("summaryLanguage"));
}

boost::asio::awaitable<CommandResult> api_get_meeting_summary_language(const Context&, Call&, Args& args) {
  co_return co_await sc::get_meeting_language(notebook_of(args), sc::LanguageColumn::summary_language,
                                              args.take<std::string>("meetingId"));
}

boost::asio::awaitable<CommandResult> api_process_transcript(const Context& context, Call& call, Args& args) {
  shell::AppHandle app = call.app();
  std::string window = call.window_label();
  // The request is filled by name from the arguments. Note the naming: the front end's "model"
  // becomes the provider, and "modelName" becomes the model name.
  sc::ProcessTranscriptRequest request;
  request.meeting_id = args.take<std::string>("meetingId");
  request.provider = args.take<std::string>("model");
  request.model_name = args.take<std::string>("modelName");
  request.custom_prompt = args.optional<std::string>("customPrompt");
  request.summary_language = args.optional<std::string>("summaryLanguage");
  // The same positional conversion as in api_confirm_notes_scrub; a new scrub switch has to be
  // added in both places.
  if (auto given = args.optional<ScrubOptions>("scrubOptions")) {
    request.scrub_options =
        confidential::ScrubOptions{given->emails, given->phones, given->urls, given->numbers, given->names};
  }
  // The hooks capture the app handle and label by value, because they may be called after this
  // command has answered.
  sc::ProcessTranscriptHooks hooks;
  hooks.ask = [app, window](std::string question) { return sc::confirm_reduced_scrub(app, window, std::move(question)); };
  // The background work is spawned on the app's runtime and not awaited, so the command need not
  // wait for the summary to finish. The cast drops what spawn returns; the job itself is moved
  // into the coroutine, which then owns it.
  hooks.spawn_job = [app](summary::service::NoteJob job) {
    (void)app.runtime().spawn(summary::service::SummaryService::process_transcript_background(std::move(job)));
  };
  hooks.app_data_dir = [app] { return app.app_data_dir(); };
  // The model list from the context is used twice, here for the job hooks and below for the cloud
  // backend, so both work from the same source.
  hooks.job_hooks.list_models = summary::nearai::job_model_list(context.nearai_model_list);
  // Works on a copy because the context is const and shared; the model list is set on the copy
  // before it is moved into the backends.
  summary::nearai::NearAiConfig cloud = context.nearai;
  cloud.model_list = context.nearai_model_list;
  // Shared and const: the holders of this pointer use one set of backends, and none can change it
  // through the pointer.
  hooks.job_hooks.backends = std::make_shared<const summary::llm_client::LlmBackends>(
      summary::llm_client::default_backends({}, std::move(cloud)));
  // Both the request and the hooks are given away here, so everything has to be filled in before
  // this line.
  auto started = co_await sc::api_process_transcript(notebook_of(args), std::move(request), std::move(hooks));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return started->to_json();
}

// Parameters are listed in decoding order, which is why api_process_transcript has meetingId
// before its state while the other rows start with the state. That row has eight parameters,
// exactly kMaxParams, so a ninth needs a larger limit or the constexpr table will not compile.
constexpr Entry kEntries[] = {
    {"api_confirm_notes_scrub", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("model", Type::text), arg("modelName", Type::text), opt("scrubOptions", Type::scrub_options)}, nullptr, api_confirm_notes_scrub},
    {"notes_set_queued_jobs", Mode::inline_call, {arg("meetingIds", Type::text_list)}, notes_set_queued_jobs, nullptr},
    {"api_cancel_summary", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("processId", Type::text)}, nullptr, api_cancel_summary},
    {"api_detect_transcript_summary_language", Mode::task, {arg("meetingId", Type::text)}, nullptr, api_detect_transcript_summary_language},
    {"api_save_meeting_detected_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("detectedSummaryLanguage", Type::text)}, nullptr, api_save_meeting_detected_summary_language},
    {"api_get_meeting_detected_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text)}, nullptr, api_get_meeting_detected_summary_language},
    {"api_save_meeting_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("summaryLanguage", Type::text)}, nullptr, api_save_meeting_summary_language},
    {"api_get_meeting_summary_language", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text)}, nullptr, api_get_meeting_summary_language},
    {"api_save_meeting_summary", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("summary", Type::any_json), opt("authToken", Type::text)}, nullptr, api_save_meeting_summary},
    {"api_get_summary", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("authToken", Type::text)}, nullptr, api_get_summary},
    {"api_process_transcript", Mode::task, {arg("meetingId", Type::text), managed("state", State::app_state), arg("model", Type::text), arg("modelName", Type::text), opt("customPrompt", Type::text), opt("summaryLanguage", Type::text), opt("scrubOptions", Type::scrub_options), opt("authToken", Type::text)}, nullptr, api_process_transcript},
};

constexpr Group kGroup{"summary", kEntries};

}  // namespace

// Returns a reference to a static constant, so callers may keep it for the life of the program.
const Group& summary_group() { return kGroup; }

}  // namespace app_lib::commands
