// The microphone-test level meter on the simulated host with a clock
// stepped by hand: opening rules, readings, ticks, stops and the system entry.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/host/sim_host.h"
#include "audio/monitors/level_monitor.h"
#include "audio_monitors/manual_clock.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "runtime/runtime.h"

namespace {

namespace lm = app_lib::audio::simple_level_monitor;
namespace host = app_lib::audio::host;
namespace log = app_lib::common::log;
using monitors_test::kPatience;
using monitors_test::ManualClock;
using namespace std::chrono_literals;

// The tests start the meter through the runtime, let the simulated microphones deliver samples,
// and step a `ManualClock` so that the meter thread wakes and sends an update. `Updates` collects
// what is sent, and `Fixture` ties host, clock, runtime and log capture together. Stopping and
// asking for the state take no meter as argument, so that state is shared by the whole process,
// and a test has to end its threads before the next one starts. The end of a thread is recognised
// by its log message. The last two tests leave threads out and feed an `Accumulator` directly.
constexpr std::string_view kTarget = "app_lib::audio::simple_level_monitor";

// Collects the updates the meter sends.
class Updates {
 public:
  // The returned function keeps a pointer to this object, which must therefore live as long as the
  // meter may call it. With `fail` set the update is stored before the error is returned, so
  // waiting for it still works.
  lm::LevelEmitter emitter(bool fail = false) {
    return [this, fail](const lm::AudioLevelUpdate& update) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
      cv_.notify_all();
      if (fail) return std::unexpected(std::string("window gone"));
      return {};
    };
  }
  // Answers the update at position `count`, counted from 1, even if later ones have arrived since.
  // An empty result means that `kPatience` ran out.
  std::optional<lm::AudioLevelUpdate> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kPatience, [&] { return updates_.size() >= count; })) return std::nullopt;
    return updates_[count - 1];
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return updates_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<lm::AudioLevelUpdate> updates_;
};

host::SimDevice mic(std::string name, host::SimSignal signal = {}) {
  host::SimDevice device;
  device.name = std::move(name);
  device.signal = std::move(signal);
  // With manual pacing samples arrive through `deliver` alone, so a test decides which tick sees
  // them.
  device.pacing = host::SimPacing::manual;
  return device;
}

struct Fixture {
  explicit Fixture(host::SimConfig config = {}) : sim(host::SimHost::create(std::move(config))) {}
  // The thread has to be gone before the members are destroyed, since it uses the clock and the
  // emitter that points into `updates`.
  ~Fixture() { end_thread(); }

  std::expected<void, std::string> start(std::vector<std::string> names, bool include_system = false,
                                         lm::SystemTapOpener tap = {}, bool failing_emit = false) {
    // Without a tap from the caller, opening one fails, so asking for system audio still gives a
    // start without a system entry.
    if (!tap) tap = [] { return std::expected<lm::SystemTap, std::string>(std::unexpected(std::string("no tap here"))); };
    // The 50 ms are the tick that `tick()` steps by, and the 5000 ms are the limit on opening the
    // microphones.
    auto result = runtime.block_on(lm::start_audio_level_monitoring(
        updates.emitter(failing_emit), std::move(names), include_system,
        lm::MonitorEnvironment{sim, clock, std::move(tap), 50ms, 5000ms, 100ms}));
    // Only a successful start is counted. `end_thread` compares this count exactly with the logged
    // endings, so a failed start must not log one.
    if (result) ++threads;
    return result;
  }

  // One tick of the meter thread; answers the update it sent.
  std::optional<lm::AudioLevelUpdate> tick() {
    // The thread must already be asleep toward its deadline. If time moved first, the deadline
    // would be taken from the later time and this step would not reach it. It also means that no
    // update is still on its way when `before` is read.
    EXPECT_TRUE(clock->wait_for_blocking_sleepers(1));
    const std::size_t before = updates.size();
    clock->advance(50ms);
    return updates.wait_for(before + 1);
  }

  std::size_t threads_ended() {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const std::string& message : logs.messages(kTarget)) n += message == "Audio level monitoring thread ended";
    return n;
  }

  // Stops the meter and steps time until every thread started has ended.
  void end_thread() {
    // A stopped thread notices only when it wakes, and it wakes only when the manual clock moves,
    // so time has to be stepped here. Both counts cover the fixture's whole life, so the
    // destructor may call this again after a test has done so: the loop then finds them equal and
    // ends at once.
    lm::stop_audio_level_monitoring();
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    // The limit is taken from the real clock, because the manual one would never run out by
    // itself. The short real sleep gives the meter thread a chance to run between steps.
    while (threads_ended() < threads && std::chrono::steady_clock::now() < limit) {
      clock->advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(threads_ended(), threads);
  }

  log::CaptureSink logs{log::Level::info};
  std::shared_ptr<host::SimHost> sim;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  app_lib::runtime::Runtime runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  Updates updates;
  // Threads started successfully so far; it is not reduced when one ends.
  std::size_t threads = 0;
};

host::SimConfig one_mic(host::SimSignal signal = {}) {
  return host::SimConfig{.devices = {mic("USB Mic", std::move(signal))}, .default_input = "USB Mic"};
}

// The cases separate two rules. A named device that is missing or will not open is passed over,
// and the start fails only if nothing is left open. A failing "default" fails the whole start with
// its own reason, even when another name in the list could be opened.
TEST(LevelMonitor, OpeningFailures) {
  struct Case {
    std::string label;
    host::SimConfig config;
    std::vector<std::string> names;
    std::string error;
  };
  host::SimConfig broken = one_mic();
  broken.devices[0].build_error = "device busy";
  // The device itself works, but I32 is a format the meter does not take.
  host::SimConfig odd_format = one_mic();
  odd_format.devices[0].config.sample_format = host::SampleFormat::I32;
  const std::vector<Case> cases = {
      {"no names", one_mic(), {}, "No microphone could be opened for level monitoring"},
      {"only unknown names", one_mic(), {"Nope"}, "No microphone could be opened for level monitoring"},
      {"default without an input device",
       host::SimConfig{.devices = {mic("USB Mic")}},
       {"USB Mic", "default"},
       "No default microphone"},
      {"default that fails to open", broken, {"default"}, "device busy"},
      {"named device that fails to open", broken, {"USB Mic"}, "No microphone could be opened for level monitoring"},
      {"unsupported format", odd_format, {"default"}, "Unsupported sample format: I32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fixture for each case; with no thread started, its destructor expects no ending in
    // the log.
    Fixture f(c.config);
    auto started = f.start(c.names);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Failed to start audio level monitoring: " + c.error);
    EXPECT_FALSE(lm::is_audio_level_monitoring());
  }
}

TEST(LevelMonitor, DefaultOpensFirstAndUnknownNamesAreSkipped) {
  Fixture f(one_mic(host::SimSignal{.kind = host::SimSignal::Kind::square, .amplitude = 1.0f}));
  // The unlisted name costs a warning, not the start.
  ASSERT_TRUE(f.start({"Unlisted", "default"}));
  EXPECT_TRUE(lm::is_audio_level_monitoring());
  EXPECT_TRUE(f.logs.contains(log::Level::warn, kTarget, "Level monitor: input device not found: Unlisted"));
  EXPECT_TRUE(f.logs.contains(log::Level::info, kTarget,
                              R"(Starting audio level monitoring for devices: ["Unlisted", "default"] (system audio: false))"));
  // The start is logged twice: under the meter's own target with the system audio flag, and under
  // "app_lib" without it.
  EXPECT_TRUE(f.logs.contains(log::Level::info, "app_lib",
                              R"(Starting audio level monitoring for devices: ["Unlisted", "default"])"));
  // Delivery happens before the tick, so the samples are in the accumulator when the thread wakes
  // and reads it.
  EXPECT_EQ(f.sim->deliver("USB Mic", 2), 2u);
  auto update = f.tick();
  ASSERT_TRUE(update);
  // A full-scale square wave.
  EXPECT_EQ(update->levels, (std::vector<lm::AudioLevelData>{{"default", "input", 1.0f, 1.0f, true}}));
  // Nothing delivered during the next tick.
  update = f.tick();
  ASSERT_TRUE(update);
  // Reading clears the accumulator, so the 1.0 of the tick before does not linger.
  EXPECT_EQ(update->levels, (std::vector<lm::AudioLevelData>{{"default", "input", 0.0f, 0.0f, false}}));
}

TEST(LevelMonitor, NamedDevicesInRequestOrderEvenTwice) {
  // The peak is the largest magnitude, so 0.5 and -0.25 give 0.5. The RMS over equal numbers of
  // both is sqrt((0.25 + 0.0625) / 2), about 0.395.
  host::SimConfig config = one_mic(host::SimSignal{.kind = host::SimSignal::Kind::samples, .samples = {0.5f, -0.25f}});
  config.devices.push_back(mic("Desk Mic"));
  Fixture f(config);
  ASSERT_TRUE(f.start({"Desk Mic", "USB Mic", "Desk Mic"}));
  // A name given twice is not merged: it opens two streams and gets two entries, each at its place
  // in the request.
  EXPECT_EQ(f.sim->open_stream_count("Desk Mic"), 2u);
  f.sim->deliver("USB Mic", 1);
  auto update = f.tick();
  ASSERT_TRUE(update);
  ASSERT_EQ(update->levels.size(), 3u);
  EXPECT_EQ(update->levels[0].device_name, "Desk Mic");
  EXPECT_EQ(update->levels[1].device_name, "USB Mic");
  EXPECT_FLOAT_EQ(update->levels[1].peak_level, 0.5f);
  EXPECT_EQ(update->levels[2].device_name, "Desk Mic");
  const std::string json = app_lib::common::dump_compact(lm::to_json(*update));
  EXPECT_TRUE(json.starts_with(R"({"timestamp":)")) << json;
  // The text stops before the RMS value, whose printed digits depend on rounding. The peak of 0.5
  // is exact in binary and can be compared as text.
  EXPECT_TRUE(json.contains(R"({"device_name":"USB Mic","device_type":"input","rms_level":)")) << json;
  EXPECT_TRUE(json.contains(R"("peak_level":0.5,"is_active":true})")) << json;
}

TEST(LevelMonitor, StopAnswersAtOnceAndTheThreadEndsWithoutAnotherUpdate) {
  Fixture f(one_mic());
  ASSERT_TRUE(f.start({"default"}));
  ASSERT_TRUE(f.tick());
  // Once the thread sleeps again, nothing is being sent and the count taken next is final.
  ASSERT_TRUE(f.clock->wait_for_blocking_sleepers(1));
  const std::size_t sent = f.updates.size();
  lm::stop_audio_level_monitoring();
  EXPECT_FALSE(lm::is_audio_level_monitoring());
  // Compared as a whole list before `end_thread`, which calls the stop function a second time.
  EXPECT_EQ(f.logs.messages("app_lib"), std::vector<std::string>({
                                            R"(Starting audio level monitoring for devices: ["default"])",
                                            "Stopping audio level monitoring"}));
  EXPECT_TRUE(f.logs.contains(log::Level::info, kTarget, "Stopping audio level monitoring"));
  f.end_thread();
  EXPECT_EQ(f.updates.size(), sent);
  // Read without polling, right after the ending was logged, so the thread has to close its stream
  // before it logs that message.
  EXPECT_EQ(f.sim->open_stream_count("USB Mic"), 0u);
}

TEST(LevelMonitor, ANewerStartEndsTheOlderThread) {
  Fixture f(one_mic());
  ASSERT_TRUE(f.start({"default"}));
  // The first thread is held at its sleep, so it cannot tick before the second start takes over.
  ASSERT_TRUE(f.clock->wait_for_blocking_sleepers(1));
  Updates second;
  // A separate emitter shows which of the two threads sent an update. The call goes round
  // `Fixture::start`, so the thread has to be counted by hand below.
  auto again = f.runtime.block_on(lm::start_audio_level_monitoring(
      second.emitter(), {"default"}, false,
      lm::MonitorEnvironment{f.sim, f.clock, {}, 50ms, 5000ms, 100ms}));
  ASSERT_TRUE(again);
  ++f.threads;
  EXPECT_TRUE(lm::is_audio_level_monitoring());
  // With both threads asleep, the single step that follows wakes the two of them at the same tick.
  ASSERT_TRUE(f.clock->wait_for_blocking_sleepers(2));
  f.clock->advance(50ms);
  ASSERT_TRUE(second.wait_for(1));
  // The first thread ended at that tick without sending anything.
  for (int i = 0; i < 6000 && f.sim->open_stream_count("USB Mic") != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.sim->open_stream_count("USB Mic"), 1u);
  EXPECT_EQ(f.updates.size(), 0u);
}

TEST(LevelMonitor, EmitFailureEndsMonitoring) {
  log::CaptureSink errors(log::Level::error);
  Fixture f(one_mic());
  ASSERT_TRUE(f.start({"default"}, false, {}, /*failing_emit=*/true));
  // The tick succeeds although the emit fails, because `Updates` stores the update before it
  // returns the error.
  ASSERT_TRUE(f.tick());
  // The meter thread clears the state itself after the failed emit, which may be a moment after
  // the update was seen here.
  for (int i = 0; i < 6000 && lm::is_audio_level_monitoring(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(lm::is_audio_level_monitoring());
  EXPECT_TRUE(errors.contains(log::Level::error, kTarget, "Failed to emit audio levels: window gone"));
  f.end_thread();
}

// Lets the start run as a spawned task while the test goes on stepping the clock. `answer` must
// outlive the task. Its outer optional stays empty until the start has answered, which tells "not
// yet" from "failed". The other arguments are taken by value so that they live in the coroutine.
boost::asio::awaitable<void> start_into(std::optional<std::expected<void, std::string>>* answer, lm::LevelEmitter emit,
                                        std::vector<std::string> names, lm::MonitorEnvironment environment) {
  *answer = co_await lm::start_audio_level_monitoring(std::move(emit), std::move(names), false, std::move(environment));
}

TEST(LevelMonitor, OpeningThatHangsTimesOut) {
  // A host whose enumeration blocks until released.
  struct StuckHost final : host::Host {
    std::shared_ptr<host::SimHost> inner;
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::expected<std::vector<host::DevicePtr>, std::string> devices() override {
      std::unique_lock lock(mutex);
      entered = true;
      cv.notify_all();
      // Waiting gives up the mutex, so the test can take it to see `entered` and later to set
      // `released`.
      cv.wait(lock, [&] { return released; });
      return inner->devices();
    }
    // The other calls go straight to the simulated host, so enumeration is the one place that can
    // hang.
    host::DevicePtr default_input_device() override { return inner->default_input_device(); }
    host::DevicePtr default_output_device() override { return inner->default_output_device(); }
    std::expected<bool, std::string> output_running(const host::Device& d) override { return inner->output_running(d); }
    std::expected<std::vector<host::PlaybackClient>, std::string> playback_clients() override {
      return inner->playback_clients();
    }
    std::expected<host::Subscription, std::string> subscribe(std::function<void(host::HostEvent)> f) override {
      return inner->subscribe(std::move(f));
    }
  };
  auto stuck = std::make_shared<StuckHost>();
  stuck->inner = host::SimHost::create(one_mic());
  auto clock = std::make_shared<ManualClock>();
  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  log::CaptureSink logs;
  Updates updates;
  std::optional<std::expected<void, std::string>> answer;
  auto task = runtime.spawn(start_into(&answer, updates.emitter(), {"USB Mic"},
                                       lm::MonitorEnvironment{stuck, clock, {}, 50ms, 5000ms, 100ms}));
  {
    std::unique_lock lock(stuck->mutex);
    // The opening thread is known to be stuck before any time passes, so the timeout cannot be met
    // by an opening that had not begun.
    ASSERT_TRUE(stuck->cv.wait_for(lock, kPatience, [&] { return stuck->entered; }));
  }
  // The default time point lies before the clock's starting time, so the first deadline asked for
  // satisfies the wait. Advancing before the timeout has begun to sleep would push its deadline
  // out of reach of the two steps below.
  clock->wait_for_sleeper_after({});
  // The two steps add up to the limit of 5000 ms. The clock's asynchronous sleep wakes at an
  // advance without comparing the deadline, so the first step wakes it 1 ms short.
  clock->advance(4999ms);
  clock->advance(1ms);
  // The task has to be finished before `answer` is read, since it is written from a runtime thread
  // without a lock.
  runtime.block_on(task.finished());
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Failed to start audio level monitoring: Timed out opening the microphone for level monitoring");
  EXPECT_FALSE(lm::is_audio_level_monitoring());
  {
    // The flag is set under the mutex so that the waiting thread cannot check it and then miss the
    // notification.
    std::lock_guard lock(stuck->mutex);
    stuck->released = true;
  }
  stuck->cv.notify_all();
  // The late thread sees that its start was given up and ends without ticking.
  for (int i = 0; i < 6000 && !logs.contains(log::Level::info, kTarget, "Audio level monitoring thread ended"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Audio level monitoring thread ended"));
  EXPECT_EQ(updates.size(), 0u);
  EXPECT_EQ(stuck->inner->open_stream_count("USB Mic"), 0u);
}

TEST(LevelMonitor, SystemEntryOnlyWhileTheTapDelivers) {
  Fixture f(one_mic());
  // A tap that cannot be opened: the start succeeds and no update has a system entry.
  ASSERT_TRUE(f.start({"default"}, true));
  auto update = f.tick();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->levels.size(), 1u);
  // The first meter must be over before the next start; `tick()` relies on a single thread
  // sleeping.
  f.end_thread();

  auto [tx, rx] = app_lib::runtime::channel<std::vector<float>>();
  // The shared pointer keeps the opener copyable while the receiver inside can still be moved out.
  // After one opening the receiver has been moved from, so this opener serves a single start.
  auto receiver = std::make_shared<std::optional<app_lib::runtime::Receiver<std::vector<float>>>>(std::move(rx));
  lm::SystemTapOpener tap = [receiver]() -> std::expected<lm::SystemTap, std::string> {
    return lm::SystemTap{std::move(**receiver), nullptr};
  };
  ASSERT_TRUE(f.start({"default"}, true, tap));
  std::vector<float> half(700, 0.5f);
  // The pointer difference is the sample's index: even ones become -0.5, odd ones 0.5. Every
  // square is 0.25, so both the RMS and the peak are 0.5.
  for (float& s : half) s = (&s - half.data()) % 2 ? 0.5f : -0.5f;
  // The sizes make a batch span two messages: with 512 to a batch, 700 samples fill one and leave
  // 188, which the next 324 complete.
  ASSERT_TRUE(tx.send(half));
  ASSERT_TRUE(tx.send(std::vector<float>(324, 0.5f)));  // 1024 in all: two full batches
  std::optional<lm::AudioLevelData> system;
  // The meter's thread works at its own pace; tick until its reading shows.
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!system && std::chrono::steady_clock::now() < limit) {
    update = f.tick();
    ASSERT_TRUE(update);
    // The entry can be present before the samples have been worked through, so an active reading
    // is asked for, not just a second entry.
    if (update->levels.size() == 2 && update->levels[1].is_active) system = update->levels[1];
  }
  ASSERT_TRUE(system);
  EXPECT_EQ(system->device_name, "system");
  EXPECT_EQ(system->device_type, "output");
  EXPECT_FLOAT_EQ(system->rms_level, 0.5f);
  EXPECT_FLOAT_EQ(system->peak_level, 0.5f);
  // The tap ends: the entry goes away.
  { auto gone = std::move(tx); }
  // Moving the sender into a variable of an inner block destroyed it at the closing brace, which
  // closes the channel. Updates sent before the meter notices may still have two entries.
  bool without = false;
  while (!without && std::chrono::steady_clock::now() < limit + kPatience) {
    update = f.tick();
    ASSERT_TRUE(update);
    without = update->levels.size() == 1;
  }
  EXPECT_TRUE(without);
  EXPECT_TRUE(f.logs.contains(log::Level::warn, "app_lib::audio::simple_level_monitor::system_meter",
                              "Level monitor: system audio tap ended early"));
}

// Integer samples are scaled to the range from -1 to 1: 16384 / 32768 is 0.5, and for U16 the
// midpoint 32768 is subtracted first, so 0 becomes -1. Two samples of magnitude 2.0 would have an
// RMS of 2, which is capped at 1. A NaN spoils the sum of squares but not the peak, so that case
// reads 1.0 and 0.25.
TEST(LevelMonitor, SampleConversions) {
  struct Case {
    std::string label;
    host::SampleFormat format;
    std::vector<std::uint8_t> bytes;
    std::size_t samples;
    float rms;
    float peak;
  };
  auto bytes_of = [](const auto& values) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
    return std::vector<std::uint8_t>(p, p + values.size() * sizeof(values[0]));
  };
  const std::vector<Case> cases = {
      {"i16 minimum", host::SampleFormat::I16, bytes_of(std::vector<std::int16_t>{-32768}), 1, 1.0f, 1.0f},
      {"i16 half", host::SampleFormat::I16, bytes_of(std::vector<std::int16_t>{16384, -16384}), 2, 0.5f, 0.5f},
      {"u16 zero is the minimum", host::SampleFormat::U16, bytes_of(std::vector<std::uint16_t>{0}), 1, 1.0f, 1.0f},
      {"u16 midpoint is silence", host::SampleFormat::U16, bytes_of(std::vector<std::uint16_t>{32768}), 1, 0.0f, 0.0f},
      {"f32 beyond full scale is capped", host::SampleFormat::F32, bytes_of(std::vector<float>{2.0f, -2.0f}), 2, 1.0f,
       1.0f},
      {"f32 NaN: the peak ignores it, the RMS reads as capped", host::SampleFormat::F32,
       bytes_of(std::vector<float>{0.25f, std::numeric_limits<float>::quiet_NaN()}), 2, 1.0f, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lm::Accumulator accumulator;
    // Whole 64-bit words give the bytes an alignment that suits each sample format. The size is
    // rounded up, so 2 bytes take (2 + 7) / 8 = 1 word.
    std::vector<std::uint64_t> aligned((c.bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), c.bytes.data(), c.bytes.size());
    host::InputBuffer buffer{c.format, 1, c.samples, aligned.data()};
    EXPECT_TRUE(lm::accumulate_buffer(accumulator, buffer));
    const lm::AudioLevelData reading = accumulator.read("m", "input");
    EXPECT_FLOAT_EQ(reading.rms_level, c.rms);
    EXPECT_FLOAT_EQ(reading.peak_level, c.peak);
    // A second read with nothing added in between must give zeros, also after the NaN, which would
    // otherwise spoil later sums.
    const lm::AudioLevelData empty = accumulator.read("m", "input");
    EXPECT_EQ(empty.rms_level, 0.0f);
    EXPECT_EQ(empty.peak_level, 0.0f);
  }
}

TEST(LevelMonitor, BufferFindingTheLockHeldIsNotCounted) {
  lm::Accumulator accumulator;
  const float samples[] = {1.0f};
  host::InputBuffer buffer{host::SampleFormat::F32, 1, 1, samples};
  {
    std::lock_guard held(accumulator.mutex);
    // The call has to return although the lock is taken; if it waited, the test would hang here.
    // The full-scale sample is dropped, not kept for later, so the reading below is 0 instead of
    // 1.
    lm::accumulate_buffer(accumulator, buffer);
  }
  EXPECT_EQ(accumulator.read("m", "input").peak_level, 0.0f);
}

}  // namespace
