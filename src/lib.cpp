#include "lib.h"

namespace app_lib {

// The window shell does not exist yet: the application starts and ends
// cleanly until it does.
void run() {}

}  // namespace app_lib
