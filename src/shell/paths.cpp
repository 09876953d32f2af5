/*
 * Builds a Paths value from the environment or from given folders. The data and configuration
 * lookups take an absolute variable, else a folder under HOME, else an error text, which the
 * caller finds in the result's fields. The runtime folder may borrow the data folder's result, so
 * that one is settled first.
 */
#include "shell/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <format>

namespace app_lib::shell {

namespace {

// Unset, empty and relative values all become an empty path, which callers treat as not set.
std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path();
}

std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, std::string_view home_relative) {
  if (auto path = absolute_env(variable); !path.empty()) return path;
  auto home = absolute_env("HOME");
  if (home.empty()) {
    return std::unexpected(std::format("neither ${} nor $HOME is set to an absolute path", variable));
  }
  return home / home_relative;
}

}  // namespace

Paths resolve_paths(std::string_view identifier) {
  Paths paths;
  auto data_home = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (data_home) {
    paths.app_data_dir = *data_home / identifier;
  } else {
    paths.app_data_dir = std::unexpected(data_home.error());
  }
  paths.config_dir = xdg_dir("XDG_CONFIG_HOME", ".config");
  // The runtime folder must be a folder of ours; otherwise the data folder.
  auto runtime = absolute_env("XDG_RUNTIME_DIR");
  struct stat st {};
  if (!runtime.empty() && ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    paths.runtime_dir = runtime;
  } else {
    // This copies the error as well when no data folder was found.
    paths.runtime_dir = paths.app_data_dir;
  }
  return paths;
}

Paths fixed_paths(std::filesystem::path app_data_dir, std::filesystem::path config_dir) {
  Paths paths;
  // Copied before the next line moves the argument away.
  paths.runtime_dir = app_data_dir;
  paths.app_data_dir = std::move(app_data_dir);
  paths.config_dir = std::move(config_dir);
  return paths;
}

}  // namespace app_lib::shell
