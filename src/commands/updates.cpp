// The update commands, in registration order (they come right before the
// rest of the desktop group).
#include <optional>
#include <string>
#include <utility>

#include "commands/dispatch.h"
#include "commands/table.h"
#include "updates/updates.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

// An absent or null meetingId is passed on as an empty optional, which replaces a meeting id with
// none. The command itself cannot report an error and answers null.
CommandResult updates_set_unsaved_edits(const Context&, Call& call, Args& args) {
  updates::updates_of(call.app())->set_unsaved_edits(args.optional<std::string>("meetingId"));
  return nullptr;
}

CommandResult updates_take_completed(const Context&, Call& call, Args&) { return updates::take_completed(call.app()); }

// The enabled flag is required, unlike the optional meetingId above. Failure moves the error text
// to the caller, and success answers null.
CommandResult updates_install_on_quit(const Context&, Call& call, Args& args) {
  auto done = updates::set_install_on_quit(call.app(), args.get<bool>("enabled"));
  if (!done) return std::unexpected(std::move(done.error()));
  return nullptr;
}

CommandResult updates_install_when_ready(const Context&, Call& call, Args&) {
  auto done = updates::install_when_ready(call.app());
  if (!done) return std::unexpected(std::move(done.error()));
  return nullptr;
}

// A task by mode, yet nothing in it is awaited: the setting is applied in one go and the coroutine
// ends.
boost::asio::awaitable<CommandResult> updates_set_auto_check(const Context&, Call& call, Args& args) {
  auto done = updates::set_auto_check(call.app(), args.get<bool>("enabled"));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

// Waits for the install call to end, so the front end gets its answer only then, provided the
// process is still running.
boost::asio::awaitable<CommandResult> updates_install(const Context&, Call& call, Args&) {
  auto done = co_await updates::install(call.app());
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

// Has three outcomes: a failed check answers its error, a check that finds nothing answers null,
// and a find answers the value itself. The front end must therefore treat null as success.
boost::asio::awaitable<CommandResult> updates_check(const Context&, Call& call, Args&) {
  auto found = co_await updates::check(call.app());
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return nullptr;
  // The first dereference opens the expected and the second the optional-like value inside it;
  // both were tested above, so neither is empty here.
  co_return std::move(**found);
}

boost::asio::awaitable<CommandResult> updates_status(const Context&, Call& call, Args&) {
  co_return co_await updates::updates_status(call.app());
}

// The first four rows run inline and the rest are tasks, so a body that has to await something
// belongs in the task form, with nullptr in the inline column.
constexpr Entry kEntries[] = {
    {"updates_set_unsaved_edits", Mode::inline_call, {opt("meetingId", Type::text)}, updates_set_unsaved_edits},
    {"updates_take_completed", Mode::inline_call, {}, updates_take_completed},
    {"updates_install_on_quit", Mode::inline_call, {arg("enabled", Type::boolean)}, updates_install_on_quit},
    {"updates_install_when_ready", Mode::inline_call, {}, updates_install_when_ready},
    {"updates_set_auto_check", Mode::task, {arg("enabled", Type::boolean)}, nullptr, updates_set_auto_check},
    {"updates_install", Mode::task, {}, nullptr, updates_install},
    {"updates_check", Mode::task, {}, nullptr, updates_check},
    {"updates_status", Mode::task, {}, nullptr, updates_status},
};

constexpr Group kGroup{"updates", kEntries};

}  // namespace

const Group& updates_group() { return kGroup; }

}  // namespace app_lib::commands
