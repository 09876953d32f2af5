#include "lib.h"

#include "shell/application.h"

namespace app_lib {

// Commands, state and handlers are registered here as their modules arrive.
void build_application(shell::Application&) {}

// The window shell does not exist yet: the application starts and ends
// cleanly until it does.
void run() {}

}  // namespace app_lib
