#pragma once
// Runs a program found on the search path and collects its output: by
// absolute path, never through a shell, with a time limit after which the
// child is killed, and at most `output_limit` bytes kept of each stream
// (the rest is read and dropped, so the child never blocks on a full pipe).
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::ollama::cli {

struct Outcome {
  bool success = false;  // exited with status 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Error: why the program could not be started ("not found on the search
// path", or the system's text).
std::expected<Outcome, std::string> run(std::string_view name, const std::vector<std::string>& args,
                                        std::string_view search_path, std::chrono::milliseconds limit,
                                        std::size_t output_limit);

}  // namespace app_lib::ollama::cli
