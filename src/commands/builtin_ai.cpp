// The commands served by note generation and the built-in model, in registration order.
#include <utility>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "state.h"
#include "summary/builtin_models/commands.h"

namespace app_lib::commands {

namespace {

namespace models = summary::builtin_models;
using shell::Call;
using shell::CommandResult;

// Needs neither the app nor the model manager, so its entry declares no arguments and nothing is
// awaited.
boost::asio::awaitable<CommandResult> builtin_ai_get_recommended_model(const Context&, Call&, Args&) {
  co_return nlohmann::ordered_json(models::builtin_ai_get_recommended_model());
}

boost::asio::awaitable<CommandResult> builtin_ai_get_available_summary_model(const Context&, Call& call, Args& args) {
  // The pointer is kept in a local, which lives in the coroutine frame, so the manager state stays
  // held while the call below is suspended. The handlers after this one do the same for the same
  // reason.
  auto slot = args.state<ModelManagerState>("state");
  co_return co_await models::builtin_ai_get_available_summary_model(models::host_for(call.app()), *slot);
}

boost::asio::awaitable<CommandResult> builtin_ai_is_model_ready(const Context&, Call& call, Args& args) {
  auto slot = args.state<ModelManagerState>("state");
  // A missing refresh counts as false, so {"modelName": "m"} and {"modelName": "m", "refresh":
  // false} give the same call.
  co_return co_await models::builtin_ai_is_model_ready(models::host_for(call.app()), *slot,
                                                       args.take<std::string>("modelName"),
                                                       args.optional<bool>("refresh").value_or(false));
}

// Works on the manager state and the name alone; no host is built, so the call object goes unused.
boost::asio::awaitable<CommandResult> builtin_ai_delete_model(const Context&, Call&, Args& args) {
  auto slot = args.state<ModelManagerState>("state");
  co_return co_await models::builtin_ai_delete_model(*slot, args.take<std::string>("modelName"));
}

// Passes the same host, state and name as builtin_ai_download_model. The caller therefore points
// at a download by its model name and holds no separate handle for it.
boost::asio::awaitable<CommandResult> builtin_ai_cancel_download(const Context&, Call& call, Args& args) {
  auto slot = args.state<ModelManagerState>("state");
  co_return co_await models::builtin_ai_cancel_download(models::host_for(call.app()), *slot,
                                                        args.take<std::string>("modelName"));
}

boost::asio::awaitable<CommandResult> builtin_ai_download_model(const Context&, Call& call, Args& args) {
  auto slot = args.state<ModelManagerState>("state");
  // The command is answered only once this await ends, so the caller's request stays open until
  // the download call returns.
  co_return co_await models::builtin_ai_download_model(models::host_for(call.app()), *slot,
                                                       args.take<std::string>("modelName"));
}

boost::asio::awaitable<CommandResult> builtin_ai_get_model_info(const Context&, Call& call, Args& args) {
  auto slot = args.state<ModelManagerState>("state");
  // The result is passed through as it comes, so an error from the model module reaches the caller
  // with its text unchanged.
  co_return co_await models::builtin_ai_get_model_info(models::host_for(call.app()), *slot,
                                                       args.take<std::string>("modelName"));
}

boost::asio::awaitable<CommandResult> builtin_ai_list_models(const Context&, Call& call, Args& args) {
  auto slot = args.state<ModelManagerState>("state");
  co_return co_await models::builtin_ai_list_models(models::host_for(call.app()), *slot);
}

// Each handler that calls args.state needs the matching managed("state", State::model_manager) in
// its entry, and modelName must be declared as text because the handlers take it as a string. All
// are tasks, so the inline handler is nullptr throughout.
constexpr Entry kEntries[] = {
    {"builtin_ai_get_recommended_model", Mode::task, {}, nullptr, builtin_ai_get_recommended_model},
    {"builtin_ai_get_available_summary_model", Mode::task, {managed("state", State::model_manager)}, nullptr,
     builtin_ai_get_available_summary_model},
    {"builtin_ai_is_model_ready", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text), opt("refresh", Type::boolean)},
     nullptr, builtin_ai_is_model_ready},
    {"builtin_ai_delete_model", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)}, nullptr,
     builtin_ai_delete_model},
    {"builtin_ai_cancel_download", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)},
     nullptr, builtin_ai_cancel_download},
    {"builtin_ai_download_model", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)},
     nullptr, builtin_ai_download_model},
    {"builtin_ai_get_model_info", Mode::task, {managed("state", State::model_manager), arg("modelName", Type::text)},
     nullptr, builtin_ai_get_model_info},
    {"builtin_ai_list_models", Mode::task, {managed("state", State::model_manager)}, nullptr, builtin_ai_list_models},
};

constexpr Group kGroup{"builtin_ai", kEntries};

}  // namespace

// Hands out a reference to a constant with static storage, so callers may keep it.
const Group& builtin_ai_group() { return kGroup; }

}  // namespace app_lib::commands
