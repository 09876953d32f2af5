// The commands served by desktop integration, onboarding and notifications,
// in registration order (the update commands, registered just before them,
// are in updates.cpp).
#include <utility>

#include "commands/arg_types.h"
#include "commands/dispatch.h"
#include "commands/table.h"
#include "database/app_state.h"
#include "feedback/feedback.h"
#include "notifications/commands.h"
#include "onboarding/status.h"
#include "state.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

// Takes the database state as well as the app's environment, so its entry must declare the managed
// state next to the model name.
boost::asio::awaitable<CommandResult> complete_onboarding(const Context&, Call& call, Args& args) {
  auto done = co_await onboarding::complete_onboarding(onboarding::env_for(call.app()),
                                                       args.state<database::AppState>("state"),
                                                       args.take<std::string>("model"));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

// The reset itself is a direct call with nothing awaited; the handler is a coroutine only to fit
// the task slot of the table.
boost::asio::awaitable<CommandResult> reset_onboarding_status_cmd(const Context&, Call& call, Args&) {
  auto done = onboarding::reset_onboarding_status_cmd(onboarding::env_for(call.app()));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> save_onboarding_status_cmd(const Context&, Call& call, Args& args) {
  // The status is taken as an already decoded record, which is why the entry gives it the type
  // onboarding_status and not plain text.
  auto done = co_await onboarding::save_onboarding_status_cmd(onboarding::env_for(call.app()),
                                                              args.take<OnboardingStatus>("status"));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> get_onboarding_status(const Context&, Call& call, Args&) {
  auto status = onboarding::get_onboarding_status(onboarding::env_for(call.app()));
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Two tests are needed because there are three outcomes: an error from reading, a successful
  // read with no status, answered as null, and a status, answered as its JSON form. Only after
  // both tests may the inner value be used.
  if (!*status) co_return nullptr;
  co_return (*status)->to_json();
}

// A missing email reaches the feedback module as an empty optional; message is required by the
// entry.
boost::asio::awaitable<CommandResult> send_feedback(const Context& context, Call&, Args& args) {
  // `purpose` is decoded and not used: no form field carries it.
  auto sent = co_await feedback::send_feedback(context.feedback, args.take<std::string>("message"),
                                               args.optional<std::string>("email"));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return nullptr;
}

// --- Notifications ------------------------------------------------------------

namespace nc = notifications::commands;

// Keeps the argument name in one place for all the notification handlers. It must equal the name
// given to managed in their entries. The pointer is shared, so a command that holds it keeps the
// slot alive while suspended.
std::shared_ptr<NotificationManagerSlot> slot_of(Args& args) {
  return args.state<NotificationManagerSlot>("managerState");
}

// The commands that take nothing but the notification manager.
template <boost::asio::awaitable<nc::Result> (*Command)(nc::SlotPtr)>
boost::asio::awaitable<CommandResult> manager_only(const Context&, Call&, Args& args) {
  // The command is a template argument, so each instantiation is an ordinary function that the
  // constexpr table can point to. It fits only commands that take a single SlotPtr; one that needs
  // a further value has its own handler below.
  co_return co_await Command(slot_of(args));
}

// The flag is read by name, so it does not matter that the entry lists consent before managerState
// while the call passes the slot first.
boost::asio::awaitable<CommandResult> set_notification_consent(const Context&, Call&, Args& args) {
  co_return co_await nc::set_notification_consent(slot_of(args), args.get<bool>("consent"));
}
boost::asio::awaitable<CommandResult> set_manual_dnd(const Context&, Call&, Args& args) {
  // The flag is passed on as given, so one command serves both to switch the manual setting on and
  // to switch it off.
  co_return co_await nc::set_manual_dnd(slot_of(args), args.get<bool>("enabled"));
}
boost::asio::awaitable<CommandResult> show_notification(const Context&, Call&, Args& args) {
  // Both arguments are evaluated before the command's coroutine is entered. Their order is not
  // fixed by the language, which is harmless because they read different names.
  co_return co_await nc::show_notification(slot_of(args), args.take<Notification>("notification"));
}
boost::asio::awaitable<CommandResult> set_notification_settings(const Context&, Call&, Args& args) {
  // The whole settings record is passed on as decoded; this handler does not merge it with the
  // settings already held.
  co_return co_await nc::set_notification_settings(slot_of(args), args.take<NotificationSettings>("settings"));
}

// To add a command that needs only the manager, an entry with manager_only is enough. For others,
// the entry's types must agree with what the handler takes: consent is declared boolean and read
// as bool, notification is declared as the notification type and taken as Notification. The
// purpose argument is declared although send_feedback does not read it, so callers may send it.
constexpr Entry kEntries[] = {
    {"send_feedback", Mode::task, {arg("message", Type::text), opt("email", Type::text), opt("purpose", Type::purpose)}, nullptr, send_feedback},
    {"complete_onboarding", Mode::task, {managed("state", State::app_state), arg("model", Type::text)}, nullptr, complete_onboarding},
    {"reset_onboarding_status_cmd", Mode::task, {}, nullptr, reset_onboarding_status_cmd},
    {"save_onboarding_status_cmd", Mode::task, {arg("status", Type::onboarding_status)}, nullptr, save_onboarding_status_cmd},
    {"get_onboarding_status", Mode::task, {}, nullptr, get_onboarding_status},
    {"get_notification_stats", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::get_notification_stats>},
    {"test_notification_with_auto_consent", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::test_notification_with_auto_consent>},
    {"initialize_notification_manager_manual", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::initialize_notification_manager_manual>},
    {"is_notification_system_ready", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::is_notification_system_ready>},
    {"clear_notifications", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::clear_notifications>},
    {"set_notification_consent", Mode::task, {arg("consent", Type::boolean), managed("managerState", State::notification_manager)}, nullptr, set_notification_consent},
    {"set_manual_dnd", Mode::task, {arg("enabled", Type::boolean), managed("managerState", State::notification_manager)}, nullptr, set_manual_dnd},
    {"get_system_dnd_status", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::get_system_dnd_status>},
    {"is_dnd_active", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::is_dnd_active>},
    {"show_test_notification", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::show_test_notification>},
    {"show_notification", Mode::task, {arg("notification", Type::notification), managed("managerState", State::notification_manager)}, nullptr, show_notification},
    {"request_notification_permission", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::request_notification_permission>},
    {"set_notification_settings", Mode::task, {arg("settings", Type::notification_settings), managed("managerState", State::notification_manager)}, nullptr, set_notification_settings},
    {"get_notification_settings", Mode::task, {managed("managerState", State::notification_manager)}, nullptr, manager_only<nc::get_notification_settings>},
};

constexpr Group kGroup{"desktop", kEntries};

}  // namespace

// The group lives in static storage, so the reference remains good until the program ends.
const Group& desktop_group() { return kGroup; }

}  // namespace app_lib::commands
