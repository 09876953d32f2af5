#include "parakeet_engine/tray.h"

namespace app_lib::parakeet_engine {

void update_tray_menu(const shell::AppHandle&) {}

}  // namespace app_lib::parakeet_engine
