// The commands served by the Parakeet speech engine, in registration order.
#include <utility>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "console_utils.h"
#include "parakeet_engine/commands.h"
#include "parakeet_engine/tray.h"

namespace app_lib::commands {

namespace {

namespace pe = parakeet_engine;
using shell::Call;
using shell::CommandResult;

// The lambda copies the app handle, so the returned sink stays usable after the Call that supplied
// the handle is gone. It passes the event name and payload on to emit unchanged and hands back
// whatever emit returns.
pe::EventSink sink_of(const shell::AppHandle& app) {
  return [app](std::string_view event, const nlohmann::ordered_json& payload) { return app.emit(event, payload); };
}

// Bundles the two callbacks a download needs: the event sink first, then a tray menu update. The
// initializer is positional, so this order must match the members of DownloadHooks. Each callback
// holds its own copy of the handle.
pe::DownloadHooks hooks_of(const shell::AppHandle& app) {
  return pe::DownloadHooks{sink_of(app), [app] { pe::update_tray_menu(app); }};
}

// The opener callback captures context by reference, so it must not be kept or called after the
// context has ended. It is only a bridge: the engine command decides whether and with which path
// the folder is opened.
boost::asio::awaitable<CommandResult> open_models_folder(const Context& context, Call&, Args&) {
  co_return pe::open_models_folder_command(
      pe::get_models_directory(),
      [&context](const std::string& path) { return desktop_opener(context).open_folder(path); });
}

boost::asio::awaitable<CommandResult> delete_corrupted_model(const Context&, Call&, Args& args) {
  co_return co_await pe::delete_corrupted_model_command(pe::engine(), args.take<std::string>("modelName"));
}

boost::asio::awaitable<CommandResult> cancel_download(const Context&, Call&, Args& args) {
  co_return co_await pe::cancel_download_command(pe::engine(), args.take<std::string>("modelName"));
}

// Runs the same engine command as download_model; the final true is the only thing that marks the
// call as a retry. A change to the shared arguments usually belongs in both bodies.
boost::asio::awaitable<CommandResult> retry_download(const Context&, Call& call, Args& args) {
  co_return co_await pe::download_model_command(pe::engine(), args.take<std::string>("modelName"),
                                                hooks_of(call.app()), true);
}

boost::asio::awaitable<CommandResult> download_model(const Context&, Call& call, Args& args) {
  co_return co_await pe::download_model_command(pe::engine(), args.take<std::string>("modelName"),
                                                hooks_of(call.app()), false);
}

boost::asio::awaitable<CommandResult> get_models_directory(const Context&, Call&, Args&) {
  co_return pe::get_models_directory_command(pe::engine());
}

boost::asio::awaitable<CommandResult> validate_model_ready(const Context&, Call&, Args&) {
  co_return co_await pe::validate_model_ready_command(pe::engine());
}

// Unlike its neighbours, this one hands no engine to the command it calls.
boost::asio::awaitable<CommandResult> has_available_models(const Context&, Call&, Args&) {
  co_return pe::has_available_models_command();
}

boost::asio::awaitable<CommandResult> is_model_loaded(const Context&, Call&, Args&) {
  co_return co_await pe::is_model_loaded_command(pe::engine());
}

boost::asio::awaitable<CommandResult> get_current_model(const Context&, Call&, Args&) {
  co_return pe::get_current_model_command(pe::engine());
}

// Passes only the event sink, not the full download hooks, so no tray callback reaches the load
// command.
boost::asio::awaitable<CommandResult> load_model(const Context&, Call& call, Args& args) {
  co_return co_await pe::load_model_command(pe::engine(), args.take<std::string>("modelName"), sink_of(call.app()));
}

boost::asio::awaitable<CommandResult> get_available_models(const Context&, Call&, Args&) {
  co_return pe::get_available_models_command(pe::engine());
}

boost::asio::awaitable<CommandResult> init(const Context&, Call&, Args&) { co_return pe::init_command(); }

// The modelName key must be spelled the same here and in the body that takes it. Each row is a
// task, so the inline slot is nullptr and the coroutine fills the slot after it. Because the table
// is constexpr, a row with more than kMaxParams parameters fails to compile.
constexpr Entry kEntries[] = {
    {"open_parakeet_models_folder", Mode::task, {}, nullptr, open_models_folder},
    {"parakeet_delete_corrupted_model", Mode::task, {arg("modelName", Type::text)}, nullptr, delete_corrupted_model},
    {"parakeet_cancel_download", Mode::task, {arg("modelName", Type::text)}, nullptr, cancel_download},
    {"parakeet_retry_download", Mode::task, {arg("modelName", Type::text)}, nullptr, retry_download},
    {"parakeet_download_model", Mode::task, {arg("modelName", Type::text)}, nullptr, download_model},
    {"parakeet_get_models_directory", Mode::task, {}, nullptr, get_models_directory},
    {"parakeet_validate_model_ready", Mode::task, {}, nullptr, validate_model_ready},
    {"parakeet_has_available_models", Mode::task, {}, nullptr, has_available_models},
    {"parakeet_is_model_loaded", Mode::task, {}, nullptr, is_model_loaded},
    {"parakeet_get_current_model", Mode::task, {}, nullptr, get_current_model},
    {"parakeet_load_model", Mode::task, {arg("modelName", Type::text)}, nullptr, load_model},
    {"parakeet_get_available_models", Mode::task, {}, nullptr, get_available_models},
    {"parakeet_init", Mode::task, {}, nullptr, init},
};

// The group holds a span over kEntries, not a copy, which is sound because both have static
// storage.
constexpr Group kGroup{"parakeet", kEntries};

}  // namespace

const Group& parakeet_group() { return kGroup; }

}  // namespace app_lib::commands
