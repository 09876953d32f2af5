#pragma once
// Shared by the tray tests: waiting for what the loop and the runtime do.
#include <chrono>
#include <functional>
#include <thread>

namespace desktop_tray_test {

// Polls until `done` holds or the limit passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace desktop_tray_test
