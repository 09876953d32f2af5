#pragma once
// A desktop facility that records what it was asked to show and can be
// told to fail.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "notifications/system.h"

namespace notify_test {

class RecordingDesktop final : public app_lib::notifications::Desktop {
 public:
  struct Shown {
    std::string title;
    std::string body;
    bool operator==(const Shown&) const = default;
  };

  std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return std::unexpected(failure_);
    shown_.push_back({title, body});
    return {};
  }
  void fail_with(std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::string failure_;
  std::vector<Shown> shown_;
};

}  // namespace notify_test
