// The commands served by the application shell (language preference,
// settings panes, log console), in registration order.
#include "commands/dispatch.h"
#include "commands/table.h"
#include "console_utils.h"
#include "lib.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

// Needed because the console calls return std::expected with a text value, which is not the answer
// type of a command. Either side is moved out: the error stays an error, and the text becomes the
// answer.
CommandResult text_result(std::expected<std::string, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

// Only failure carries information back; success answers JSON null.
boost::asio::awaitable<CommandResult> set_language(const Context&, Call&, Args& args) {
  auto stored = set_language_preference(args.take<std::string>("language"));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> open_settings(const Context& context, Call&, Args& args) {
  // The launcher is dereferenced without a check, so the context must hold one before this command
  // can run.
  auto opened = console_utils::open_system_settings(*context.launcher, args.get<std::string>("preferencePane"));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return nullptr;
}

// The three console commands are plain functions, not coroutines, and must finish before they
// return. Each answers with the text its console call gives.
CommandResult toggle_console(const Context& context, Call&, Args&) { return text_result(context.console->toggle()); }
CommandResult hide_console(const Context& context, Call&, Args&) { return text_result(context.console->hide()); }
CommandResult show_console(const Context& context, Call&, Args&) { return text_result(context.console->show()); }

// Inline rows leave the task body at its default, so each row has exactly one body, matching its
// mode.
constexpr Entry kEntries[] = {
    {"set_language_preference", Mode::task, {arg("language", Type::text)}, nullptr, set_language},
    {"open_system_settings", Mode::task, {arg("preferencePane", Type::text)}, nullptr, open_settings},
    {"toggle_console", Mode::inline_call, {}, toggle_console},
    {"hide_console", Mode::inline_call, {}, hide_console},
    {"show_console", Mode::inline_call, {}, show_console},
};

constexpr Group kGroup{"shell", kEntries};

}  // namespace

const Group& shell_group() { return kGroup; }

}  // namespace app_lib::commands
