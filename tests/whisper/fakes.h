#pragma once
// Stand-ins for the platform's system information and for a worker's
// decoder, scripted by the tests.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "whisper_engine/parallel_processor.h"
#include "whisper_engine/system_monitor.h"

namespace whisper_test {

using namespace app_lib::whisper_engine;

// Readings set by the test; they reach the monitor only at a refresh.
struct Readings {
  std::uint64_t total = 16ull << 30;
  std::uint64_t used = 4ull << 30;
  std::vector<float> cpus = {10.0f, 20.0f};
};

class FakeSystemInfo final : public SystemInfo {
 public:
  explicit FakeSystemInfo(std::shared_ptr<Readings> source) : source_(std::move(source)) {}
  void refresh_all() override {
    std::lock_guard lock(mutex_);
    seen_ = *source_;
    ++refreshes;
  }
  void refresh_cpu_usage() override {
    std::lock_guard lock(mutex_);
    seen_.cpus = source_->cpus;
  }
  std::uint64_t total_memory() const override {
    std::lock_guard lock(mutex_);
    return seen_.total;
  }
  std::uint64_t used_memory() const override {
    std::lock_guard lock(mutex_);
    return seen_.used;
  }
  std::vector<float> cpu_usages() const override {
    std::lock_guard lock(mutex_);
    return seen_.cpus;
  }
  std::atomic<int> refreshes{0};

 private:
  std::shared_ptr<Readings> source_;
  mutable std::mutex mutex_;
  Readings seen_;
};

inline std::shared_ptr<SystemMonitor> monitor_with(std::shared_ptr<Readings> readings) {
  return std::make_shared<SystemMonitor>(std::make_unique<FakeSystemInfo>(std::move(readings)),
                                         std::chrono::milliseconds(1));
}

// Decodes by calling `script` with the chunk's first sample (tests put the
// chunk id there) and the abort check.
class ScriptedTranscriber final : public ChunkTranscriber {
 public:
  using Script = std::function<std::expected<std::string, std::string>(float first, const AbortCheck& abort)>;
  explicit ScriptedTranscriber(Script script) : script_(std::move(script)) {}
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, std::optional<std::string>,
                                                     const AbortCheck& abort) override {
    return script_(samples.empty() ? -1.0f : samples.front(), abort);
  }

 private:
  Script script_;
};

inline AudioChunk chunk(std::uint32_t id, std::size_t samples = 16) {
  AudioChunk c;
  c.id = id;
  c.data.assign(samples, static_cast<float>(id));
  c.sample_rate = 16000;
  c.start_time_ms = 1000.0 * id;
  c.duration_ms = 1.0;
  return c;
}

}  // namespace whisper_test
