#pragma once
// Builds and runs the application (the user-facing process).

namespace app_lib {

// Does not return while the application runs; the process ends from the
// event loop.
void run();

}  // namespace app_lib
