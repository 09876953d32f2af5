/*
 * Checks the form of a link or folder and then starts the configured program with it as the one
 * argument; a refused value starts nothing and returns the EINVAL text.
 */
#include "shell/opener.h"

#include <cerrno>
#include <utility>

#include "common/process.h"

namespace app_lib::shell::opener {

using common::process::os_error;

ProgramOpener::ProgramOpener(std::filesystem::path program) : program_(std::move(program)) {}

std::expected<void, std::string> ProgramOpener::open_url(std::string_view url) {
  // The single argument must never read as an option or a local file.
  if (!url.starts_with("https://")) return std::unexpected(os_error(EINVAL));
  return common::process::spawn_detached({program_.string(), std::string(url)});
}

std::expected<void, std::string> ProgramOpener::open_folder(const std::filesystem::path& folder) {
  // A relative folder would depend on the working directory and could begin with a dash.
  if (!folder.is_absolute()) return std::unexpected(os_error(EINVAL));
  return common::process::spawn_detached({program_.string(), folder.string()});
}

}  // namespace app_lib::shell::opener
