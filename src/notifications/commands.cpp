/*
 * Answers requests about notifications: each coroutine takes the shared slot, gets the
 * notification manager out of it and turns the outcome into a JSON value or an error text. Most
 * wait on get_after_startup and, if no manager comes back, answer through not_initialized. The
 * manual set-up, the auto-consent test and the readiness check use the plain get instead, because
 * a missing manager is something they handle themselves. Operations with nothing to report pass
 * through wrap, so their success is JSON null.
 */
#include "notifications/commands.h"

#include <format>
#include <utility>

#include "common/log.h"

namespace app_lib::notifications::commands {

namespace log = common::log;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "app_lib::notifications::commands";

// With the start-up task's reason when it failed (a damaged settings file,
// say), so the front end can show more than the bare fact.
Result not_initialized(Slot& slot) {
  // With a recorded reason R the text is kNotInitialized, a colon, a space and R; without one it
  // is kNotInitialized alone.
  auto why = slot.startup_error();
  return std::unexpected(why ? std::format("{}: {}", kNotInitialized, *why) : std::string(kNotInitialized));
}

// Turns a value-less outcome into a command result. The prefix is joined to the error as it
// stands, so callers must end it with their own colon and space.
Result wrap(std::string_view prefix, const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(std::string(prefix) + done.error());
  return ordered_json(nullptr);
}

}  // namespace

// Mixes stored settings with one live reading: system_dnd_active is queried from the system
// handler at call time, while the other five fields come from the settings fetched just before.
boost::asio::awaitable<Result> get_notification_stats(SlotPtr slot) {
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  NotificationSettings s = co_await manager->get_settings();
  ordered_json stats = ordered_json::object();
  stats["consent_given"] = s.consent_given;
  stats["system_permission_granted"] = s.system_permission_granted;
  stats["manual_dnd_active"] = s.manual_dnd_mode;
  stats["system_dnd_active"] = manager->system_handler().query_system_dnd();
  // Reflects the recording-started preference alone; no other recording preference is consulted.
  stats["recording_notifications_enabled"] = s.notification_preferences.show_recording_started;
  stats["meeting_reminders_enabled"] = s.notification_preferences.show_meeting_reminders;
  co_return stats;
}

// Can be repeated: when the slot already holds a manager it answers null at once and builds
// nothing. Otherwise the new manager is stored only after creation succeeded, so a failure leaves
// the slot as it was.
boost::asio::awaitable<Result> initialize_notification_manager_manual(SlotPtr slot) {
  log::info(kTarget, "Manual initialization of notification manager requested");
  if (co_await slot->get()) co_return ordered_json(nullptr);
  auto created = co_await initialize_notification_manager(slot->env);
  if (!created) {
    log::error(kTarget, "Failed to initialize notification manager manually: {}", created.error());
    co_return std::unexpected("Failed to initialize notification manager: " + created.error());
  }
  co_await slot->store(std::move(*created));
  log::info(kTarget, "Notification manager initialized successfully via manual command");
  co_return ordered_json(nullptr);
}

// Creates the manager if needed, then gives consent, asks for permission and shows the test
// notification, in that order.
boost::asio::awaitable<Result> test_notification_with_auto_consent(SlotPtr slot) {
  log::info(kTarget, "Testing notification with automatic consent");
  if (!co_await slot->get()) {
    auto made = co_await initialize_notification_manager_manual(slot);
    // Prefixes nest here: a creation error E arrives as "Failed to initialize manager: Failed to
    // initialize notification manager: E".
    if (!made) co_return std::unexpected("Failed to initialize manager: " + made.error());
  }
  // The set-up call returns only null, so the manager has to be read from the slot again.
  auto manager = co_await slot->get();
  if (!manager) co_return std::unexpected(std::string("Manager still not initialized"));
  // A failure here or in the permission request is only logged; the result depends on the test
  // notification alone.
  if (auto consent = co_await manager->set_consent(true); !consent) {
    log::error(kTarget, "Failed to set consent: {}", consent.error());
  }
  // Tests whether the request itself failed. An answer of false is not an error and is not logged.
  if (auto permission = co_await manager->request_permission(); !permission) {
    log::error(kTarget, "Failed to request permission: {}", permission.error());
  }
  co_return wrap("Failed to show test notification: ", co_await manager->show_test_notification());
}

// A missing manager is a valid answer here, false rather than an error, so callers can poll before
// set-up has finished.
boost::asio::awaitable<Result> is_notification_system_ready(SlotPtr slot) {
  auto manager = co_await slot->get();
  if (!manager) co_return ordered_json(false);
  co_return ordered_json(co_await manager->is_initialized());
}

boost::asio::awaitable<Result> clear_notifications(SlotPtr slot) {
  log::info(kTarget, "Clearing all notifications");
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  manager->system_handler().clear_notifications();
  co_return ordered_json(nullptr);
}

boost::asio::awaitable<Result> set_notification_consent(SlotPtr slot, bool consent) {
  log::info(kTarget, "Setting notification consent: {}", consent);
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return wrap("Failed to set consent: ", co_await manager->set_consent(consent));
}

boost::asio::awaitable<Result> set_manual_dnd(SlotPtr slot, bool enabled) {
  log::info(kTarget, "Setting manual DND mode: {}", enabled);
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return wrap("Failed to set manual DND: ", co_await manager->set_manual_dnd(enabled));
}

boost::asio::awaitable<Result> get_system_dnd_status(SlotPtr slot) {
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return ordered_json(manager->system_handler().query_system_dnd());
}

// Asks the manager for its own verdict, unlike get_system_dnd_status, which reads the system
// handler directly.
boost::asio::awaitable<Result> is_dnd_active(SlotPtr slot) {
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return ordered_json(co_await manager->is_dnd_active());
}

boost::asio::awaitable<Result> show_test_notification(SlotPtr slot) {
  log::info(kTarget, "Showing test notification");
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return wrap("Failed to show test notification: ", co_await manager->show_test_notification());
}

boost::asio::awaitable<Result> show_notification(SlotPtr slot, Notification notification) {
  // Logs the type only, not the rest of the notification, and does so before the value is moved
  // into the manager below.
  log::info(kTarget, "Showing custom notification: {}", debug_form(notification.notification_type));
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return wrap("Failed to show notification: ", co_await manager->show_notification(std::move(notification)));
}

boost::asio::awaitable<Result> request_notification_permission(SlotPtr slot) {
  log::info(kTarget, "Requesting notification permission");
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  // Two layers: the outer one says whether the request worked, the inner one is the answer. A
  // refusal therefore returns JSON false as a success.
  auto granted = co_await manager->request_permission();
  if (!granted) co_return std::unexpected("Failed to request permission: " + granted.error());
  co_return ordered_json(*granted);
}

// Passes on a whole settings object, not a set of changes, so a caller altering one field should
// start from get_notification_settings.
boost::asio::awaitable<Result> set_notification_settings(SlotPtr slot, NotificationSettings settings) {
  log::info(kTarget, "Setting notification settings");
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return wrap("Failed to update settings: ", co_await manager->update_settings(std::move(settings)));
}

boost::asio::awaitable<Result> get_notification_settings(SlotPtr slot) {
  log::info(kTarget, "Getting notification settings");
  auto manager = co_await slot->get_after_startup();
  if (!manager) co_return not_initialized(*slot);
  co_return (co_await manager->get_settings()).to_json();
}

}  // namespace app_lib::notifications::commands
