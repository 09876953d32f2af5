#include "shell/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <format>

#include "common/json.h"
#include "common/private_files.h"

namespace app_lib::shell {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::atomic<unsigned> g_temp_counter{0};

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  const auto folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) ec = common::private_files::create_directories(folder);
  if (ec) return std::unexpected(std::format("Failed to create folder {}: {}", folder.string(), ec.message()));

  const auto temp = folder / std::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                         g_temp_counter.fetch_add(1, std::memory_order_relaxed));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(std::format("Failed to create {}: {}", temp.string(), errno_text(errno)));
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    const int error = errno;
    ::close(fd.release());
    ::unlink(temp.c_str());
    return std::unexpected(std::format("Failed to {} {}: {}", what, path.string(), errno_text(error)));
  };
  if (!write_all(fd.get(), text)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::format("Failed to write {}: {}", path.string(), errno_text(error)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::format("Failed to replace {}: {}", path.string(), errno_text(error)));
  }
  // The rename itself is durable only once the folder is.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  const std::string prefix = std::format(".{}.tmp-", path.filename().string());
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // ".<name>.tmp-<pid>-<counter>"
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
    if (pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its writer may still rename it
    ::unlink(it->path().c_str());
  }
}

std::expected<nlohmann::ordered_json, std::string> read_store_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return nlohmann::ordered_json::object();
    return std::unexpected(std::format("Failed to read store file {}: {}", path.string(), errno_text(errno)));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::format("Failed to read store file {}: {}", path.string(), errno_text(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > common::kJsonDefaultMaxBytes) {
      return std::unexpected(std::format("Store file {} is too large", path.string()));
    }
  }
  auto parsed = common::parse_strict(text);
  if (!parsed) return std::unexpected(std::format("Failed to parse store file {}: {}", path.string(), parsed.error()));
  if (!parsed->is_object()) {
    return std::unexpected(std::format("Store file {} does not hold a JSON object", path.string()));
  }
  return std::move(*parsed);
}

Store::Store(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<nlohmann::ordered_json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return std::optional<nlohmann::ordered_json>(std::in_place, *it);
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

void Store::set(std::string_view key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  data_[std::string(key)] = std::move(value);
}

bool Store::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  return data_.erase(std::string(key)) > 0;
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  data_ = nlohmann::ordered_json::object();
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

nlohmann::ordered_json Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::expected<void, std::string> Store::save() const {
  // Saves run one at a time and each writes what it saw last, so the file
  // always ends with the newest content.
  std::lock_guard order(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = data_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return write_file_atomically(path_, text);
}

std::expected<void, std::string> Store::reload() {
  std::lock_guard order(save_mutex_);
  auto data = read_store_file(path_);
  if (!data) return std::unexpected(std::move(data.error()));
  std::lock_guard lock(mutex_);
  data_ = std::move(*data);
  return {};
}

std::expected<std::shared_ptr<Store>, std::string> StoreRegistry::open(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::format("Store path {} is not absolute", path.string()));
  const auto key = path.lexically_normal();
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(key); it != stores_.end()) return it->second;
  remove_stale_temporaries(key);
  auto store = std::make_shared<Store>(key);
  if (auto loaded = store->reload(); !loaded) return std::unexpected(std::move(loaded.error()));
  stores_.emplace(key, store);
  return store;
}

}  // namespace app_lib::shell
