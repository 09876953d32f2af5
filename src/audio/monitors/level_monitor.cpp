/*
 * Measures the RMS and peak level of chosen inputs, and optionally of the system output, and emits
 * them once per tick. Stream callbacks add samples to one Accumulator per device, and a detached
 * monitor thread reads and clears these on each tick. start_audio_level_monitoring raises
 * GENERATION, launches that thread and waits for its answer on whether the microphones opened. The
 * thread runs while GENERATION still equals its own number, so a stop or a newer start ends it by
 * changing the number. System audio takes a separate path: SystemMeter runs a second thread whose
 * coroutine moves tap buffers into its own Accumulator.
 */
#include "audio/monitors/level_monitor.h"

#include <pthread.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "common/debug_text.h"
#include "common/log.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace app_lib::audio::simple_level_monitor {

namespace log = common::log;
using boost::asio::awaitable;
using nlohmann::ordered_json;

// Number of the current run. A start takes the next number and a stop raises it, so a thread that
// holds an older number knows it has been replaced.
std::atomic<std::uint64_t> GENERATION{0};
// Backs is_audio_level_monitoring and does not control the threads. It is already true while a
// start is still opening its microphones.
std::atomic<bool> IS_MONITORING{false};

namespace {

constexpr std::string_view kTarget = "app_lib::audio::simple_level_monitor";
constexpr std::string_view kSystemTarget = "app_lib::audio::simple_level_monitor::system_meter";
constexpr std::string_view kAppTarget = "app_lib";
constexpr std::size_t kSystemBatch = 512;

// Linux keeps 15 characters of a thread's name.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Ends the given generation unless a newer start has taken over.
void end_generation(std::uint64_t generation) {
  // If this is run 4 and GENERATION is still 4, it becomes 5 and the flag is cleared. If a newer
  // start has made it 5, the exchange fails and the newer run keeps its state.
  std::uint64_t expected = generation;
  if (GENERATION.compare_exchange_strong(expected, generation + 1)) IS_MONITORING.store(false);
}

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, because a negative count would turn into a huge unsigned
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// One open microphone. The stream's callback shares ownership of the accumulator, so the
// accumulator outlives whichever of the two is released first.
struct OpenedDevice {
  std::string name;
  std::unique_ptr<host::InputStream> stream;
  std::shared_ptr<Accumulator> accumulator;
};

std::expected<std::unique_ptr<host::InputStream>, std::string> build_stream(const host::Device& device,
                                                                            const std::shared_ptr<Accumulator>& acc) {
  auto config = device.default_input_config();
  if (!config) return std::unexpected(config.error());
  // These are the formats accumulate_buffer can convert; another format is refused here, before a
  // stream is built for it.
  switch (config->sample_format) {
    case host::SampleFormat::F32:
    case host::SampleFormat::I16:
    case host::SampleFormat::U16: break;
    default: return std::unexpected(std::format("Unsupported sample format: {}", config->sample_format));
  }
  // The device's own default rate, channel count and format are requested, so no resampling is
  // needed. Samples of all channels go into the same sum and peak.
  host::StreamRequest request{config->sample_rate, config->channels, config->sample_format, std::nullopt};
  auto stream = device.build_input_stream(
      request, [acc](const host::InputBuffer& buffer) { accumulate_buffer(*acc, buffer); },
      [](const host::StreamError& error) { log::error(kTarget, "Level monitor stream error: {}", error.text); });
  if (!stream) return std::unexpected(stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  return std::move(*stream);
}

std::expected<std::vector<OpenedDevice>, std::string> open_streams(host::Host& host,
                                                                    const std::vector<std::string>& names) {
  std::vector<OpenedDevice> opened;
  // "default" is opened first and once, however often it is listed, and a failure here fails the
  // whole start. Named devices are more lenient: one that is missing or cannot be opened is logged
  // and skipped.
  if (std::ranges::find(names, std::string_view("default")) != names.end()) {
    host::DevicePtr device = host.default_input_device();
    if (!device) return std::unexpected(std::string("No default microphone"));
    auto accumulator = std::make_shared<Accumulator>();
    auto stream = build_stream(*device, accumulator);
    if (!stream) return std::unexpected(stream.error());
    opened.push_back({"default", std::move(*stream), std::move(accumulator)});
  }
  for (const std::string& name : names) {
    if (name == "default") continue;
    auto devices = host.devices();
    if (!devices) return std::unexpected(devices.error());
    host::DevicePtr found;
    for (const host::DevicePtr& device : *devices) {
      // Devices without a usable input are passed over, so an output that shares the wanted name
      // is not picked.
      if (!device->supports_input() || !device->default_input_config()) continue;
      auto device_name = device->name();
      if (device_name && *device_name == name) {
        found = device;
        break;
      }
    }
    if (!found) {
      log::warn(kTarget, "Level monitor: input device not found: {}", name);
      continue;
    }
    auto accumulator = std::make_shared<Accumulator>();
    auto stream = build_stream(*found, accumulator);
    if (!stream) {
      log::warn(kTarget, "Level monitor: couldn't open {}: {}", name, stream.error());
      continue;
    }
    opened.push_back({name, std::move(*stream), std::move(accumulator)});
  }
  // Reached when no named device could be opened, and also when the list of names was empty.
  if (opened.empty()) return std::unexpected(std::string("No microphone could be opened for level monitoring"));
  return opened;
}

using StartAnswer = std::expected<void, std::string>;

// Passed by value because the thread is detached and may outlive the call that started it.
struct MonitorThreadArgs {
  LevelEmitter emit;
  std::vector<std::string> names;
  bool include_system = false;
  std::uint64_t generation = 0;
  MonitorEnvironment environment;
};

void monitor_thread(MonitorThreadArgs args, runtime::OneshotSender<StartAnswer> answer) {
  name_this_thread("audio-level-mon");
  MonitorEnvironment& env = args.environment;
  auto opened = open_streams(*env.host, args.names);
  // The failed thread just reports the error. The waiting start then ends the generation through
  // its fail helper.
  if (!opened) {
    (void)std::move(answer).send(std::unexpected(std::move(opened.error())));
    return;
  }
  (void)std::move(answer).send(StartAnswer{});

  std::unique_ptr<SystemMeter> meter;
  // The meter is opened after the answer has been sent, so a slow or failing system tap neither
  // delays nor fails the start. Without a meter the microphones are still reported.
  if (args.include_system) {
    auto made = SystemMeter::open(env.open_system_tap, env.clock, env.tap_poll);
    if (made) {
      meter = std::move(*made);
    } else {
      log::warn(kTarget, "Level monitor: couldn't tap system audio: {}", made.error());
    }
  }

  // If the start timed out meanwhile, it has already raised the number, so the loop does not run
  // and the streams are closed below.
  while (GENERATION.load(std::memory_order_acquire) == args.generation) {
    env.clock->sleep_for(env.tick);
    // A stop or a newer start during the sleep ends this thread without one more update.
    if (GENERATION.load(std::memory_order_acquire) != args.generation) break;
    std::optional<AudioLevelData> system;
    // A meter that is still opening its tap or has ended adds no "system" entry, rather than an
    // entry of zero. When present, the entry comes after the microphones.
    if (meter && meter->running()) system = meter->accumulator().read("system", "output");
    AudioLevelUpdate update;
    // Reading also clears the accumulator, so an update covers the sound since the previous one.
    for (OpenedDevice& device : *opened) update.levels.push_back(device.accumulator->read(device.name, "input"));
    if (system) update.levels.push_back(std::move(*system));
    update.timestamp = unix_millis();
    if (auto sent = args.emit(update); !sent) {
      log::error(kTarget, "Failed to emit audio levels: {}", sent.error());
      // An emitter that fails once ends the run, and is_audio_level_monitoring then reports false
      // unless a newer start has taken over.
      end_generation(args.generation);
      break;
    }
  }
  // Destroying the meter joins the system thread, and clearing the list releases the streams, so
  // both are done before the end is logged.
  meter.reset();
  opened->clear();
  log::info(kTarget, "Audio level monitoring thread ended");
}

// The metering task of the system thread.
awaitable<void> meter_system_tap(SystemTap tap, std::shared_ptr<Accumulator> accumulator,
                                 std::shared_ptr<std::atomic<bool>> stop,
                                 std::shared_ptr<monitors::MonitorClock> clock, std::chrono::milliseconds poll) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<float> batch;
  batch.reserve(kSystemBatch);
  std::vector<float> pending;
  std::size_t next = 0;
  for (;;) {
    // Tested on each round, so a stop is also noticed between two batches of one large buffer.
    if (stop->load()) co_return;
    // True at the start, after a used-up buffer and after an empty one; in each case another
    // buffer is needed.
    if (next == pending.size()) {
      // Waits at most one poll so that "stop" is seen even when the tap is silent.
      auto got = co_await (tap.buffers.recv() || clock->sleep_until(clock->now() + poll));
      if (got.index() == 1) continue;
      auto& buffer = std::get<0>(got);
      // An empty result means that the channel is closed, which open_default_system_tap brings
      // about when its stream reports an error.
      if (!buffer) {
        log::warn(kSystemTarget, "Level monitor: system audio tap ended early");
        co_return;
      }
      pending = std::move(*buffer);
      next = 0;
      continue;
    }
    // Batches run across buffer borders. With an empty batch, a buffer of 1200 samples gives two
    // full batches and leaves 176 samples, and the next buffer first supplies the missing 336.
    const std::size_t take = std::min(kSystemBatch - batch.size(), pending.size() - next);
    batch.insert(batch.end(), pending.begin() + static_cast<std::ptrdiff_t>(next),
                 pending.begin() + static_cast<std::ptrdiff_t>(next + take));
    next += take;
    if (batch.size() == kSystemBatch) {
      // Waiting for the lock is acceptable here because this is the meter's own thread, unlike in
      // accumulate_buffer. It is released after each batch, so a reader can get in between.
      std::lock_guard lock(accumulator->mutex);
      accumulator->add_locked(batch);
      batch.clear();
    }
  }
}

}  // namespace

ordered_json to_json(const AudioLevelUpdate& update) {
  // An ordered object keeps the keys in the order they are added here. Without devices, "levels"
  // is an empty array.
  ordered_json out = ordered_json::object();
  out["timestamp"] = update.timestamp;
  ordered_json levels = ordered_json::array();
  for (const AudioLevelData& level : update.levels) {
    ordered_json item = ordered_json::object();
    item["device_name"] = level.device_name;
    item["device_type"] = level.device_type;
    item["rms_level"] = common::f32_json(level.rms_level);
    item["peak_level"] = common::f32_json(level.peak_level);
    item["is_active"] = level.is_active;
    levels.push_back(std::move(item));
  }
  out["levels"] = std::move(levels);
  return out;
}

// The caller must hold the mutex. The sum is a double so that many small squares are not lost to
// rounding. For example, 0.5 and -0.5 add 0.5 to the sum and 2 to the count, and raise a lower
// peak to 0.5.
void Accumulator::add_locked(std::span<const float> samples) noexcept {
  for (float sample : samples) {
    const float square = sample * sample;
    sum_squares += static_cast<double>(square);
    const float magnitude = std::fabs(sample);
    if (magnitude > peak) peak = magnitude;  // a NaN never compares greater
  }
  count += samples.size();
}

AudioLevelData Accumulator::read(std::string device_name, std::string device_type) {
  double sum = 0.0;
  std::uint64_t samples = 0;
  float highest = 0.0f;
  {
    std::lock_guard lock(mutex);
    // The values are taken and reset in one locked step, so no sample is counted twice or falls
    // between two reads. The arithmetic follows outside the lock to keep it short, since
    // accumulate_buffer drops a buffer that finds it held.
    sum = std::exchange(sum_squares, 0.0);
    samples = std::exchange(count, 0);
    highest = std::exchange(peak, 0.0f);
  }
  // fmin caps a NaN (a NaN sample poisons the sum) at 1.0 rather than passing it on.
  const float rms =
      samples == 0 ? 0.0f : std::fmin(static_cast<float>(std::sqrt(sum / static_cast<double>(samples))), 1.0f);
  const float capped_peak = std::fmin(highest, 1.0f);
  // A sum of 0.5 over 2 samples gives sqrt(0.25) = 0.5, which is active. No samples give 0 and
  // inactive, and a NaN sum reads as 1.0 and therefore active.
  return AudioLevelData{std::move(device_name), std::move(device_type), rms, capped_peak, rms > 0.001f};
}

bool accumulate_buffer(Accumulator& accumulator, const host::InputBuffer& buffer) noexcept {
  // Never wait on the device thread: a buffer that finds the lock held is not counted.
  std::unique_lock lock(accumulator.mutex, std::try_to_lock);
  // The result says whether the format is supported, not whether the samples were counted, so a
  // skipped buffer also answers true.
  if (!lock.owns_lock()) return true;
  constexpr std::size_t kChunk = 256;
  // A fixed array on the stack avoids allocating on the device thread. A buffer of 600 samples is
  // converted in pieces of 256, 256 and 88.
  float converted[kChunk];
  auto add_converted = [&](auto samples, auto convert) {
    std::size_t done = 0;
    while (done < samples.size()) {
      const std::size_t n = std::min(kChunk, samples.size() - done);
      for (std::size_t i = 0; i < n; ++i) converted[i] = convert(samples[done + i]);
      accumulator.add_locked(std::span<const float>(converted, n));
      done += n;
    }
  };
  switch (buffer.format) {
    case host::SampleFormat::F32: accumulator.add_locked(buffer.samples<float>()); return true;
    case host::SampleFormat::I16:
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      add_converted(buffer.samples<std::int16_t>(), [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
      return true;
    case host::SampleFormat::U16:
      // Unsigned samples are centred on 32768, so that value becomes 0, while 0 becomes -1.0 and
      // 65535 just under 1.0. Without the shift, silence would read as a loud constant signal.
      add_converted(buffer.samples<std::uint16_t>(), [](std::uint16_t x) {
        return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f;
      });
      return true;
    default: return false;
  }
}

std::expected<SystemTap, std::string> open_default_system_tap() {
  std::shared_ptr<host::Host> host = host::default_host();
  host::DevicePtr output = host->default_output_device();
  if (!output) return std::unexpected(std::string("Failed to get default output device: no default output device"));
  auto config = output->default_output_config();
  // One channel of float samples is requested, so the buffers can be copied without conversion. If
  // the output's configuration cannot be read, 48000 Hz is used.
  host::StreamRequest request{config ? config->sample_rate : 48000, 1, host::SampleFormat::F32, std::nullopt};
  auto [tx, rx] = runtime::channel<std::vector<float>>();
  // The device thread sends copies; its error (the device gone) closes the channel.
  auto sender = std::make_shared<std::pair<std::mutex, std::optional<runtime::Sender<std::vector<float>>>>>();
  // The data and error callbacks share this sender, and the mutex keeps one from using it while
  // the other resets it. After a reset, later buffers are ignored.
  sender->second.emplace(std::move(tx));
  auto stream = output->build_input_stream(
      request,
      [sender](const host::InputBuffer& buffer) {
        std::lock_guard lock(sender->first);
        if (!sender->second) return;
        auto samples = buffer.samples<float>();
        (void)sender->second->send(std::vector<float>(samples.begin(), samples.end()));
      },
      [sender](const host::StreamError&) {
        std::lock_guard lock(sender->first);
        sender->second.reset();
      });
  if (!stream) return std::unexpected("Failed to create process tap: " + stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected("Failed to start device: " + played.error());
  // The tap carries the stream along with the receiver, so capture lasts as long as the tap is
  // held.
  std::shared_ptr<host::InputStream> keep(std::move(*stream));
  return SystemTap{std::move(rx), std::move(keep)};
}

// Returns once the thread exists, without waiting for the tap. An error here means the thread
// could not be created; a tap that fails to open is logged by the thread and leaves running()
// false.
std::expected<std::unique_ptr<SystemMeter>, std::string> SystemMeter::open(
    SystemTapOpener open_tap, std::shared_ptr<monitors::MonitorClock> clock, std::chrono::milliseconds poll) {
  std::unique_ptr<SystemMeter> meter(new SystemMeter());
  try {
    // The thread captures the shared state itself and not the meter, so it does not depend on the
    // meter's address.
    meter->thread_ = std::thread([open_tap = std::move(open_tap), clock = std::move(clock), poll,
                                  accumulator = meter->accumulator_, stop = meter->stop_, running = meter->running_] {
      name_this_thread("audio-level-sys");
      std::optional<runtime::Runtime> runtime;
      // An exception that leaves a thread function terminates the process, so a failure to build
      // the runtime is caught and logged here.
      try {
        runtime.emplace(runtime::Runtime::current_thread());
      } catch (const std::exception& error) {
        log::error(kTarget, "Level monitor: no runtime for the system audio tap: {}", error.what());
        return;
      }
      auto tap = open_tap();
      if (!tap) {
        log::warn(kSystemTarget, "Level monitor: couldn't tap system audio: {}", tap.error());
        return;
      }
      // Set once the tap is open and cleared when metering ends, also after a caught exception, so
      // monitor_thread reads system levels just while they are being fed.
      running->store(true);
      try {
        runtime->block_on(meter_system_tap(std::move(*tap), accumulator, stop, clock, poll));
      } catch (const std::exception& error) {
        log::error(kSystemTarget, "System audio metering failed: {}", error.what());
      }
      running->store(false);
      log::info(kTarget, "System audio level tap ended");
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return meter;
}

SystemMeter::~SystemMeter() {
  // The flag must be raised before the join, which would otherwise wait until the tap ends by
  // itself. A silent tap lets the task see the flag after at most one poll.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

awaitable<std::expected<void, std::string>> start_audio_level_monitoring(LevelEmitter emit,
                                                                         std::vector<std::string> device_names,
                                                                         bool include_system,
                                                                         MonitorEnvironment environment) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!environment.host) environment.host = host::default_host();
  if (!environment.clock) environment.clock = monitors::system_monitor_clock();
  if (!environment.open_system_tap) environment.open_system_tap = open_default_system_tap;
  const std::string names = common::debug_list(device_names);
  log::info(kAppTarget, "Starting audio level monitoring for devices: {}", names);
  log::info(kTarget, "Starting audio level monitoring for devices: {} (system audio: {})", names, include_system);

  // fetch_add returns the old value, so with GENERATION at 6 this run becomes 7. An older monitor
  // thread sees the change and ends, which lets a start replace a running monitor without a stop
  // first.
  const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
  IS_MONITORING.store(true);
  auto fail = [generation](std::string cause) -> std::expected<void, std::string> {
    end_generation(generation);
    return std::unexpected("Failed to start audio level monitoring: " + cause);
  };

  auto [tx, rx] = runtime::oneshot<StartAnswer>();
  // The clock and the deadline are taken from the environment now because it is moved into the
  // thread's arguments below.
  std::shared_ptr<monitors::MonitorClock> clock = environment.clock;
  const auto deadline = clock->now() + environment.start_timeout;
  try {
    // Detached because opening a device can block for longer than the timeout, and a join would
    // make the caller wait for it. GENERATION tells a late thread to finish.
    std::thread(monitor_thread,
                MonitorThreadArgs{std::move(emit), std::move(device_names), include_system, generation,
                                  std::move(environment)},
                std::move(tx))
        .detach();
  } catch (const std::system_error& error) {
    co_return fail(error.what());
  }

  for (;;) {
    auto got = co_await (rx.recv() || clock->sleep_until(deadline));
    if (got.index() == 0) {
      std::optional<StartAnswer>& answer = std::get<0>(got);
      // The channel gives an empty result when the sender is destroyed without an answer, so a
      // thread that ends early is reported at once and not as a timeout.
      if (!answer) co_return fail("Level monitor thread ended before opening the microphone");
      if (!*answer) co_return fail(std::move(answer->error()));
      co_return std::expected<void, std::string>{};
    }
    // The deadline is checked against the clock, so a sleep that ends early just leads to another
    // wait.
    if (clock->now() >= deadline) co_return fail("Timed out opening the microphone for level monitoring");
  }
}

void stop_audio_level_monitoring() {
  log::info(kAppTarget, "Stopping audio level monitoring");
  log::info(kTarget, "Stopping audio level monitoring");
  // Does not wait for the thread, which notices the new number at its next check, about one tick
  // later at most while it is looping. An update already being emitted can still arrive after this
  // returns.
  GENERATION.fetch_add(1);
  IS_MONITORING.store(false);
}

bool is_audio_level_monitoring() { return IS_MONITORING.load(); }

}  // namespace app_lib::audio::simple_level_monitor
