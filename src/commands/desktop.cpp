// The commands served by desktop integration, onboarding and notifications,
// in registration order (the update commands, registered just before them,
// are in updates.cpp).
#include <utility>

#include "commands/arg_types.h"
#include "commands/dispatch.h"
#include "commands/table.h"
#include "database/app_state.h"
#include "onboarding/status.h"

namespace app_lib::commands {

namespace {

using shell::Call;
using shell::CommandResult;

boost::asio::awaitable<CommandResult> complete_onboarding(const Context&, Call& call, Args& args) {
  auto done = co_await onboarding::complete_onboarding(onboarding::env_for(call.app()),
                                                       args.state<database::AppState>("state"),
                                                       args.take<std::string>("model"));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> reset_onboarding_status_cmd(const Context&, Call& call, Args&) {
  auto done = onboarding::reset_onboarding_status_cmd(onboarding::env_for(call.app()));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> save_onboarding_status_cmd(const Context&, Call& call, Args& args) {
  auto done = co_await onboarding::save_onboarding_status_cmd(onboarding::env_for(call.app()),
                                                              args.take<OnboardingStatus>("status"));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return nullptr;
}

boost::asio::awaitable<CommandResult> get_onboarding_status(const Context&, Call& call, Args&) {
  auto status = onboarding::get_onboarding_status(onboarding::env_for(call.app()));
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!*status) co_return nullptr;
  co_return (*status)->to_json();
}

constexpr Entry kEntries[] = {
    {"send_feedback", Mode::task, {arg("message", Type::text), opt("email", Type::text), opt("purpose", Type::purpose)}},
    {"complete_onboarding", Mode::task, {managed("state", State::app_state), arg("model", Type::text)}, nullptr, complete_onboarding},
    {"reset_onboarding_status_cmd", Mode::task, {}, nullptr, reset_onboarding_status_cmd},
    {"save_onboarding_status_cmd", Mode::task, {arg("status", Type::onboarding_status)}, nullptr, save_onboarding_status_cmd},
    {"get_onboarding_status", Mode::task, {}, nullptr, get_onboarding_status},
    {"get_notification_stats", Mode::task, {managed("managerState", State::notification_manager)}},
    {"test_notification_with_auto_consent", Mode::task, {managed("managerState", State::notification_manager)}},
    {"initialize_notification_manager_manual", Mode::task, {managed("managerState", State::notification_manager)}},
    {"is_notification_system_ready", Mode::task, {managed("managerState", State::notification_manager)}},
    {"clear_notifications", Mode::task, {managed("managerState", State::notification_manager)}},
    {"set_notification_consent", Mode::task, {arg("consent", Type::boolean), managed("managerState", State::notification_manager)}},
    {"set_manual_dnd", Mode::task, {arg("enabled", Type::boolean), managed("managerState", State::notification_manager)}},
    {"get_system_dnd_status", Mode::task, {managed("managerState", State::notification_manager)}},
    {"is_dnd_active", Mode::task, {managed("managerState", State::notification_manager)}},
    {"show_test_notification", Mode::task, {managed("managerState", State::notification_manager)}},
    {"show_notification", Mode::task, {arg("notification", Type::notification), managed("managerState", State::notification_manager)}},
    {"request_notification_permission", Mode::task, {managed("managerState", State::notification_manager)}},
    {"set_notification_settings", Mode::task, {arg("settings", Type::notification_settings), managed("managerState", State::notification_manager)}},
    {"get_notification_settings", Mode::task, {managed("managerState", State::notification_manager)}},
};

constexpr Group kGroup{"desktop", kEntries};

}  // namespace

const Group& desktop_group() { return kGroup; }

}  // namespace app_lib::commands
