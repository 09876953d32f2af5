// The commands served by the notebook (vault, meetings, settings, profile
// service), in registration order.
#include <utility>

#include "api/connection.h"
#include "api/links.h"
#include "api/meetings.h"
#include "api/profile.h"
#include "api/settings.h"
#include "api/speech_settings.h"
#include "commands/dispatch.h"
#include "commands/table.h"
#include "console_utils.h"
#include "confidential/lock_restart_window.h"
#include "confidential/session_commands.h"
#include "confidential/vault.h"
#include "database/app_state.h"
#include "database/commands.h"
#include "database/unlock.h"
#include "shell/opener.h"
#include "summary/summary_engine/recommendation.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

// The notebook's AppState as the shell's managed state. Made per call: it
// refers to the application, which must not be kept by the table.
class ShellAppStateSlot final : public database::AppStateSlot {
 public:
  // Each command that needs a slot keeps it as a local of its coroutine, so the slot lives across
  // that command's awaits and ends with the command.
  explicit ShellAppStateSlot(shell::AppHandle app) : app_(std::move(app)) {}
  std::shared_ptr<database::AppState> try_get() const override { return app_.try_state<database::AppState>(); }
  bool manage(std::shared_ptr<database::AppState> state) override { return app_.manage(std::move(state)); }

 private:
  shell::AppHandle app_;
};

// The directory is looked up when the returned function runs, not when it is built, so a failed
// lookup surfaces inside the database call that asked for it. The lambda owns a copy of the handle
// and does not depend on the caller's.
database::AppDataDir data_dir_of(const shell::AppHandle& app) {
  return [app] { return app.app_data_dir(); };
}

// The built-in notes model this machine's memory calls for: the default
// notes model of a notebook that has none yet.
database::RecommendNotesModel recommended_notes_model(const Context& context) {
  // Captures a copy of the memory function, not the context, so the result can outlive this call.
  // Memory is measured only when the recommendation is asked for: if the context's function
  // returns 8589934592, that figure is used and the system is not queried; if the function is
  // empty, the system is read.
  return [memory = context.total_memory_bytes]() -> std::optional<std::string> {
    namespace models = summary::summary_engine::commands;
    return models::recommended_summary_model_for_memory(memory ? memory() : models::total_physical_memory_bytes());
  };
}

// The lambda borrows context by reference. That holds because the database function is called
// plainly, without an await, and the folder is opened during that call; code that stored the
// lambda for later would need its own hold on the context.
boost::asio::awaitable<CommandResult> open_database_folder(const Context& context, Call& call, Args&) {
  auto opened = database::open_database_folder(
      data_dir_of(call.app()), [&context](const std::string& path) { return desktop_opener(context).open_folder(path); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return nullptr;
}

// The reply is the directory itself, moved out of the result, while the commands with nothing to
// report answer null.
boost::asio::awaitable<CommandResult> get_database_directory(const Context&, Call& call, Args&) {
  auto dir = database::get_database_directory(data_dir_of(call.app()));
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return std::move(*dir);
}

// The table gives this entry no managed state, because the notebook's AppState is reached through
// the slot, which can both look it up and put it in place. The slot is a local of this coroutine
// and so stays valid while the database call is suspended.
boost::asio::awaitable<CommandResult> initialize_fresh_database(const Context& context, Call& call, Args&) {
  ShellAppStateSlot slot(call.app());
  shell::AppHandle app = call.app();
  auto done = co_await database::initialize_fresh_database(
      slot, recommended_notes_model(context), [app](std::string_view event) -> std::expected<void, std::string> {
        // A false from emit is turned into an error naming the event, so initialize_fresh_database
        // gets to see that the event did not go out.
        if (!app.emit(event, nullptr)) return std::unexpected("Cannot send the event " + std::string(event));
        return {};
      });
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> check_first_launch(const Context&, Call& call, Args&) {
  auto first = database::check_first_launch(data_dir_of(call.app()));
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return *first;
}

// Like initialize_fresh_database, this works through a slot and not through a managed parameter,
// so decoding does not demand an AppState before the vault is opened.
boost::asio::awaitable<CommandResult> confidential_unlock_vault(const Context& context, Call& call, Args& args) {
  ShellAppStateSlot slot(call.app());
  database::UnlockContext unlock;
  // A plain pointer to a local. Although unlock is moved into the awaited call, slot itself stays
  // in this frame until that call finishes, so the pointer must not be kept any longer than that.
  unlock.app_state = &slot;
  unlock.app_data_dir = data_dir_of(call.app());
  unlock.recommend_notes_model = recommended_notes_model(context);
  // take moves the passphrase out of args, leaving only a moved-from string behind; a second take
  // or get of the same key would not see the text again.
  auto opened = co_await database::confidential_unlock_vault(std::move(unlock), args.take<std::string>("passphrase"));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return nullptr;
}

// --- Meetings, settings, speech settings and the custom server ----------

std::shared_ptr<database::AppState> notebook_of(Args& args) { return args.state<database::AppState>("state"); }

// Works on the endpoint, key and model given in the call and receives no notebook, so settings can
// be tried out before they are saved.
boost::asio::awaitable<CommandResult> api_test_custom_openai_connection(const Context&, Call&, Args& args) {
  co_return co_await api::api_test_custom_openai_connection(
      args.take<std::string>("endpoint"), args.optional<std::string>("apiKey"), args.take<std::string>("model"));
}

// notebook_of asks for the key "state", so an entry using it must list managed("state",
// State::app_state); without that, the lookup throws. The shared pointer it returns keeps the
// notebook alive during the await.
boost::asio::awaitable<CommandResult> api_get_custom_openai_config(const Context&, Call&, Args& args) {
  co_return co_await api::api_get_custom_openai_config(notebook_of(args));
}

// The types asked for must mirror the table: maxTokens is i32 and read as std::int32_t,
// temperature and topP are f32 and read as float. Asking for topP as double would throw whenever a
// value was given. Absent numbers are passed on as nullopt, which keeps "not set" apart from 0.
boost::asio::awaitable<CommandResult> api_save_custom_openai_config(const Context&, Call&, Args& args) {
  co_return co_await api::api_save_custom_openai_config(
      notebook_of(args), args.take<std::string>("endpoint"), args.optional<std::string>("apiKey"),
      args.take<std::string>("model"), args.optional<std::int32_t>("maxTokens"), args.optional<float>("temperature"),
      args.optional<float>("topP"));
}

// An absent or null authToken reaches the api function as nullopt, not as an empty text. The
// function's result is returned as it comes, errors included, so there is nothing to unwrap here.
boost::asio::awaitable<CommandResult> api_save_meeting_title(const Context&, Call&, Args& args) {
  co_return co_await api::api_save_meeting_title(notebook_of(args), args.take<std::string>("meetingId"),
                                                 args.take<std::string>("title"),
                                                 args.optional<std::string>("authToken"));
}

// The table lists meetingId before state, the reverse of the order used here. That has no effect
// on the values, since Args finds them by key; table order only decides which failure is reported
// when several parameters are bad.
boost::asio::awaitable<CommandResult> api_get_meeting_metadata(const Context&, Call&, Args& args) {
  co_return co_await api::api_get_meeting_metadata(notebook_of(args), args.take<std::string>("meetingId"));
}

// Given only a meetingId, decoding stores the text, the notebook pointer and an empty std::any,
// and the last of these becomes nullopt here.
boost::asio::awaitable<CommandResult> api_get_meeting(const Context&, Call&, Args& args) {
  co_return co_await api::api_get_meeting(notebook_of(args), args.take<std::string>("meetingId"),
                                          args.optional<std::string>("authToken"));
}

// C++ leaves the order in which these arguments are evaluated open. That does no harm as long as
// each key is taken once per call.
boost::asio::awaitable<CommandResult> api_delete_meeting(const Context&, Call&, Args& args) {
  co_return co_await api::api_delete_meeting(notebook_of(args), args.take<std::string>("meetingId"),
                                             args.optional<std::string>("authToken"));
}

// A missing provider never gets this far: it is a required parameter, so decode has already
// answered with an error.
boost::asio::awaitable<CommandResult> api_get_transcript_api_key(const Context&, Call&, Args& args) {
  co_return co_await api::api_get_transcript_api_key(notebook_of(args), args.take<std::string>("provider"),
                                                     args.optional<std::string>("authToken"));
}

// provider and model are both texts, and apiKey and authToken both optional texts. Swapping either
// pair would still compile, so their order has to be checked by eye against the api function.
boost::asio::awaitable<CommandResult> api_save_transcript_config(const Context&, Call&, Args& args) {
  co_return co_await api::api_save_transcript_config(notebook_of(args), args.take<std::string>("provider"),
                                                     args.take<std::string>("model"),
                                                     args.optional<std::string>("apiKey"),
                                                     args.optional<std::string>("authToken"));
}

// Unlike its neighbours, this api function yields a typed config, so the error is passed on by
// hand and the value is converted to JSON before it can be a reply.
boost::asio::awaitable<CommandResult> api_get_transcript_config(const Context&, Call&, Args& args) {
  auto config = co_await api::api_get_transcript_config(notebook_of(args), args.optional<std::string>("authToken"));
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return api::to_ordered_json(*config);
}

// Takes the same parameters as api_get_transcript_api_key but calls a different api function, so
// the two are not interchangeable.
boost::asio::awaitable<CommandResult> api_get_api_key(const Context&, Call&, Args& args) {
  co_return co_await api::api_get_api_key(notebook_of(args), args.take<std::string>("provider"),
                                          args.optional<std::string>("authToken"));
}

// Three required texts are followed by three optional ones, all matched by position: provider,
// model, whisperModel, then apiKey, ollamaEndpoint, authToken. The compiler cannot notice a mix-up
// within either set.
boost::asio::awaitable<CommandResult> api_save_model_config(const Context&, Call&, Args& args) {
  co_return co_await api::api_save_model_config(
      notebook_of(args), args.take<std::string>("provider"), args.take<std::string>("model"),
      args.take<std::string>("whisperModel"), args.optional<std::string>("apiKey"),
      args.optional<std::string>("ollamaEndpoint"), args.optional<std::string>("authToken"));
}

// No conversion step is needed, in contrast to api_get_transcript_config: the awaited result
// already serves as a command result.
boost::asio::awaitable<CommandResult> api_get_model_config(const Context&, Call&, Args& args) {
  co_return co_await api::api_get_model_config(notebook_of(args), args.optional<std::string>("authToken"));
}

// This body adds no check of its own on the query, so what an empty or very long one does is
// decided by api_search_transcripts.
boost::asio::awaitable<CommandResult> api_search_transcripts(const Context&, Call&, Args& args) {
  co_return co_await api::api_search_transcripts(notebook_of(args), args.take<std::string>("query"),
                                                 args.optional<std::string>("authToken"));
}

boost::asio::awaitable<CommandResult> api_get_meetings(const Context&, Call&, Args& args) {
  co_return co_await api::api_get_meetings(notebook_of(args), args.optional<std::string>("authToken"));
}

// Works from the application handle alone and lists no managed state, so decoding does not require
// a notebook to be open.
boost::asio::awaitable<CommandResult> confidential_start_new_vault(const Context&, Call& call, Args&) {
  auto done = co_await confidential::vault::confidential_start_new_vault(call.app());
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

// The group's one inline entry: a plain function, not a coroutine, so it cannot await and should
// stay brief. The reply is null whether or not a window was waiting to be shown.
CommandResult confidential_window_painted(const Context&, Call& call, Args&) {
  confidential::vault::show_if_pending(call.app());
  return nullptr;
}

// A lock that succeeds restarts the process and never answers.
boost::asio::awaitable<CommandResult> confidential_lock_vault(const Context&, Call& call, Args&) {
  auto locked = co_await confidential::vault::confidential_lock_vault(call.app());
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  // A coroutine needs a return on this path too, even though a lock that succeeds ends the process
  // before an answer is sent.
  co_return nullptr;
}

// Nothing is awaited here; co_return alone makes this a coroutine, which the task signature
// requires. The status is therefore gathered in one go, without suspending.
boost::asio::awaitable<CommandResult> confidential_vault_status(const Context&, Call& call, Args&) {
  auto status = confidential::vault::confidential_vault_status(call.app());
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->to_json();
}

// Has no error path, as the policy comes back as a plain value that is the reply.
boost::asio::awaitable<CommandResult> confidential_get_policy(const Context&, Call&, Args&) {
  co_return confidential::vault::confidential_get_policy();
}

// --- Session transcripts ------------------------------------------------------

boost::asio::awaitable<CommandResult> confidential_discard_transcript(const Context&, Call&, Args& args) {
  auto removed = co_await confidential::confidential_discard_transcript(args.take<std::string>("meetingId"));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // The unwrapped result is the reply, so the caller learns what the call reported and not merely
  // that it succeeded.
  co_return *removed;
}

boost::asio::awaitable<CommandResult> confidential_transcript_summary(const Context&, Call&, Args& args) {
  auto summary = co_await confidential::confidential_transcript_summary(args.take<std::string>("meetingId"));
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  // Two layers are peeled off: the outer one carries an error, the inner one may be empty. An
  // empty inner value answers null and is not a failure; only past both checks is the double
  // dereference below valid.
  if (!*summary) co_return nullptr;
  co_return confidential::to_json(**summary);
}

// Uses get, not take, because the id is only read during a call that does not suspend.
boost::asio::awaitable<CommandResult> confidential_has_transcript(const Context&, Call&, Args& args) {
  co_return confidential::confidential_has_transcript(args.get<std::string>("meetingId"));
}

boost::asio::awaitable<CommandResult> confidential_finalize_session(const Context&, Call&, Args& args) {
  // The table lists the managed state before meetingTitle, so a call whose AppState cannot be
  // fetched is turned away in decode, before the session is touched.
  auto response =
      co_await confidential::confidential_finalize_session(notebook_of(args), args.take<std::string>("meetingTitle"));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return confidential::to_json(*response);
}

boost::asio::awaitable<CommandResult> confidential_get_session_stats(const Context&, Call&, Args&) {
  co_return confidential::to_json(confidential::confidential_get_session_stats());
}

// --- Profile service, connection checks and links ------------------------
// One request each, awaited on the task: cancelling the task ends it.

boost::asio::awaitable<CommandResult> api_get_profile(const Context& context, Call&, Args& args) {
  // The arguments are moved into named locals and from there into the request, which then owns its
  // texts while it is awaited. The service target comes from the context, so every profile command
  // here talks to the same place.
  auto email = args.take<std::string>("email");
  auto token = args.optional<std::string>("authToken");
  auto profile = co_await api::api_get_profile(std::move(email), std::move(token), context.profile_service);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return profile->to_json();
}

// Returns the api result directly, whereas api_get_profile has to turn a typed profile into JSON
// first.
boost::asio::awaitable<CommandResult> api_save_profile(const Context& context, Call&, Args& args) {
  auto id = args.take<std::string>("id");
  auto email = args.take<std::string>("email");
  auto token = args.optional<std::string>("authToken");
  co_return co_await api::api_save_profile(std::move(id), std::move(email), std::move(token), context.profile_service);
}

// email, company and position are all plain texts matched by position, so keep this order in step
// with the api function.
boost::asio::awaitable<CommandResult> api_update_profile(const Context& context, Call&, Args& args) {
  auto email = args.take<std::string>("email");
  auto company = args.take<std::string>("company");
  auto position = args.take<std::string>("position");
  auto token = args.optional<std::string>("authToken");
  co_return co_await api::api_update_profile(std::move(email), std::move(company), std::move(position),
                                             std::move(token), context.profile_service);
}

// The only parameter is optional, so a call with no arguments at all still decodes and runs with
// nullopt as its token.
boost::asio::awaitable<CommandResult> test_backend_connection(const Context& context, Call&, Args& args) {
  auto token = args.optional<std::string>("authToken");
  auto answer = co_await api::test_backend_connection(std::move(token), context.profile_service);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

// Takes nothing from the call; the target in the context is the whole input.
boost::asio::awaitable<CommandResult> debug_backend_connection(const Context& context, Call&, Args&) {
  auto answer = co_await api::debug_backend_connection(context.profile_service);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

// The desktop answers at once without waiting for the browser, so this
// stays on the task.
boost::asio::awaitable<CommandResult> open_external_url(const Context& context, Call&, Args& args) {
  // The url is not examined here; if api::open_external_url refuses it or fails, its text becomes
  // the command's error. Borrowing the url from args is enough because nothing suspends before the
  // call returns.
  auto opened = api::open_external_url(args.get<std::string>("url"), desktop_opener(context));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return nullptr;
}

// Keys and types in a row must match what its body asks of Args, and a mismatch shows only at run
// time. Were maxTokens changed to Type::u32, api_save_custom_openai_config would still work when
// it is left out, since an empty value is never cast, and throw as soon as a number is given.
constexpr Entry kEntries[] = {
    {"open_database_folder", Mode::task, {}, nullptr, open_database_folder},
    {"get_database_directory", Mode::task, {}, nullptr, get_database_directory},
    {"initialize_fresh_database", Mode::task, {}, nullptr, initialize_fresh_database},
    {"check_first_launch", Mode::task, {}, nullptr, check_first_launch},
    {"confidential_start_new_vault", Mode::task, {}, nullptr, confidential_start_new_vault},
    {"confidential_window_painted", Mode::inline_call, {}, confidential_window_painted},
    {"confidential_lock_vault", Mode::task, {}, nullptr, confidential_lock_vault},
    {"confidential_unlock_vault", Mode::task, {arg("passphrase", Type::text)}, nullptr, confidential_unlock_vault},
    {"confidential_vault_status", Mode::task, {}, nullptr, confidential_vault_status},
    {"confidential_get_policy", Mode::task, {}, nullptr, confidential_get_policy},
    {"confidential_discard_transcript", Mode::task, {arg("meetingId", Type::text)}, nullptr, confidential_discard_transcript},
    {"confidential_transcript_summary", Mode::task, {arg("meetingId", Type::text)}, nullptr, confidential_transcript_summary},
    {"confidential_has_transcript", Mode::task, {arg("meetingId", Type::text)}, nullptr, confidential_has_transcript},
    {"confidential_finalize_session", Mode::task, {managed("state", State::app_state), arg("meetingTitle", Type::text)}, nullptr, confidential_finalize_session},
    {"confidential_get_session_stats", Mode::task, {}, nullptr, confidential_get_session_stats},
    {"api_test_custom_openai_connection", Mode::task, {arg("endpoint", Type::text), opt("apiKey", Type::text), arg("model", Type::text)}, nullptr, api_test_custom_openai_connection},
    {"api_get_custom_openai_config", Mode::task, {managed("state", State::app_state)}, nullptr, api_get_custom_openai_config},
    {"api_save_custom_openai_config", Mode::task, {managed("state", State::app_state), arg("endpoint", Type::text), opt("apiKey", Type::text), arg("model", Type::text), opt("maxTokens", Type::i32), opt("temperature", Type::f32), opt("topP", Type::f32)}, nullptr, api_save_custom_openai_config},
    {"open_external_url", Mode::task, {arg("url", Type::text)}, nullptr, open_external_url},
    {"debug_backend_connection", Mode::task, {}, nullptr, debug_backend_connection},
    {"test_backend_connection", Mode::task, {opt("authToken", Type::text)}, nullptr, test_backend_connection},
    {"api_save_meeting_title", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("title", Type::text), opt("authToken", Type::text)}, nullptr, api_save_meeting_title},
    {"api_get_meeting_metadata", Mode::task, {arg("meetingId", Type::text), managed("state", State::app_state)}, nullptr, api_get_meeting_metadata},
    {"api_get_meeting", Mode::task, {arg("meetingId", Type::text), managed("state", State::app_state), opt("authToken", Type::text)}, nullptr, api_get_meeting},
    {"api_delete_meeting", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("authToken", Type::text)}, nullptr, api_delete_meeting},
    {"api_get_transcript_api_key", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), opt("authToken", Type::text)}, nullptr, api_get_transcript_api_key},
    {"api_save_transcript_config", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), arg("model", Type::text), opt("apiKey", Type::text), opt("authToken", Type::text)}, nullptr, api_save_transcript_config},
    {"api_get_transcript_config", Mode::task, {managed("state", State::app_state), opt("authToken", Type::text)}, nullptr, api_get_transcript_config},
    {"api_get_api_key", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), opt("authToken", Type::text)}, nullptr, api_get_api_key},
    {"api_save_model_config", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), arg("model", Type::text), arg("whisperModel", Type::text), opt("apiKey", Type::text), opt("ollamaEndpoint", Type::text), opt("authToken", Type::text)}, nullptr, api_save_model_config},
    {"api_get_model_config", Mode::task, {managed("state", State::app_state), opt("authToken", Type::text)}, nullptr, api_get_model_config},
    {"api_update_profile", Mode::task, {arg("email", Type::text), arg("company", Type::text), arg("position", Type::text), opt("authToken", Type::text)}, nullptr, api_update_profile},
    {"api_save_profile", Mode::task, {arg("id", Type::text), arg("email", Type::text), opt("authToken", Type::text)}, nullptr, api_save_profile},
    {"api_get_profile", Mode::task, {arg("email", Type::text), opt("authToken", Type::text)}, nullptr, api_get_profile},
    {"api_search_transcripts", Mode::task, {managed("state", State::app_state), arg("query", Type::text), opt("authToken", Type::text)}, nullptr, api_search_transcripts},
    {"api_get_meetings", Mode::task, {managed("state", State::app_state), opt("authToken", Type::text)}, nullptr, api_get_meetings},
};

// A constexpr at namespace scope has static storage, which the registered closures rely on when
// they keep pointers to single entries.
constexpr Group kGroup{"notebook", kEntries};

}  // namespace

// groups() calls this third, so these commands are registered after the shell and audio ones.
const Group& notebook_group() { return kGroup; }

}  // namespace app_lib::commands
