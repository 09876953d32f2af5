#pragma once
// Waiting for something another thread or process does: polls until the
// condition holds. The limit guards against a hang; it is not a timing check.
#include <chrono>
#include <functional>
#include <thread>

namespace fennelstow_test {

// False only if `done` never holds within `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace fennelstow_test
