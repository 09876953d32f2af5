#pragma once
// Rebuilding the tray menu after a model download, so that a tray waiting
// for a speech model offers sessions.
namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::parakeet_engine {

// Starts the refresh in the background and returns at once.
void update_tray_menu(const shell::AppHandle& app);

}  // namespace app_lib::parakeet_engine
