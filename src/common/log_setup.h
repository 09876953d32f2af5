#pragma once
// Starting the process-wide logger (application mode only) and pointing it
// at a file that a console can follow.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/log.h"

namespace app_lib::common::log {

// How large the log file grows before it is rotated, and how many rotated
// files ("app.1.log", "app.2.log", ...) are kept beside it.
struct FileLimits {
  std::size_t max_bytes = 5u << 20;
  std::size_t max_files = 3;
};

struct InitOptions {
  bool to_stderr = true;
  // Appended to; created with mode 0600 when missing; rotated by file_limits.
  std::optional<std::filesystem::path> file;
  FileLimits file_limits{};
};

// Starts the logger at the level named by the environment variable
// kLogLevelVariable (info when unset or unrecognised). Calling it again
// re-reads the variable and replaces the outputs. A file that cannot be
// opened leaves the logger running without it and is reported as an error
// record under the target "app_lib::common::log".
void init(const InitOptions& options = {});

// Adds (or replaces) the log file of a running logger.
std::expected<void, std::string> attach_file(const std::filesystem::path& path, const FileLimits& limits = {});
void detach_file();

// The level below which the logger drops records. Capture sinks keep their
// own level.
void set_max_level(Level level);
Level max_level();

// The lowest level the terminal (standard error) shows; the file keeps
// every record the logger takes. Trace (everything) until changed; init()
// keeps the setting.
void set_terminal_level(Level level);

// Whether init() has run.
bool initialized();

}  // namespace app_lib::common::log
