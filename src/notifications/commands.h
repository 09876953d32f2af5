/*
 * Declares coroutines that share one return type, so a caller can handle them alike: await the
 * result, then take either the ordered JSON, whose keys keep their insertion order, or the error
 * text. Each takes the slot as a shared pointer by value, which keeps it alive in the coroutine
 * frame while the command is suspended. No manager appears in the signatures, so the slot is the
 * route to one.
 */
#pragma once
// The fourteen notification commands over the manager slot. Results are the
// JSON the front end receives (null for none); errors are the texts it shows.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "notifications/manager.h"

namespace app_lib::notifications::commands {

using Result = std::expected<nlohmann::ordered_json, std::string>;
using SlotPtr = std::shared_ptr<Slot>;

inline constexpr char kNotInitialized[] = "Notification manager not initialized";

boost::asio::awaitable<Result> get_notification_stats(SlotPtr slot);
boost::asio::awaitable<Result> test_notification_with_auto_consent(SlotPtr slot);
boost::asio::awaitable<Result> initialize_notification_manager_manual(SlotPtr slot);
boost::asio::awaitable<Result> is_notification_system_ready(SlotPtr slot);
boost::asio::awaitable<Result> clear_notifications(SlotPtr slot);
boost::asio::awaitable<Result> set_notification_consent(SlotPtr slot, bool consent);
boost::asio::awaitable<Result> set_manual_dnd(SlotPtr slot, bool enabled);
boost::asio::awaitable<Result> get_system_dnd_status(SlotPtr slot);
boost::asio::awaitable<Result> is_dnd_active(SlotPtr slot);
boost::asio::awaitable<Result> show_test_notification(SlotPtr slot);
// Taken by value, like the settings below, so the coroutine frame owns the data across
// suspensions.
boost::asio::awaitable<Result> show_notification(SlotPtr slot, Notification notification);
boost::asio::awaitable<Result> request_notification_permission(SlotPtr slot);
boost::asio::awaitable<Result> set_notification_settings(SlotPtr slot, NotificationSettings settings);
boost::asio::awaitable<Result> get_notification_settings(SlotPtr slot);

}  // namespace app_lib::notifications::commands
