/*
 * Decides whether a notification may be shown, changes the settings behind that decision and
 * starts a manager on demand. A session call takes the manager from the slot; the manager checks
 * the type's switch, makes sure it is initialized, applies the rules to a copy of the settings and
 * hands the notification to the system handler. The setters save through the consent manager first
 * and touch the in-memory copy only once that succeeds. A manager must go through create and then
 * initialize, and a command arriving during start-up waits until end_startup releases it.
 */
#include "notifications/manager.h"

#include <format>
#include <utility>

#include "common/log.h"

namespace app_lib::notifications {

namespace log = common::log;

namespace {
constexpr std::string_view kTarget = "app_lib::notifications::manager";
constexpr char kMaxReminder[] = "Meeting reminder cannot be more than 24 hours (1440 minutes)";
}  // namespace

// Manual mode wins outright, even with respect_do_not_disturb off. Otherwise the system reading
// counts only when that flag is on: manual off, respect off and system on gives false.
bool dnd_active(const NotificationSettings& settings, bool system_dnd) {
  if (settings.manual_dnd_mode) return true;
  if (settings.respect_do_not_disturb) return system_dnd;
  return false;
}

bool should_show(const NotificationSettings& settings, const Notification& n, bool system_dnd) {
  if (!settings.consent_given || !settings.system_permission_granted) return false;
  // A Critical notification passes this line under either kind of do-not-disturb, but it still
  // needs consent and permission above and its type switch below.
  if (dnd_active(settings, system_dnd) && n.priority != NotificationPriority::Critical) return false;
  // A type without a switch of its own yields no value and is shown.
  return type_switch(settings.notification_preferences, n.notification_type).value_or(true);
}

boost::asio::awaitable<std::expected<std::shared_ptr<NotificationManager>, std::string>> NotificationManager::create(
    Env env) {
  auto consent = ConsentManager::create(env.config_dir);
  if (!consent) co_return std::unexpected(std::move(consent.error()));
  // The constructor is private, which rules out make_shared, so the pointer is built from a plain
  // new.
  std::shared_ptr<NotificationManager> manager(new NotificationManager());
  manager->system_handler_ = std::make_shared<SystemNotificationHandler>(std::move(env.desktop));
  manager->consent_manager_ = std::move(*consent);
  auto settings = co_await manager->consent_manager_->get_settings_with_migration();
  // A failed read does not fail creation: the manager starts on default settings in memory.
  manager->current_settings_ = settings.value_or(NotificationSettings{});
  log::info(kTarget, "NotificationManager created successfully");
  co_return manager;
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::initialize() {
  // Held until the function returns, so a second caller waits here, then finds the flag set and
  // leaves without repeating the work. Calling is_initialized() from inside would wait on this
  // same lock forever.
  runtime::MutexGuard guard = co_await initialized_lock_.lock();
  if (initialized_) co_return std::expected<void, std::string>{};
  log::info(kTarget, "Initializing notification system...");
  auto first = co_await consent_manager_->load_settings();
  // This load only decides the log line; missing consent does not stop initialization.
  if (!first || !first->consent_given) {
    log::info(kTarget, "First launch detected, notification consent will be requested by UI");
  }
  auto second = co_await consent_manager_->load_settings();
  if (!second || !second->system_permission_granted) {
    system_handler_->request_permission();
    if (auto saved = co_await consent_manager_->set_system_permission(true); !saved) co_return saved;
    log::info(kTarget, "System notification permission granted");
  }
  // Set last, so an early return on a failed save leaves it false and the next call tries again.
  initialized_ = true;
  log::info(kTarget, "Notification system initialized successfully");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<bool> NotificationManager::is_initialized() {
  runtime::MutexGuard guard = co_await initialized_lock_.lock();
  co_return initialized_;
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::set_consent(bool consent) {
  // On a failed save the error goes back before the in-memory copy is touched, so the rules keep
  // using the old value.
  if (auto saved = co_await consent_manager_->set_consent(consent); !saved) co_return saved;
  {
    runtime::MutexGuard guard = co_await settings_lock_.lock();
    current_settings_.consent_given = consent;
  }
  log::info(kTarget, "User consent set to: {}", consent);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::set_manual_dnd(bool enabled) {
  if (auto saved = co_await consent_manager_->set_manual_dnd(enabled); !saved) co_return saved;
  {
    runtime::MutexGuard guard = co_await settings_lock_.lock();
    current_settings_.manual_dnd_mode = enabled;
  }
  log::info(kTarget, "Manual DND mode set to: {}", enabled);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<bool, std::string>> NotificationManager::request_permission() {
  const bool granted = system_handler_->request_permission();
  // A refusal is recorded too and comes back as the value false; an error means that saving
  // failed.
  if (auto saved = co_await consent_manager_->set_system_permission(granted); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  runtime::MutexGuard guard = co_await settings_lock_.lock();
  current_settings_.system_permission_granted = granted;
  co_return granted;
}

boost::asio::awaitable<NotificationSettings> NotificationManager::get_settings() {
  runtime::MutexGuard guard = co_await settings_lock_.lock();
  co_return current_settings_;
}

boost::asio::awaitable<bool> NotificationManager::is_dnd_active() {
  // get_settings() returns a copy and releases its lock, so the desktop query below runs with no
  // lock held.
  NotificationSettings settings = co_await get_settings();
  co_return dnd_active(settings, system_handler_->query_system_dnd());
}

boost::asio::awaitable<bool> NotificationManager::should_show_notification(const Notification& n) {
  // One reading serves every rule, the do-not-disturb test included.
  NotificationSettings settings = co_await get_settings();
  co_return should_show(settings, n, system_handler_->query_system_dnd());
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::show_notification(Notification n) {
  // is_initialized() has released its lock by the time initialize() takes it. Another caller may
  // finish in between, which is harmless because initialize() checks the flag again.
  if (!co_await is_initialized()) {
    if (auto ready = co_await initialize(); !ready) co_return ready;
  }
  const std::string type = debug_form(n.notification_type);
  if (!co_await should_show_notification(n)) {
    log::info(kTarget, "Skipping notification due to settings: {}", type);
    // A suppressed notification counts as success, so callers cannot tell it from a shown one
    // except in the log.
    co_return std::expected<void, std::string>{};
  }
  log::info(kTarget, "Showing notification: {}", type);
  co_return co_await system_handler_->show_notification(n);
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::show_recording_started(
    std::optional<std::string> name) {
  // Checked ahead of show_notification() so that a switched-off type returns before any
  // initialization is attempted.
  const bool enabled = (co_await get_settings()).notification_preferences.show_recording_started;
  log::info(kTarget, "🔔 Checking notification settings - show_recording_started: {}", enabled);
  if (!enabled) {
    log::info(kTarget, "🚫 Recording started notification is disabled, skipping");
    co_return std::expected<void, std::string>{};
  }
  log::info(kTarget, "✅ Recording started notification is enabled, showing notification");
  co_return co_await show_notification(Notification::recording_started(name));
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::show_recording_stopped() {
  if (!(co_await get_settings()).notification_preferences.show_recording_stopped) {
    co_return std::expected<void, std::string>{};
  }
  co_return co_await show_notification(Notification::recording_stopped());
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::show_test_notification() {
  co_return co_await system_handler_->show_notification(Notification::test());
}

boost::asio::awaitable<std::expected<void, std::string>> NotificationManager::update_settings(
    NotificationSettings settings) {
  log::info(kTarget, "📝 Updating notification settings:");
  log::info(kTarget, "   show_recording_started: {}", settings.notification_preferences.show_recording_started);
  log::info(kTarget, "   show_recording_stopped: {}", settings.notification_preferences.show_recording_stopped);
  // The whole list is checked before anything is saved, so one bad entry leaves file and memory
  // unchanged. 1440 passes and 1441 is refused; an empty list passes.
  for (std::uint64_t minutes : settings.notification_preferences.meeting_reminder_minutes) {
    if (minutes > 1440) co_return std::unexpected(std::string(kMaxReminder));
  }
  // Passes a copy, since the same settings are still needed for the in-memory assignment below.
  // The whole set is replaced, consent and permission flags included.
  if (auto saved = co_await consent_manager_->save_settings(settings); !saved) co_return saved;
  log::info(kTarget, "💾 Settings saved to disk");
  {
    runtime::MutexGuard guard = co_await settings_lock_.lock();
    current_settings_ = std::move(settings);
  }
  log::info(kTarget, "✅ Notification settings updated successfully");
  co_return std::expected<void, std::string>{};
}

// --- The slot and the entry points ---------------------------------------------

boost::asio::awaitable<std::shared_ptr<NotificationManager>> Slot::get() {
  // The lock covers only the copy of the pointer; the result is null until a manager has been
  // stored.
  runtime::MutexGuard guard = co_await lock.lock();
  co_return manager;
}

boost::asio::awaitable<void> Slot::store(std::shared_ptr<NotificationManager> next) {
  runtime::MutexGuard guard = co_await lock.lock();
  manager = std::move(next);
}

// Called before the task is spawned, so that no command can slip in, see no start-up running and
// read an empty slot without waiting. It also clears the error of an earlier attempt.
void Slot::begin_startup() {
  std::lock_guard guard(startup_mutex_);
  starting_ = true;
  startup_error_.reset();
}

// The manager must be stored before this is called, because woken commands read the slot at once.
void Slot::end_startup(std::optional<std::string> error) {
  std::vector<runtime::Sender<bool>> waiters;
  {
    std::lock_guard guard(startup_mutex_);
    starting_ = false;
    startup_error_ = std::move(error);
    // Moved out under the mutex so the senders are destroyed after it is released, and waking a
    // receiver never happens with it held.
    waiters.swap(startup_waiters_);
  }
  // Dropping the senders ends every waiting receive.
  waiters.clear();
}

boost::asio::awaitable<std::shared_ptr<NotificationManager>> Slot::get_after_startup() {
  std::optional<runtime::Receiver<bool>> ended;
  {
    // Testing the flag and adding the sender under one hold prevents a lost wake-up: end_startup()
    // either runs first and clears the flag, or finds this sender in the list. The block ends
    // before the wait, so the mutex is not held across a suspension.
    std::lock_guard guard(startup_mutex_);
    if (starting_) {
      auto [tx, rx] = runtime::channel<bool>();
      startup_waiters_.push_back(std::move(tx));
      ended.emplace(std::move(rx));
    }
  }
  // The outcome is ignored because both a finished start-up and a timeout lead to the same read of
  // the slot, which may still give null.
  if (ended) (void)co_await ended->recv_for(startup_wait);
  co_return co_await get();
}

std::optional<std::string> Slot::startup_error() {
  std::lock_guard guard(startup_mutex_);
  return startup_error_;
}

boost::asio::awaitable<std::expected<std::shared_ptr<NotificationManager>, std::string>> initialize_notification_manager(
    Env env) {
  log::info(kTarget, "Initializing notification manager...");
  auto manager = co_await NotificationManager::create(std::move(env));
  if (!manager) co_return manager;
  // If initialization fails, the new manager is dropped with this frame and only the error is
  // returned.
  if (auto ready = co_await (*manager)->initialize(); !ready) co_return std::unexpected(std::move(ready.error()));
  log::info(kTarget, "Notification manager initialized successfully");
  co_return manager;
}

namespace {

// The fallback when no manager can be had: only the type's own switch in
// the file counts.
boost::asio::awaitable<std::expected<void, std::string>> fallback(const Env& env, bool started,
                                                                 const std::optional<std::string>& name) {
  auto consent = ConsentManager::create(env.config_dir);
  if (!consent) co_return std::unexpected(std::move(consent.error()));
  // The local shared pointer must outlive this wait, since the load runs elsewhere on a bare this
  // pointer. Unreadable settings fall back to the defaults.
  NotificationSettings settings = (co_await (*consent)->load_settings()).value_or(NotificationSettings{});
  const auto& prefs = settings.notification_preferences;
  // Only the switch for the requested kind is looked at: with started false and
  // show_recording_stopped false, the call returns success and shows nothing.
  if (started ? !prefs.show_recording_started : !prefs.show_recording_stopped) {
    if (started) {
      log::info(kTarget, "Recording started notification is disabled in settings, skipping fallback");
    } else {
      log::info(kTarget, "Recording stopped notification is disabled in settings, skipping fallback");
    }
    co_return std::expected<void, std::string>{};
  }
  Notification n = started ? Notification::recording_started(name) : Notification::recording_stopped();
  log::info(kTarget, "Showing the {} notification directly", started ? "session started" : "session ended");
  auto shown = co_await show_directly(env.desktop, n.title, n.body);
  if (!shown) {
    log::error(kTarget, "Failed to show fallback notification: {}", shown.error());
    co_return std::unexpected("Failed to show notification: " + shown.error());
  }
  log::info(kTarget, "Successfully showed fallback notification");
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> show_recording_started_notification(
    std::shared_ptr<Slot> slot, std::optional<std::string> meeting_name) {
  log::info(kTarget, "Attempting to show recording started notification for meeting: {}",
            meeting_name ? std::format("Some({:?})", *meeting_name) : std::string("None"));
  // The local pointer keeps this manager alive through the call even if another is stored
  // meanwhile.
  if (auto manager = co_await slot->get()) {
    log::info(kTarget, "Notification manager found, showing recording started notification");
    co_return co_await manager->show_recording_started(std::move(meeting_name));
  }
  log::info(kTarget, "Notification manager not initialized, initializing now...");
  auto created = co_await initialize_notification_manager(slot->env);
  if (!created) {
    log::error(kTarget, "Failed to initialize notification manager: {}", created.error());
    // The name has not been moved from on this path, and the awaited call can borrow it and the
    // slot's env because this frame holds both. The slot stays empty here, so a later start
    // notification tries again.
    co_return co_await fallback(slot->env, true, meeting_name);
  }
  co_await slot->store(std::move(*created));
  log::info(kTarget, "Notification manager initialized, showing notification...");
  auto manager = co_await slot->get();
  if (!manager) {
    log::error(kTarget, "Manager still not available after initialization");
    co_return std::expected<void, std::string>{};
  }
  co_return co_await manager->show_recording_started(std::move(meeting_name));
}

boost::asio::awaitable<std::expected<void, std::string>> show_recording_stopped_notification(std::shared_ptr<Slot> slot) {
  // Unlike the start path, this one never creates a manager; without one it goes straight to the
  // fallback, which ignores the name for a stop.
  if (auto manager = co_await slot->get()) co_return co_await manager->show_recording_stopped();
  log::info(kTarget, "Notification manager not initialized for stop notification, using fallback...");
  co_return co_await fallback(slot->env, false, std::nullopt);
}

}  // namespace app_lib::notifications
