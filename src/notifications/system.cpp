/*
 * Shows desktop notifications through libnotify and logs the handler's attempts.
 * SystemNotificationHandler::show_notification gives the title and body to show_directly, which
 * runs the blocking Desktop::show on the blocking pool; a failure comes back along the same path
 * and gains a prefix on the way. The libnotify implementation is one object shared by the process,
 * and its mutex lets one show run at a time.
 */
#include "notifications/system.h"

#include <libnotify/notify.h>

#include <mutex>
#include <utility>

#include "common/log.h"
#include "runtime/blocking.h"

namespace app_lib::notifications {

namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "app_lib::notifications::system";

struct GFreeString {
  gchar* text;
  ~GFreeString() { g_free(text); }
};

// The list and its strings belong to the caller, hence the full free. When the server gives no
// list, caps is null, the loop does not run and the answer is false.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* item = caps; item != nullptr; item = item->next) {
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

class LibnotifyDesktop final : public Desktop {
 public:
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    // Covers the check and the start together, so two pool threads cannot both find the library
    // not yet started.
    std::lock_guard lock(mutex_);
    if (!notify_is_initted() && !notify_init("Fennelstow")) {
      return std::unexpected(std::string("the notification library could not start"));
    }
    // A server without body markup shows the text as sent, so only then
    // does it go unescaped.
    GFreeString escaped{server_reads_body_markup() ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str())};
    NotifyNotification* notification = notify_notification_new(title.c_str(), escaped.text, nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    // The show has returned, so our reference can go before the result is examined; error is a
    // separate allocation and stays valid.
    g_object_unref(notification);
    if (!shown) {
      std::string why = error != nullptr && error->message != nullptr ? error->message : "the server did not answer";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(std::move(why));
    }
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Desktop> libnotify_desktop() {
  static std::shared_ptr<Desktop> desktop = std::make_shared<LibnotifyDesktop>();
  return desktop;
}

boost::asio::awaitable<std::expected<void, std::string>> show_directly(std::shared_ptr<Desktop> desktop,
                                                                      std::string title, std::string body) {
  // The closure owns the desktop and both strings, so the pool thread does not depend on the
  // lifetime of anything the caller holds.
  co_return co_await runtime::spawn_blocking(
      [desktop = std::move(desktop), title = std::move(title), body = std::move(body)] {
        return desktop->show(title, body);
      });
}

boost::asio::awaitable<std::expected<void, std::string>> SystemNotificationHandler::show_notification(
    const Notification& n) const {
  const std::string type = debug_form(n.notification_type);
  log::info(kTarget, "Attempting to show notification: {}", type);
  log::info(kTarget, "Notification type: {}", type);
  auto shown = co_await show_directly(desktop_, n.title, n.body);
  if (!shown) {
    log::error(kTarget, "Desktop notification failed: {}", shown.error());
    co_return std::unexpected("Failed to show notification: " + shown.error());
  }
  log::info(kTarget, "Notification shown: {}", type);
  co_return std::expected<void, std::string>{};
}

bool SystemNotificationHandler::request_permission() const {
  log::info(kTarget, "Requesting notification permission");
  log::info(kTarget, "Notification permission is granted automatically on this system");
  return true;
}

void SystemNotificationHandler::clear_notifications() const { log::info(kTarget, "Clearing all notifications"); }

}  // namespace app_lib::notifications
