#pragma once
// ConsentManager: the owner of <config>/fennelstow/notifications.json, the
// only persistent state of the notifications. It keeps nothing in memory;
// every operation reads the file afresh. Saves write a temporary file and
// rename it over the old one, and every load-modify-save holds one
// process-wide lock, so a crash mid-save leaves the old settings or the new
// ones (never a short file that would reset the user's consent) and two
// concurrent setters never drop each other's change. A file whose content
// is damaged is kept aside under a new name, under that lock (the defaults
// serve until the next save); a link or a pipe in its place, or a file that
// cannot be read just now (its permissions, no descriptor left, an I/O
// error), is an error every operation reports, and no save replaces it
// until it reads again.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "notifications/types.h"

namespace app_lib::notifications {

inline constexpr char kSettingsFolder[] = "fennelstow";
inline constexpr char kSettingsFile[] = "notifications.json";

// The user's configuration folder, or the reason there is none.
using ConfigDir = std::function<std::expected<std::filesystem::path, std::string>()>;

class ConsentManager {
 public:
  // Creates the settings folder; "Could not find config directory" when
  // there is no configuration folder.
  static std::expected<std::shared_ptr<ConsentManager>, std::string> create(const ConfigDir& config_dir);

  const std::filesystem::path& path() const { return path_; }

  // Held around every read (with the keeping aside of a damaged file), every
  // load-modify-save and every save of the file in this process.
  static std::mutex& file_lock();

  // The defaults when there is no file, and when its content is damaged (it
  // is then kept aside, with a warning); an error naming the file when
  // something other than a regular file is there, the file cannot be read,
  // or the damaged file cannot be moved.
  boost::asio::awaitable<std::expected<NotificationSettings, std::string>> load_settings() const;
  boost::asio::awaitable<std::expected<void, std::string>> save_settings(NotificationSettings settings) const;
  boost::asio::awaitable<std::expected<void, std::string>> set_consent(bool consent) const;
  boost::asio::awaitable<std::expected<void, std::string>> set_system_permission(bool granted) const;
  boost::asio::awaitable<std::expected<void, std::string>> set_manual_dnd(bool enabled) const;
  // Load, save back, return what was saved.
  boost::asio::awaitable<std::expected<NotificationSettings, std::string>> get_settings_with_migration() const;

  // The blocking forms the above run on the blocking pool; each takes the
  // file's lock. A save reads the file first and refuses where a load would.
  std::expected<NotificationSettings, std::string> load_blocking() const;
  std::expected<void, std::string> save_blocking(const NotificationSettings& settings) const;

 private:
  // With the file's lock held.
  std::expected<NotificationSettings, std::string> load_locked() const;
  std::expected<void, std::string> write_locked(const NotificationSettings& settings) const;
  explicit ConsentManager(std::filesystem::path path) : path_(std::move(path)) {}
  boost::asio::awaitable<std::expected<void, std::string>> change(
      std::function<void(NotificationSettings&)> edit) const;

  std::filesystem::path path_;
};

}  // namespace app_lib::notifications
