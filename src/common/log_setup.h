#pragma once
// Starting the process-wide logger (application mode only) and pointing it
// at a file that a console can follow.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/log.h"

namespace app_lib::common::log {

struct InitOptions {
  bool to_stderr = true;
  // Appended to; created with mode 0600 when missing.
  std::optional<std::filesystem::path> file;
};

// Starts the logger at the level named by the environment variable
// kLogLevelVariable (info when unset or unrecognised). Calling it again
// re-reads the variable and replaces the outputs. A file that cannot be
// opened leaves the logger running without it and is reported as an error
// record under the target "app_lib::common::log".
void init(const InitOptions& options = {});

// Adds (or replaces) the log file of a running logger.
std::expected<void, std::string> attach_file(const std::filesystem::path& path);
void detach_file();

// The level below which the logger drops records. Capture sinks keep their
// own level.
void set_max_level(Level level);
Level max_level();

// Whether init() has run.
bool initialized();

}  // namespace app_lib::common::log
