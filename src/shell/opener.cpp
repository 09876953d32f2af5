#include "shell/opener.h"

#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace app_lib::shell::opener {

namespace {

constexpr std::string_view kProgram = "xdg-open";
using common::process::os_error;

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  return common::process::find_in_path(name, search_path);
}

XdgOpener::XdgOpener(std::optional<std::string> search_path) : search_path_(std::move(search_path)) {}

std::expected<std::vector<std::string>, std::string> XdgOpener::command_for(std::string_view target) const {
  std::optional<std::filesystem::path> program;
  if (search_path_) {
    program = find_program(kProgram, *search_path_);
  } else {
    program = common::process::find_on_path(kProgram);
  }
  if (!program) return std::unexpected(os_error(ENOENT));
  return std::vector<std::string>{program->string(), std::string(target)};
}

std::expected<void, std::string> XdgOpener::start(std::string_view target) {
  auto argv = command_for(target);
  if (!argv) return std::unexpected(std::move(argv.error()));
  return common::process::spawn_detached(*argv);
}

std::expected<void, std::string> XdgOpener::open_url(std::string_view url) {
  // The single argument must never read as an option or a local file.
  if (!url.starts_with("https://")) return std::unexpected(os_error(EINVAL));
  return start(url);
}

std::expected<void, std::string> XdgOpener::open_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(os_error(EINVAL));
  return start(folder.string());
}

ProgramOpener::ProgramOpener(std::filesystem::path program) : program_(std::move(program)) {}

std::expected<void, std::string> ProgramOpener::open_url(std::string_view url) {
  if (!url.starts_with("https://")) return std::unexpected(os_error(EINVAL));
  return common::process::spawn_detached({program_.string(), std::string(url)});
}

std::expected<void, std::string> ProgramOpener::open_folder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(os_error(EINVAL));
  return common::process::spawn_detached({program_.string(), folder.string()});
}

}  // namespace app_lib::shell::opener
