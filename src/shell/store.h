#pragma once
// Key-value store files: one JSON object per file, cached in memory once per
// path so that every writer in the process shares it (two writers of one
// file never drop each other's keys). A missing file reads as an empty
// object; a file that does not parse as an object is an open error.
// save() writes the whole object as 2-space indented JSON to a temporary
// file beside it, syncs it and renames it over the old one, so a crash
// leaves either the old or the new content, never a mix.
//
// A store file whose content is damaged (does not parse, a repeated key,
// not an object, too large) is kept aside under a new name on its first open
// and the store starts empty, so the next save writes a fresh file and
// nothing the user had is destroyed. Something that is not a regular file (a
// link, a named pipe, a folder) and a file that cannot be read just now (its
// permissions, no descriptor or memory left, an I/O error) are open errors
// and are left where they are: no store is handed out for them, so nothing
// can be saved over them, and the next open reads the file again.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::shell {

class Store {
 public:
  // Use StoreRegistry::open; this reads nothing.
  explicit Store(std::filesystem::path path);
  Store(std::filesystem::path path, nlohmann::ordered_json data);

  const std::filesystem::path& path() const noexcept { return path_; }

  std::optional<nlohmann::ordered_json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Keeps the key's position when it exists, appends it otherwise.
  void set(std::string_view key, nlohmann::ordered_json value);
  // true when the key was there.
  bool erase(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;
  nlohmann::ordered_json snapshot() const;

  // Writes the current content to the file (creating its folder).
  std::expected<void, std::string> save() const;
  // Replaces the cached content with the file's; on error the cache stays.
  std::expected<void, std::string> reload();

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;       // guards data_
  mutable std::mutex save_mutex_;  // orders whole saves, taken before mutex_
  nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
};

class StoreRegistry {
 public:
  // The one Store of this path, loaded on first use (after removing what
  // killed writers left behind). Relative paths are refused: the caller
  // resolves them against its folder.
  std::expected<std::shared_ptr<Store>, std::string> open(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// Reads a whole store file: an empty object when the file is absent.
std::expected<nlohmann::ordered_json, std::string> read_store_file(const std::filesystem::path& path);

}  // namespace app_lib::shell
