#pragma once
// In-process record of log output for tests. While a CaptureSink lives it
// receives every record at or above its own level, whether or not the
// logger was started; destroying it removes it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace app_lib::common::log {

struct Record {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

class CaptureSink {
 public:
  // info by default: what the application's logger writes.
  explicit CaptureSink(Level min_level = Level::info);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace app_lib::common::log
