#pragma once
// The notification manager: nothing but the test notification reaches the
// desktop unless consent and permission are recorded, do-not-disturb does
// not hold it back and its type is switched on. It keeps an in-memory copy
// of the settings for the rules and writes every change to the file first.
//
// Locks, taken in this order when more than one is held: the slot, then
// is_initialized, then the settings. All three are the runtime's FIFO async
// mutex rather than read-write locks: every hold is a copy or an assignment
// (the slot hands out a shared pointer, so a manager in use stays alive
// while a newer one is stored), never a wait on the desktop or the disk,
// so readers gain nothing from sharing. initialize() alone holds
// is_initialized across its file work, which is what makes a second
// concurrent call wait for the first.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "notifications/settings.h"
#include "notifications/system.h"
#include "notifications/types.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"

namespace app_lib::notifications {

// What a manager is made from: the desktop facility and the configuration
// folder. The application's are libnotify and the shell's folder.
struct Env {
  std::shared_ptr<Desktop> desktop;
  ConfigDir config_dir;
};

class NotificationManager {
 public:
  static boost::asio::awaitable<std::expected<std::shared_ptr<NotificationManager>, std::string>> create(Env env);

  boost::asio::awaitable<std::expected<void, std::string>> initialize();
  boost::asio::awaitable<std::expected<void, std::string>> set_consent(bool consent);
  boost::asio::awaitable<std::expected<void, std::string>> set_manual_dnd(bool enabled);
  boost::asio::awaitable<std::expected<bool, std::string>> request_permission();
  boost::asio::awaitable<bool> is_dnd_active();
  boost::asio::awaitable<bool> should_show_notification(const Notification& n);
  boost::asio::awaitable<std::expected<void, std::string>> show_notification(Notification n);
  boost::asio::awaitable<std::expected<void, std::string>> show_recording_started(std::optional<std::string> name);
  boost::asio::awaitable<std::expected<void, std::string>> show_recording_stopped();
  boost::asio::awaitable<std::expected<void, std::string>> show_test_notification();
  boost::asio::awaitable<std::expected<void, std::string>> update_settings(NotificationSettings settings);
  boost::asio::awaitable<NotificationSettings> get_settings();
  boost::asio::awaitable<bool> is_initialized();

  const SystemNotificationHandler& system_handler() const { return *system_handler_; }
  const ConsentManager& consent_manager() const { return *consent_manager_; }

 private:
  NotificationManager() = default;

  std::shared_ptr<SystemNotificationHandler> system_handler_;
  std::shared_ptr<ConsentManager> consent_manager_;
  runtime::AsyncMutex settings_lock_;
  NotificationSettings current_settings_;  // guarded by settings_lock_
  runtime::AsyncMutex initialized_lock_;
  bool initialized_ = false;  // guarded by initialized_lock_
};

// The rules on one reading of the settings.
bool dnd_active(const NotificationSettings& settings, bool system_dnd);
bool should_show(const NotificationSettings& settings, const Notification& n, bool system_dnd);

// How long a command that needs the manager waits for a start-up task that
// is still making it (the first commands of a page can come before it ends).
inline constexpr std::chrono::milliseconds kStartupWait{5000};

// The process's one manager; registered empty, filled by the start-up task,
// a lazy start or the manual command, never emptied.
struct Slot {
  Env env;  // set before the application runs
  runtime::AsyncMutex lock;
  std::shared_ptr<NotificationManager> manager;  // guarded by lock

  boost::asio::awaitable<std::shared_ptr<NotificationManager>> get();
  boost::asio::awaitable<void> store(std::shared_ptr<NotificationManager> manager);

  // The start-up task: begun before it is spawned, ended once it has stored
  // its manager or failed (with the reason).
  void begin_startup();
  void end_startup(std::optional<std::string> error = std::nullopt);
  // get(), after waiting up to startup_wait for a start-up task still
  // running.
  boost::asio::awaitable<std::shared_ptr<NotificationManager>> get_after_startup();
  std::chrono::milliseconds startup_wait = kStartupWait;
  // Why the start-up task failed; none while it runs or when it succeeded.
  std::optional<std::string> startup_error();

 private:
  std::mutex startup_mutex_;
  bool starting_ = false;                     // guarded by startup_mutex_
  std::optional<std::string> startup_error_;  // guarded by startup_mutex_
  // One per waiting command; dropped when the start-up ends, which wakes it.
  std::vector<runtime::Sender<bool>> startup_waiters_;  // guarded by startup_mutex_
};

// A new, initialized manager; stored nowhere.
boost::asio::awaitable<std::expected<std::shared_ptr<NotificationManager>, std::string>> initialize_notification_manager(
    Env env);
// The session entry points; their callers log a failure and carry on.
boost::asio::awaitable<std::expected<void, std::string>> show_recording_started_notification(
    std::shared_ptr<Slot> slot, std::optional<std::string> meeting_name);
boost::asio::awaitable<std::expected<void, std::string>> show_recording_stopped_notification(std::shared_ptr<Slot> slot);

}  // namespace app_lib::notifications
