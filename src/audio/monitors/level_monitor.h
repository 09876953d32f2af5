#pragma once
// The level meter of the front end's microphone test: the named
// microphones (and, on request, the system output) opened outside any
// recording, their RMS and peak sent as "audio-levels" every 50 ms.
//
// One plain thread ("audio-level-monitor") per start owns the streams and
// ticks; the process-wide GENERATION counter ends it: each start and stop
// advances it and only the thread of the newest generation keeps going.
// The system output is metered on a thread of its own ("audio-level-system")
// driving a single-threaded runtime.
// Log target: "app_lib::audio::simple_level_monitor".
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/host/host.h"
#include "audio/monitors/monitor_clock.h"
#include "common/json.h"
#include "runtime/channel.h"

namespace app_lib::audio::simple_level_monitor {

struct AudioLevelData {
  std::string device_name;  // as requested, "default", or "system"
  std::string device_type;  // "input" or "output"
  float rms_level = 0.0f;
  float peak_level = 0.0f;
  bool is_active = false;  // rms_level > 0.001
  bool operator==(const AudioLevelData&) const = default;
};

struct AudioLevelUpdate {
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  std::vector<AudioLevelData> levels;
};

// {"timestamp", "levels": [{"device_name", "device_type", "rms_level", "peak_level", "is_active"}]}
nlohmann::ordered_json to_json(const AudioLevelUpdate& update);

// Sum of squares, sample count and peak since the last reading; written by
// a device callback, read and reset by the meter.
struct Accumulator {
  std::mutex mutex;
  double sum_squares = 0.0;    // guarded by mutex
  std::uint64_t count = 0;     // guarded by mutex
  float peak = 0.0f;           // guarded by mutex

  // Adds samples with the lock already held.
  void add_locked(std::span<const float> samples) noexcept;
  // rms and peak (each capped at 1.0) and a reset, waiting for the lock.
  AudioLevelData read(std::string device_name, std::string device_type);
};

// One input buffer's samples as floats: F32 as is, I16 x / 32768, U16 (x − 32768) / 32768.
// Other formats are not built; answers false for them.
bool accumulate_buffer(Accumulator& accumulator, const host::InputBuffer& buffer) noexcept;

extern std::atomic<std::uint64_t> GENERATION;
extern std::atomic<bool> IS_MONITORING;

// Samples from the system output while the tap is open. The channel ends
// when the tap stops delivering.
struct SystemTap {
  runtime::Receiver<std::vector<float>> buffers;
  std::shared_ptr<void> keep_alive;  // the open stream; released with the tap
};
using SystemTapOpener = std::function<std::expected<SystemTap, std::string>()>;
// The default output's monitor on the default host, mono 32-bit float.
std::expected<SystemTap, std::string> open_default_system_tap();

// Sends one update; an error text when it could not be sent.
using LevelEmitter = std::function<std::expected<void, std::string>(const AudioLevelUpdate&)>;

struct MonitorEnvironment {
  std::shared_ptr<host::Host> host;                // none: the default host
  std::shared_ptr<monitors::MonitorClock> clock;   // none: the steady clock
  SystemTapOpener open_system_tap;                 // none: open_default_system_tap
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds start_timeout{5000};
  std::chrono::milliseconds tap_poll{100};
};

// Answers once the microphones are open. Errors begin
// "Failed to start audio level monitoring: ".
boost::asio::awaitable<std::expected<void, std::string>> start_audio_level_monitoring(
    LevelEmitter emit, std::vector<std::string> device_names, bool include_system, MonitorEnvironment environment = {});
void stop_audio_level_monitoring();
bool is_audio_level_monitoring();

// The system-output meter: its thread, its accumulator and its flags.
// Destroying it sets "stop" and waits for the thread to end (at most one
// tap poll).
class SystemMeter {
 public:
  static std::expected<std::unique_ptr<SystemMeter>, std::string> open(SystemTapOpener open_tap,
                                                                       std::shared_ptr<monitors::MonitorClock> clock,
                                                                       std::chrono::milliseconds poll);
  ~SystemMeter();
  SystemMeter(const SystemMeter&) = delete;
  SystemMeter& operator=(const SystemMeter&) = delete;

  bool running() const noexcept { return running_->load(); }
  Accumulator& accumulator() noexcept { return *accumulator_; }

 private:
  SystemMeter() = default;
  std::shared_ptr<Accumulator> accumulator_ = std::make_shared<Accumulator>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace app_lib::audio::simple_level_monitor
