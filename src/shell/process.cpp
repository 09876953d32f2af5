/*
 * Keeps the executable's path under a mutex and later replaces the process image through execv,
 * which keeps the process id and returns only on failure.
 */
#include "shell/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <format>
#include <mutex>

namespace app_lib::shell {

namespace {

std::mutex g_mutex;
// Linux adds " (deleted)" to the link's target once the running file is replaced, so the path has
// to be read before an update.
std::string g_executable;

std::string read_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace

void remember_executable() {
  std::lock_guard lock(g_mutex);
  if (g_executable.empty()) g_executable = read_executable();
}

std::expected<void, std::string> restart_process(const std::vector<std::string>& argv) {
  std::string executable;
  {
    std::lock_guard lock(g_mutex);
    executable = g_executable.empty() ? read_executable() : g_executable;
  }
  if (executable.empty()) return std::unexpected(std::string("Cannot find the running executable"));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // Programs expect an argv[0], so an empty list gets the executable's path.
  if (args.empty()) args.push_back(executable.data());
  args.push_back(nullptr);
  ::execv(executable.c_str(), args.data());
  return std::unexpected(std::format("Cannot restart {}: {}", executable, std::strerror(errno)));
}

}  // namespace app_lib::shell
