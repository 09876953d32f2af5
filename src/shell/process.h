#pragma once
// Starting the process again after a restart exit.
#include <expected>
#include <string>
#include <vector>

namespace app_lib::shell {

// Remembers the path of the running executable (/proc/self/exe) so that a
// restart after an update starts the file now installed at that path. Call
// early in main.
void remember_executable();

// Replaces the process with a fresh start of the remembered executable and
// `argv` (argv[0] included). Returns only on failure.
std::expected<void, std::string> restart_process(const std::vector<std::string>& argv);

}  // namespace app_lib::shell
