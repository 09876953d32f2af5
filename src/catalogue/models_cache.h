#pragma once
// One provider's remembered model list: a reader-writer lock around an
// optional entry, handing out copies. A holder that fails while holding the
// lock leaves it broken for good, and every later use fails with
// kPoisonedLock.
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalogue/config.h"

namespace app_lib::catalogue {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class Model>
class ModelsCache {
 public:
  // A copy of the entry when it is younger than `freshness` at `now`.
  std::expected<std::optional<std::vector<Model>>, std::string> fresh(Clock::time_point now,
                                                                      Clock::duration freshness) const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLock));
    if (!entry_ || now - entry_->stored >= freshness) return std::optional<std::vector<Model>>{};
    try {
      return std::optional<std::vector<Model>>(entry_->models);
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

  std::expected<void, std::string> store(const std::vector<Model>& models, Clock::time_point now) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(std::string(kPoisonedLock));
    try {
      entry_ = Entry{models, now};
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
    return {};
  }

 private:
  struct Entry {
    std::vector<Model> models;
    Clock::time_point stored;
  };
  mutable std::shared_mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  std::optional<Entry> entry_;
};

}  // namespace app_lib::catalogue
