#include "shell/store.h"

#include <format>

#include "common/data_file.h"
#include "common/json.h"
#include "common/log.h"

namespace app_lib::shell {

namespace {

namespace data_file = common::data_file;

constexpr std::string_view kTarget = "app_lib::shell::store";

struct ReadFailure {
  std::string text;
  // The content itself is damaged (rather than something other than a file
  // being there, or a file that could not be read just now): keeping it
  // aside cures it.
  bool damaged = false;
};

std::expected<nlohmann::ordered_json, ReadFailure> read_store(const std::filesystem::path& path) {
  auto text = data_file::read(path, common::kJsonDefaultMaxBytes);
  if (!text) {
    switch (text.error().problem) {
      case data_file::ReadProblem::not_a_file:
        return std::unexpected(ReadFailure{"Store file " + text.error().text, false});
      case data_file::ReadProblem::unreadable:
        return std::unexpected(ReadFailure{std::move(text.error().text), false});
      case data_file::ReadProblem::too_large:
        break;
    }
    return std::unexpected(ReadFailure{text.error().text, true});
  }
  if (!*text) return nlohmann::ordered_json::object();
  auto parsed = common::parse_strict(**text);
  if (!parsed) {
    return std::unexpected(
        ReadFailure{std::format("Failed to parse store file {}: {}", path.string(), parsed.error()), true});
  }
  if (!parsed->is_object()) {
    return std::unexpected(ReadFailure{std::format("Store file {} does not hold a JSON object", path.string()), true});
  }
  return std::move(*parsed);
}

// A first open: a damaged file is kept aside and the store starts empty.
std::expected<nlohmann::ordered_json, std::string> load_or_set_aside(const std::filesystem::path& path) {
  auto data = read_store(path);
  if (data) return std::move(*data);
  const std::string& error = data.error().text;
  if (!data.error().damaged) return std::unexpected(error);
  auto kept = data_file::set_aside(path);
  if (!kept) return std::unexpected(std::format("{} ({})", error, kept.error()));
  common::log::warn(kTarget, "{}; kept it as {} and starting from an empty store", error, kept->filename().string());
  return nlohmann::ordered_json::object();
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> read_store_file(const std::filesystem::path& path) {
  auto data = read_store(path);
  if (!data) return std::unexpected(std::move(data.error().text));
  return std::move(*data);
}

Store::Store(std::filesystem::path path) : path_(std::move(path)) {}

Store::Store(std::filesystem::path path, nlohmann::ordered_json data) : path_(std::move(path)), data_(std::move(data)) {}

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
  return data_file::write(path_, text);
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
  // No save of this file can be under way: its store is not handed out yet.
  // The reads below cannot wait (no pipe is opened), so holding the
  // registry's lock across them holds up no other store for long.
  data_file::remove_temporaries(key);
  auto data = load_or_set_aside(key);
  if (!data) return std::unexpected(std::move(data.error()));
  auto store = std::make_shared<Store>(key, std::move(*data));
  stores_.emplace(key, store);
  return store;
}

}  // namespace app_lib::shell
