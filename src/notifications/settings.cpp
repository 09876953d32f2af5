#include "notifications/settings.h"

#include <format>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/data_file.h"
#include "common/log.h"
#include "runtime/blocking.h"

namespace app_lib::notifications {

namespace fs = std::filesystem;
namespace log = common::log;
namespace data_file = common::data_file;

namespace {

constexpr std::string_view kTarget = "app_lib::notifications::settings";
// Far above any settings file we write; a bigger one is not ours.
constexpr std::size_t kMaxFileBytes = 1u << 20;

}  // namespace

// No hold waits on anything but the disk: the read refuses a pipe instead
// of waiting on it.
std::mutex& ConsentManager::file_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::shared_ptr<ConsentManager>, std::string> ConsentManager::create(const ConfigDir& config_dir) {
  auto dir = config_dir ? config_dir() : std::expected<fs::path, std::string>(std::unexpected(std::string()));
  if (!dir) return std::unexpected(std::string("Could not find config directory"));
  fs::path folder = *dir / kSettingsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  {
    // What a killed writer left, whichever process it was: no save runs
    // while the lock is held.
    std::lock_guard lock(file_lock());
    data_file::remove_temporaries(folder / kSettingsFile);
  }
  return std::shared_ptr<ConsentManager>(new ConsentManager(folder / kSettingsFile));
}

std::expected<NotificationSettings, std::string> ConsentManager::load_locked() const {
  auto text = data_file::read(path_, kMaxFileBytes);
  if (text && !*text) {
    log::info(kTarget, "No notification settings file found, using defaults");
    return NotificationSettings{};
  }
  // A link or a pipe in its place, or a file that cannot be read just now
  // (its permissions, no descriptor left, an I/O error), is refused and left
  // alone; every writer stops on it too rather than replace the person's
  // settings with the defaults.
  if (!text && text.error().problem != data_file::ReadProblem::too_large) {
    return std::unexpected(std::move(text.error().text));
  }
  std::expected<NotificationSettings, std::string> settings = std::unexpected(std::string());
  if (text) {
    settings = parse_settings_file(**text);
  } else {
    settings = std::unexpected(std::move(text.error().text));
  }
  if (settings) {
    log::info(kTarget, "Loaded notification settings from disk");
    return settings;
  }
  // Damaged or torn: kept for the person under a new name; the defaults
  // serve until the next save writes a fresh file. The lock is held, so no
  // save can have put a good file here since the read.
  auto kept = data_file::set_aside(path_);
  if (!kept) return std::unexpected(std::format("{} ({})", settings.error(), kept.error()));
  log::warn(kTarget, "Notification settings in {} are damaged ({}); kept the file as {} and using the defaults",
            path_.string(), settings.error(), kept->filename().string());
  return NotificationSettings{};
}

std::expected<void, std::string> ConsentManager::write_locked(const NotificationSettings& settings) const {
  if (auto written = data_file::write(path_, settings_file_text(settings)); !written) return written;
  log::info(kTarget, "Saved notification settings to disk");
  return {};
}

std::expected<NotificationSettings, std::string> ConsentManager::load_blocking() const {
  std::lock_guard lock(file_lock());
  return load_locked();
}

std::expected<void, std::string> ConsentManager::save_blocking(const NotificationSettings& settings) const {
  std::lock_guard lock(file_lock());
  // Only over a file that reads (or a damaged one, now kept aside): the
  // person's settings in a file that cannot be read just now are kept.
  if (auto current = load_locked(); !current) return std::unexpected(std::move(current.error()));
  return write_locked(settings);
}

boost::asio::awaitable<std::expected<NotificationSettings, std::string>> ConsentManager::load_settings() const {
  co_return co_await runtime::spawn_blocking([this] { return load_blocking(); });
}

boost::asio::awaitable<std::expected<void, std::string>> ConsentManager::save_settings(
    NotificationSettings settings) const {
  co_return co_await runtime::spawn_blocking(
      [this, settings = std::move(settings)] { return save_blocking(settings); });
}

boost::asio::awaitable<std::expected<void, std::string>> ConsentManager::change(
    std::function<void(NotificationSettings&)> edit) const {
  co_return co_await runtime::spawn_blocking([this, edit = std::move(edit)]() -> std::expected<void, std::string> {
    std::lock_guard lock(file_lock());
    auto settings = load_locked();
    if (!settings) return std::unexpected(std::move(settings.error()));
    edit(*settings);
    return write_locked(*settings);
  });
}

boost::asio::awaitable<std::expected<void, std::string>> ConsentManager::set_consent(bool consent) const {
  auto done = co_await change([consent](NotificationSettings& s) { s.consent_given = consent; });
  if (done) log::info(kTarget, "Updated notification consent: {}", consent);
  co_return done;
}

boost::asio::awaitable<std::expected<void, std::string>> ConsentManager::set_system_permission(bool granted) const {
  auto done = co_await change([granted](NotificationSettings& s) { s.system_permission_granted = granted; });
  if (done) log::info(kTarget, "Updated system notification permission: {}", granted);
  co_return done;
}

boost::asio::awaitable<std::expected<void, std::string>> ConsentManager::set_manual_dnd(bool enabled) const {
  auto done = co_await change([enabled](NotificationSettings& s) { s.manual_dnd_mode = enabled; });
  if (done) log::info(kTarget, "Set manual DND mode: {}", enabled);
  co_return done;
}

boost::asio::awaitable<std::expected<NotificationSettings, std::string>> ConsentManager::get_settings_with_migration()
    const {
  co_return co_await runtime::spawn_blocking([this]() -> std::expected<NotificationSettings, std::string> {
    std::lock_guard lock(file_lock());
    auto settings = load_locked();
    if (!settings) return settings;
    if (auto saved = write_locked(*settings); !saved) return std::unexpected(std::move(saved.error()));
    return settings;
  });
}

}  // namespace app_lib::notifications
