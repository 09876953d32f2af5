#pragma once
// Per-user folders. The application data folder is
// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>); the user
// configuration folder is $XDG_CONFIG_HOME (default ~/.config). Relative XDG
// values are ignored, as the XDG rules say.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::shell {

struct Paths {
  // Either a folder or the reason none could be found.
  std::expected<std::filesystem::path, std::string> app_data_dir;
  std::expected<std::filesystem::path, std::string> config_dir;
  // Where the single-instance socket lives: $XDG_RUNTIME_DIR when usable,
  // else the data folder.
  std::expected<std::filesystem::path, std::string> runtime_dir;
};

// Reads the environment once.
Paths resolve_paths(std::string_view identifier);

// Fixed folders (the harness's --data-dir, tests).
Paths fixed_paths(std::filesystem::path app_data_dir, std::filesystem::path config_dir);

}  // namespace app_lib::shell
