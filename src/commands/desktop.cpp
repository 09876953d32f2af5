// The commands served by desktop integration, onboarding, notifications and
// updates, in registration order.
#include "commands/table.h"

namespace app_lib::commands {

namespace {

constexpr Entry kEntries[] = {
    {"updates_set_unsaved_edits", Mode::inline_call, {opt("meetingId", Type::text)}},
    {"updates_take_completed", Mode::inline_call, {}},
    {"updates_install_on_quit", Mode::inline_call, {arg("enabled", Type::boolean)}},
    {"updates_install_when_ready", Mode::inline_call, {}},
    {"updates_set_auto_check", Mode::task, {arg("enabled", Type::boolean)}},
    {"updates_install", Mode::task, {}},
    {"updates_check", Mode::task, {}},
    {"updates_status", Mode::task, {}},
    {"send_feedback", Mode::task, {arg("message", Type::text), opt("email", Type::text), opt("purpose", Type::purpose)}},
    {"complete_onboarding", Mode::task, {managed("state", State::app_state), arg("model", Type::text)}},
    {"reset_onboarding_status_cmd", Mode::task, {}},
    {"save_onboarding_status_cmd", Mode::task, {arg("status", Type::onboarding_status)}},
    {"get_onboarding_status", Mode::task, {}},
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
