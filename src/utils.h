#pragma once
// Process-wide questions about how this process was started.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

inline constexpr std::string_view kWorkerFlag = "--confidential-transcription-worker";

// True when the worker flag stands anywhere on the command line, the program
// path included. Reads the command line anew at every call.
bool is_protected_speech_worker();
bool is_protected_speech_worker(std::span<const std::string> command_line);

// Worker mode needs the flag as the first argument exactly, byte for byte.
bool selects_worker_mode(std::span<const std::string> command_line);

// The process's own command line, from /proc/self/cmdline.
std::vector<std::string> own_command_line();

}  // namespace app_lib
