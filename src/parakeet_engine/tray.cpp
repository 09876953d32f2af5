/*
 * Passes the application handle straight on to the tray module.
 */
#include "parakeet_engine/tray.h"

#include "tray/tray.h"

namespace app_lib::parakeet_engine {

void update_tray_menu(const shell::AppHandle& app) { tray::update_tray_menu(app); }

}  // namespace app_lib::parakeet_engine
