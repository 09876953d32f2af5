#pragma once
// Builds and runs the application (the user-facing process).

namespace app_lib {

namespace shell {
class Application;
}

// Registers the managed state, the commands and the handlers on a shell
// application (whatever its back end). The real start and the test harness
// both build through here.
void build_application(shell::Application& app);

// Does not return while the application runs; the process ends from the
// event loop.
void run();

}  // namespace app_lib
