#include "notifications/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <format>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/durable_rename.h"
#include "common/log.h"
#include "runtime/blocking.h"

namespace app_lib::notifications {

namespace fs = std::filesystem;
namespace log = common::log;

namespace {

constexpr std::string_view kTarget = "app_lib::notifications::settings";
// Far above any settings file we write; a bigger one is not ours.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// Held around every load-modify-save and every save of the file.
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string temp_prefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

// Temporary files left by a writer that died before its rename.
void remove_stale_temps(const fs::path& path) {
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still rename it
    fs::remove(entry.path(), ec);
  }
}

}  // namespace

std::expected<void, std::string> write_file_whole(const fs::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  const fs::path temp = path.parent_path() / std::format("{}{}-{}", temp_prefix(path), ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(errno_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(error));
  }
  if (std::error_code ec = common::rename_durably(temp, path)) {
    ::unlink(temp.c_str());
    return std::unexpected(ec.message());
  }
  return {};
}

std::expected<std::shared_ptr<ConsentManager>, std::string> ConsentManager::create(const ConfigDir& config_dir) {
  auto dir = config_dir ? config_dir() : std::expected<fs::path, std::string>(std::unexpected(std::string()));
  if (!dir) return std::unexpected(std::string("Could not find config directory"));
  fs::path folder = *dir / kSettingsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  remove_stale_temps(folder / kSettingsFile);
  return std::shared_ptr<ConsentManager>(new ConsentManager(folder / kSettingsFile));
}

std::expected<NotificationSettings, std::string> ConsentManager::load_blocking() const {
  std::error_code ec;
  if (!fs::exists(path_, ec) || ec) {
    log::info(kTarget, "No notification settings file found, using defaults");
    return NotificationSettings{};
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::unexpected(std::format("could not open {}", path_.string()));
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::unexpected(std::format("could not read {}", path_.string()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return std::unexpected(std::string("the settings file is larger than 1 MiB"));
  auto settings = parse_settings_file(text);
  if (!settings) return std::unexpected(std::move(settings.error()));
  log::info(kTarget, "Loaded notification settings from disk");
  return settings;
}

std::expected<void, std::string> ConsentManager::save_blocking(const NotificationSettings& settings) const {
  if (auto written = write_file_whole(path_, settings_file_text(settings)); !written) return written;
  log::info(kTarget, "Saved notification settings to disk");
  return {};
}

boost::asio::awaitable<std::expected<NotificationSettings, std::string>> ConsentManager::load_settings() const {
  co_return co_await runtime::spawn_blocking([this] { return load_blocking(); });
}

boost::asio::awaitable<std::expected<void, std::string>> ConsentManager::save_settings(
    NotificationSettings settings) const {
  co_return co_await runtime::spawn_blocking([this, settings = std::move(settings)] {
    std::lock_guard lock(file_lock());
    return save_blocking(settings);
  });
}

boost::asio::awaitable<std::expected<void, std::string>> ConsentManager::change(
    std::function<void(NotificationSettings&)> edit) const {
  co_return co_await runtime::spawn_blocking([this, edit = std::move(edit)]() -> std::expected<void, std::string> {
    std::lock_guard lock(file_lock());
    NotificationSettings settings = load_blocking().value_or(NotificationSettings{});
    edit(settings);
    return save_blocking(settings);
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
    NotificationSettings settings = load_blocking().value_or(NotificationSettings{});
    if (auto saved = save_blocking(settings); !saved) return std::unexpected(std::move(saved.error()));
    return settings;
  });
}

}  // namespace app_lib::notifications
