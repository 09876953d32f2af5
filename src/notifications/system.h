#pragma once
// The desktop's notification facility (title and body only) and the system
// handler the manager talks to. The Linux facility is libnotify over the
// session bus; without a notification server a show fails with its error
// and nothing else is affected.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "notifications/types.h"

namespace app_lib::notifications {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Blocking: a round trip to the notification server.
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

// libnotify under the application name "Fennelstow". The body is escaped
// for notification markup when the server reads markup in bodies, so a
// meeting called "<b>x</b>" shows as written; the title (plain text in the
// protocol) goes as it is.
std::shared_ptr<Desktop> libnotify_desktop();

class SystemNotificationHandler {
 public:
  explicit SystemNotificationHandler(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

  // Title and body only. "Failed to show notification: {error}".
  boost::asio::awaitable<std::expected<void, std::string>> show_notification(const Notification& n) const;
  // No platform call: permission is recorded as granted.
  bool request_permission() const;
  void clear_notifications() const;
  bool query_system_dnd() const { return false; }

  const std::shared_ptr<Desktop>& desktop() const { return desktop_; }

 private:
  std::shared_ptr<Desktop> desktop_;
};

// The fallbacks' direct path: title and body through the facility, on the
// blocking pool. The error is the facility's own text.
boost::asio::awaitable<std::expected<void, std::string>> show_directly(std::shared_ptr<Desktop> desktop,
                                                                      std::string title, std::string body);

}  // namespace app_lib::notifications
