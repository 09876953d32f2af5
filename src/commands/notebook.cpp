// The commands served by the notebook (vault, meetings, settings, profile
// service), in registration order.
#include <utility>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "console_utils.h"
#include "database/app_state.h"
#include "database/commands.h"
#include "database/unlock.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

// The notebook's AppState as the shell's managed state. Made per call: it
// refers to the application, which must not be kept by the table.
class ShellAppStateSlot final : public database::AppStateSlot {
 public:
  explicit ShellAppStateSlot(shell::AppHandle app) : app_(std::move(app)) {}
  std::shared_ptr<database::AppState> try_get() const override { return app_.try_state<database::AppState>(); }
  bool manage(std::shared_ptr<database::AppState> state) override { return app_.manage(std::move(state)); }

 private:
  shell::AppHandle app_;
};

database::AppDataDir data_dir_of(const shell::AppHandle& app) {
  return [app] { return app.app_data_dir(); };
}

boost::asio::awaitable<CommandResult> open_database_folder(const Context& context, Call& call, Args&) {
  auto launcher = context.launcher;
  auto opened = database::open_database_folder(
      data_dir_of(call.app()), [&launcher](const std::string& path) -> std::expected<void, std::string> {
        auto opener = launcher->find_program("xdg-open");
        if (!opener) return std::unexpected(std::string("xdg-open not found"));
        return launcher->spawn_detached({opener->string(), path});
      });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> get_database_directory(const Context&, Call& call, Args&) {
  auto dir = database::get_database_directory(data_dir_of(call.app()));
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return std::move(*dir);
}

boost::asio::awaitable<CommandResult> initialize_fresh_database(const Context&, Call& call, Args&) {
  ShellAppStateSlot slot(call.app());
  shell::AppHandle app = call.app();
  auto done = co_await database::initialize_fresh_database(
      slot, {}, [app](std::string_view event) -> std::expected<void, std::string> {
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

boost::asio::awaitable<CommandResult> confidential_unlock_vault(const Context&, Call& call, Args& args) {
  ShellAppStateSlot slot(call.app());
  database::UnlockContext unlock;
  unlock.app_state = &slot;
  unlock.app_data_dir = data_dir_of(call.app());
  auto opened = co_await database::confidential_unlock_vault(std::move(unlock), args.take<std::string>("passphrase"));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return nullptr;
}

constexpr Entry kEntries[] = {
    {"open_database_folder", Mode::task, {}, nullptr, open_database_folder},
    {"get_database_directory", Mode::task, {}, nullptr, get_database_directory},
    {"initialize_fresh_database", Mode::task, {}, nullptr, initialize_fresh_database},
    {"check_first_launch", Mode::task, {}, nullptr, check_first_launch},
    {"confidential_start_new_vault", Mode::task, {}},
    {"confidential_window_painted", Mode::inline_call, {}},
    {"confidential_lock_vault", Mode::task, {}},
    {"confidential_unlock_vault", Mode::task, {arg("passphrase", Type::text)}, nullptr, confidential_unlock_vault},
    {"confidential_vault_status", Mode::task, {}},
    {"confidential_get_policy", Mode::task, {}},
    {"confidential_discard_transcript", Mode::task, {arg("meetingId", Type::text)}},
    {"confidential_transcript_summary", Mode::task, {arg("meetingId", Type::text)}},
    {"confidential_has_transcript", Mode::task, {arg("meetingId", Type::text)}},
    {"confidential_finalize_session", Mode::task, {managed("state", State::app_state), arg("meetingTitle", Type::text)}},
    {"confidential_get_session_stats", Mode::task, {}},
    {"api_test_custom_openai_connection", Mode::task, {arg("endpoint", Type::text), opt("apiKey", Type::text), arg("model", Type::text)}},
    {"api_get_custom_openai_config", Mode::task, {managed("state", State::app_state)}},
    {"api_save_custom_openai_config", Mode::task, {managed("state", State::app_state), arg("endpoint", Type::text), opt("apiKey", Type::text), arg("model", Type::text), opt("maxTokens", Type::i32), opt("temperature", Type::f32), opt("topP", Type::f32)}},
    {"open_external_url", Mode::task, {arg("url", Type::text)}},
    {"debug_backend_connection", Mode::task, {}},
    {"test_backend_connection", Mode::task, {opt("authToken", Type::text)}},
    {"api_save_meeting_title", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), arg("title", Type::text), opt("authToken", Type::text)}},
    {"api_get_meeting_metadata", Mode::task, {arg("meetingId", Type::text), managed("state", State::app_state)}},
    {"api_get_meeting", Mode::task, {arg("meetingId", Type::text), managed("state", State::app_state), opt("authToken", Type::text)}},
    {"api_delete_meeting", Mode::task, {managed("state", State::app_state), arg("meetingId", Type::text), opt("authToken", Type::text)}},
    {"api_get_transcript_api_key", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), opt("authToken", Type::text)}},
    {"api_save_transcript_config", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), arg("model", Type::text), opt("apiKey", Type::text), opt("authToken", Type::text)}},
    {"api_get_transcript_config", Mode::task, {managed("state", State::app_state), opt("authToken", Type::text)}},
    {"api_get_api_key", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), opt("authToken", Type::text)}},
    {"api_save_model_config", Mode::task, {managed("state", State::app_state), arg("provider", Type::text), arg("model", Type::text), arg("whisperModel", Type::text), opt("apiKey", Type::text), opt("ollamaEndpoint", Type::text), opt("authToken", Type::text)}},
    {"api_get_model_config", Mode::task, {managed("state", State::app_state), opt("authToken", Type::text)}},
    {"api_update_profile", Mode::task, {arg("email", Type::text), arg("company", Type::text), arg("position", Type::text), opt("authToken", Type::text)}},
    {"api_save_profile", Mode::task, {arg("id", Type::text), arg("email", Type::text), opt("authToken", Type::text)}},
    {"api_get_profile", Mode::task, {arg("email", Type::text), opt("authToken", Type::text)}},
    {"api_search_transcripts", Mode::task, {managed("state", State::app_state), arg("query", Type::text), opt("authToken", Type::text)}},
    {"api_get_meetings", Mode::task, {managed("state", State::app_state), opt("authToken", Type::text)}},
};

constexpr Group kGroup{"notebook", kEntries};

}  // namespace

const Group& notebook_group() { return kGroup; }

}  // namespace app_lib::commands
