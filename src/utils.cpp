/*
 * Reads the process's argument list from procfs and tests it for the worker flag, either anywhere
 * or strictly as the first argument after the program path.
 */
#include "utils.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace app_lib {

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    // A NUL ends each argument, so "a\0\0b\0" gives "a", "" and "b"; a last piece without one runs
    // to the end.
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

bool is_protected_speech_worker(std::span<const std::string> command_line) {
  return std::ranges::any_of(command_line, [](const std::string& a) { return a == kWorkerFlag; });
}

bool is_protected_speech_worker() {
  const auto args = own_command_line();
  return is_protected_speech_worker(args);
}

bool selects_worker_mode(std::span<const std::string> command_line) {
  return command_line.size() >= 2 && command_line[1] == kWorkerFlag;
}

}  // namespace app_lib
