#pragma once
// The few built-in shell operations the front end calls besides the
// application's commands. Everything else a generic desktop shell would
// offer the page (file system, process, window changes) is left out on
// purpose. Application registers these itself.
//   plugin:window|is_focused             -> bool (the calling window)
//   plugin:window|set_title {title}      -> null
//   plugin:store|get {path, key}         -> the value, or null when absent
//   plugin:store|set {path, key, value}  -> null; written to disk at once
//   plugin:store|save {path}             -> null
//   plugin:os|platform                   -> "linux"
// The store operations reach only kPageStoreFile's key kPageStoreKey.
#include <string_view>

#include "shell/commands.h"

namespace app_lib::shell {

inline constexpr std::string_view kPageStoreFile = "preferences.json";
inline constexpr std::string_view kPageStoreKey = "show_recording_notification";

void add_shell_operations(CommandRegistry& registry);

}  // namespace app_lib::shell
