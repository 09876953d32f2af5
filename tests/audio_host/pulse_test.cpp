// The PulseAudio back end against a real server: each test starts its own
// daemon and kills it at the end whatever happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/commands.h"
#include "audio/devices/device_detection.h"
#include "audio/devices/discovery.h"
#include "audio/devices/permissions.h"
#include "audio/devices/playback_monitor.h"
#include "audio/host/pulse_host.h"
#include "audio/host/wav_file.h"
#include "audio/recording/route_wake.h"
#include "audio_host/pulse_daemon.h"
#include "common/log_capture.h"
#include "runtime/runtime.h"

namespace {

using namespace audio_host_test;

using namespace app_lib::audio;
using host::DevicePtr;
using host::HostEvent;
using namespace std::chrono_literals;

// Samples of one stream, with a way to wait for a condition on them.
struct Capture {
  // Guards the three vectors. The callbacks append from whatever thread the host runs them on
  // while the test thread may be looking.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::int16_t> i16;
  std::vector<float> f32;
  std::vector<host::StreamError> errors;

  // The returned callback keeps a pointer to this Capture, so the Capture has to outlive the
  // stream. The tests declare it before the stream, and locals are destroyed in reverse order.
  host::DataCallback data() {
    return [this](const host::InputBuffer& buffer) {
      std::lock_guard lock(mutex);
      // Samples are kept for two formats. A buffer in another format adds nothing and merely wakes
      // the waiter.
      if (buffer.format == host::SampleFormat::I16) {
        auto s = buffer.samples<std::int16_t>();
        i16.insert(i16.end(), s.begin(), s.end());
      } else if (buffer.format == host::SampleFormat::F32) {
        auto s = buffer.samples<float>();
        f32.insert(f32.end(), s.begin(), s.end());
      }
      cv.notify_all();
    };
  }
  host::ErrorCallback error() {
    return [this](const host::StreamError& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
      cv.notify_all();
    };
  }
  // Runs `pred` under the mutex, so it can read the vectors directly but must not lock the mutex
  // itself. It is looked at again after a callback notifies; a condition on outside state is
  // therefore noticed with the next buffer or error, or at the timeout. Returns false when
  // kPatience runs out.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kPatience, [&] { return pred(*this); });
  }
};

class PulseHostTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here before anything is created, so the members stay null and the path
  // empty. A fatal failure below also keeps the test body from running. TearDown runs in both
  // cases and has to cope with the half-built state.
  void SetUp() override {
    if (!have_program("pulseaudio") || !have_program("pactl") || !have_program("paplay")) {
      GTEST_SKIP() << "PulseAudio is not installed";
    }
    // mkdtemp overwrites the X's in place, which is why this is a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/fennelstow-pulse-XXXXXX";
    dir_ = mkdtemp(pattern);
    daemon_ = std::make_unique<PulseDaemon>(dir_);
    ASSERT_TRUE(daemon_->running()) << daemon_->log();
    host_ = host::make_pulse_host({.server = daemon_->server(), .request_timeout = 10s});
  }
  // Hosts go first, while their server is still up, then the daemon, then the directory it lives
  // in. The directory is empty as a path after a skip, and then nothing is removed.
  void TearDown() override {
    hooked_.reset();
    host_.reset();
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A playing 16 kHz mono stream on the default microphone of a host of its
  // own whose processing runs `before_each_buffer` first; null on failure.
  std::unique_ptr<host::InputStream> playing_mic(std::function<void()> before_each_buffer, Capture& capture) {
    // Stored in the fixture so that this host outlives the stream handed back to the test. A
    // second call in the same test would replace it.
    hooked_ = host::make_pulse_host(
        {.server = daemon_->server(), .request_timeout = 10s, .before_each_buffer = std::move(before_each_buffer)});
    const DevicePtr mic = hooked_->default_input_device();
    EXPECT_NE(mic, nullptr);
    // The ASSERT macros return void and cannot be used in a function with a result, so failures
    // are recorded with EXPECT and followed by an explicit null.
    if (mic == nullptr) return nullptr;
    // 160 frames at 16 kHz is a buffer of 10 ms.
    auto stream = mic->build_input_stream({16000, 1, host::SampleFormat::I16, 160}, capture.data(), capture.error());
    EXPECT_TRUE(stream.has_value()) << stream.error();
    if (!stream.has_value()) return nullptr;
    const auto played = (*stream)->play();
    EXPECT_TRUE(played.has_value());
    if (!played.has_value()) return nullptr;
    return std::move(*stream);
  }

  DevicePtr device_named(std::string_view name) {
    auto devices = host_->devices();
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result. After a failure value_or supplies an empty list and the function ends
    // with null.
    EXPECT_TRUE(devices.has_value()) << devices.error();
    for (const DevicePtr& d : devices.value_or(std::vector<DevicePtr>{})) {
      // A device whose name cannot be read compares as an empty string and does not stop the
      // search.
      if (d->name().value_or("") == name) return d;
    }
    return nullptr;
  }

  // Writes into the pipe source; it is read at once, so writes never block for long.
  void feed_microphone(const std::vector<std::int16_t>& samples) {
    // Opening a FIFO for writing blocks until something holds it open for reading, so the pipe
    // source must still be loaded. O_CLOEXEC keeps the descriptor out of programs the test starts
    // meanwhile; an inherited copy would hold the pipe open.
    const int fd = open(daemon_->fifo().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(std::int16_t);
    // A write may take fewer bytes than offered, so pointer and count advance by what was
    // accepted. A ramp of 48000 samples, for example, is 96000 bytes.
    while (left > 0) {
      const ssize_t n = write(fd, bytes, left);
      ASSERT_GT(n, 0);
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    close(fd);
  }

  std::filesystem::path dir_;
  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<host::Host> host_;
  // A second connection to the same server, null unless playing_mic was called. Tests with a hook
  // use its stream and leave host_ without one.
  std::shared_ptr<host::Host> hooked_;
};

TEST_F(PulseHostTest, ListsSourcesAndSinksWithTheirDefaults) {
  auto devices = host_->devices();
  ASSERT_TRUE(devices.has_value()) << devices.error();
  // Comparing whole vectors checks the order too: the source comes before the sinks, and an extra
  // or repeated entry fails.
  std::vector<std::string> names;
  for (const DevicePtr& d : *devices) names.push_back(d->name().value());
  // Monitors are reached through their sinks, never listed.
  EXPECT_EQ(names, (std::vector<std::string>{"FifoMic", "AppOut", "Desk Speakers"}));

  const DevicePtr mic = device_named("FifoMic");
  ASSERT_NE(mic, nullptr);
  EXPECT_TRUE(mic->supports_input());
  EXPECT_FALSE(mic->supports_output());
  EXPECT_EQ(mic->default_input_config().value(), (host::StreamConfig{16000, 1, host::SampleFormat::I16}));
  // Asking for the configuration of a direction the device lacks is an error with a fixed text,
  // not an empty configuration.
  EXPECT_EQ(mic->default_output_config().error(), host::kStreamTypeNotSupportedText);
  const DevicePtr out = device_named("AppOut");
  EXPECT_EQ(out->default_output_config().value(), (host::StreamConfig{48000, 2, host::SampleFormat::I16}));
  EXPECT_EQ(out->transport(), (host::Transport{host::Transport::Kind::other, "virtual"}));
  // The id is built from the server's own sink name, while name() gives the readable one. Playback
  // clients point at their output by this id, which later tests compare against.
  EXPECT_EQ(out->id(), "sink:appout");

  EXPECT_EQ(host_->default_input_device()->name().value(), "FifoMic");
  EXPECT_EQ(host_->default_output_device()->name().value(), "AppOut");

  EXPECT_EQ(devices::list_audio_devices_blocking(*host_).value(),
            (std::vector<devices::AudioDevice>{{"FifoMic", devices::DeviceType::Input},
                                               {"AppOut", devices::DeviceType::Output},
                                               {"Desk Speakers", devices::DeviceType::Output}}));
  EXPECT_EQ(playback_monitor::get_active_audio_output(*host_).value(),
            (playback_monitor::AudioOutputInfo{"AppOut", false, 48000, "Unknown"}));

  // The command below takes no host argument, so the test's host has to be installed as the
  // default while it runs.
  host::ScopedDefaultHost installed(host_);
  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  auto answer = runtime.block_on(devices::get_audio_devices_command());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(app_lib::common::dump_compact(*answer),
            R"([{"name":"FifoMic","device_type":"Input"},{"name":"AppOut","device_type":"Output"},)"
            R"({"name":"Desk Speakers","device_type":"Output"}])");
}

TEST_F(PulseHostTest, AMonitorIsNoMicrophone) {
  // Without a real source the server makes the sink's monitor its default.
  ASSERT_EQ(daemon_->tool({"pactl", "unload-module", "module-pipe-source"}).status, 0);
  EXPECT_EQ(host_->default_input_device(), nullptr);
  // Having no microphone at all does not count as being refused one: the check succeeds with
  // nothing to open.
  EXPECT_EQ(devices::verify_microphone_access_blocking(*host_).has_value(), true);
}

TEST_F(PulseHostTest, CapturesTheMicrophoneByteForByte) {
  const DevicePtr mic = host_->default_input_device();
  ASSERT_NE(mic, nullptr);
  Capture capture;
  auto stream = mic->build_input_stream({16000, 1, host::SampleFormat::I16, 160}, capture.data(), capture.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  // Half a second at 16 kHz. Values run from 1000 to 20999, so silence cannot match, and since 37
  // shares no factor with 20000 none repeats within 8000 samples. At i = 541 the product 20017
  // wraps to 17, giving 1017.
  std::vector<std::int16_t> ramp(8000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(1000 + (i * 37) % 20000);
  feed_microphone(ramp);
  // The ramp must appear as one unbroken run, but it may start anywhere, because the stream can
  // deliver samples from before the write.
  ASSERT_TRUE(capture.wait([&](Capture& c) {
    auto at = std::search(c.i16.begin(), c.i16.end(), ramp.begin(), ramp.end());
    return at != c.i16.end();
  })) << "captured " << capture.i16.size() << " samples";
  EXPECT_TRUE(capture.errors.empty());
}

TEST_F(PulseHostTest, CapturesWhatTheDefaultOutputPlays) {
  // A second of 440 Hz, played by paplay into the default sink.
  host::WavAudio tone{48000, 2, {}};
  for (int i = 0; i < 48000; ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
    tone.samples.push_back(v);
    tone.samples.push_back(v);
  }
  const auto wav = dir_ / "tone.wav";
  ASSERT_TRUE(host::write_wav(wav, tone).has_value());

  const DevicePtr output = host_->default_output_device();
  ASSERT_NE(output, nullptr);
  EXPECT_FALSE(output->supports_input());
  EXPECT_EQ(host_->output_running(*output).value(), false);
  Capture capture;
  // An input stream built on an output records what that output plays, even though
  // supports_input() is false for it.
  auto stream = output->build_input_stream({48000, 1, host::SampleFormat::F32, 480}, capture.data(), capture.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());

  // paplay stays busy until the tone has been played, so it runs beside the test thread, which has
  // to watch the server in the meantime.
  std::jthread player([&] { EXPECT_EQ(daemon_->tool({"paplay", wav.string()}).status, 0); });
  // The sink runs and names its client while the tone plays.
  bool seen_client = false;
  bool seen_running = false;
  // Client and running state are latched once seen, so they need not coincide with the loud
  // stretch. The host is queried while the capture's mutex is held; a data callback arriving then
  // waits for it.
  ASSERT_TRUE(capture.wait([&](Capture& c) {
    if (!seen_client) {
      if (auto clients = host_->playback_clients()) {
        for (const host::PlaybackClient& client : *clients) {
          seen_client |= client.application_name == "paplay" && client.output_device_id == "sink:appout" &&
                         client.process_id.has_value();
        }
      }
    }
    if (!seen_running) seen_running = host_->output_running(*output).value_or(false);
    // 9600 mono samples are 200 ms. With fewer there is no full window to measure yet.
    if (c.f32.size() < 9600) return false;
    double energy = 0;
    for (std::size_t i = c.f32.size() - 9600; i < c.f32.size(); ++i) energy += double(c.f32[i]) * c.f32[i];
    return seen_client && seen_running && std::sqrt(energy / 9600) > 0.2;
  }));
  player.join();
  // Closing the stream ends its callbacks, so the code below reads the samples without the lock.
  stream->reset();

  // 200 ms of the loud part: the zero crossings give the tone's pitch.
  std::vector<float> loud;
  // Windows of 200 ms advance by 100 ms, so neighbours overlap by half. The first one above 0.3 is
  // taken; with a full tone near 0.354, a window holding much of the silence before it stays
  // below.
  for (std::size_t i = 0; i + 9600 <= capture.f32.size(); i += 4800) {
    double energy = 0;
    for (std::size_t j = i; j < i + 9600; ++j) energy += double(capture.f32[j]) * capture.f32[j];
    if (std::sqrt(energy / 9600) > 0.3) {
      loud.assign(capture.f32.begin() + static_cast<std::ptrdiff_t>(i),
                  capture.f32.begin() + static_cast<std::ptrdiff_t>(i + 9600));
      break;
    }
  }
  ASSERT_EQ(loud.size(), 9600u);
  // A sine crosses zero twice per period: 440 Hz for 0.2 s gives 176 crossings, and 176 / 2 / 0.2
  // is 440 again. The tolerance of 15 Hz amounts to six crossings.
  int crossings = 0;
  for (std::size_t i = 1; i < loud.size(); ++i) crossings += (loud[i - 1] < 0) != (loud[i] < 0);
  EXPECT_NEAR(crossings / 2.0 / 0.2, 440.0, 15.0);
}

TEST_F(PulseHostTest, ReportsChanges) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<HostEvent> events;
  // Runs on a thread of the host, so the mutex, condition and vector are declared before the
  // subscription and outlive it.
  auto subscription = host_->subscribe([&](HostEvent e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(subscription.has_value()) << subscription.error();
  // An event that arrived before the call still counts, because the list is checked before
  // sleeping. Clearing it afterwards keeps an old devices_changed from satisfying the next wait.
  // Other events may sit in between and are discarded too.
  auto wait_for = [&](HostEvent wanted) {
    std::unique_lock lock(mutex);
    const bool seen = cv.wait_for(lock, kPatience, [&] { return std::ranges::find(events, wanted) != events.end(); });
    events.clear();
    return seen;
  };
  const Ran loaded = daemon_->tool({"pactl", "load-module", "module-null-sink", "sink_name=extra"});
  ASSERT_EQ(loaded.status, 0);
  EXPECT_TRUE(wait_for(HostEvent::devices_changed));
  ASSERT_EQ(daemon_->tool({"pactl", "set-default-sink", "deskspk"}).status, 0);
  EXPECT_TRUE(wait_for(HostEvent::default_output_changed));
  EXPECT_EQ(host_->default_output_device()->name().value(), "Desk Speakers");
  // load-module prints the new module's index. Everything up to the line break is that index, and
  // it unloads this one sink without touching the other null sinks.
  ASSERT_EQ(daemon_->tool({"pactl", "unload-module", loaded.out.substr(0, loaded.out.find('\n'))}).status, 0);
  EXPECT_TRUE(wait_for(HostEvent::devices_changed));
  subscription->reset();
}

TEST_F(PulseHostTest, AnUnpluggedDeviceFailsItsStream) {
  const DevicePtr mic = device_named("FifoMic");
  Capture capture;
  auto stream = mic->build_input_stream({16000, 1, host::SampleFormat::F32, {}}, capture.data(), capture.error());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  // Removing the source while the server keeps running is what an unplugged device looks like to
  // the stream.
  ASSERT_EQ(daemon_->tool({"pactl", "unload-module", "module-pipe-source"}).status, 0);
  ASSERT_TRUE(capture.wait([](Capture& c) { return !c.errors.empty(); }));
  // The kind separates this from losing the server, which ServerLossAndAbsence expects as
  // `backend`.
  EXPECT_EQ(capture.errors.front().kind, host::StreamError::Kind::device_gone);
  EXPECT_EQ(capture.errors.front().text, host::kDeviceGoneText);
  // The failure sticks to the stream: starting it again returns the same text instead of waiting
  // for audio.
  EXPECT_EQ((*stream)->play().error(), host::kDeviceGoneText);
  // A device handle from before cannot open a new stream either.
  EXPECT_EQ(mic->build_input_stream({16000, 1, host::SampleFormat::F32, {}}, {}, {}).error(), host::kDeviceGoneText);
}

TEST_F(PulseHostTest, MicrophoneCheckAgainstARealSource) {
  // The pipe source delivers only what is written into it: with nothing
  // written the check gives up after its 50 attempts (shortened here).
  devices::MicrophoneCheckTiming quick;
  // Ignores the requested pause and sleeps 10 ms, so the 50 attempts take about half a second.
  quick.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(10ms); };
  EXPECT_EQ(devices::verify_microphone_access_blocking(*host_, quick).error(),
            std::string(devices::kMicrophonePermissionMessage));

  std::atomic<bool> stop{false};
  // Blocks of 160 zeros, 10 ms of audio each, roughly keep up with real time. The check passes on
  // them, so it asks whether buffers arrive and not whether they contain sound.
  std::jthread writer([&] {
    const std::vector<std::int16_t> block(160, 0);
    while (!stop) {
      feed_microphone(block);
      std::this_thread::sleep_for(10ms);
    }
  });
  // EXPECT and not ASSERT: an early return would skip the line that stops the writer, and the
  // writer's destructor would then wait for a loop that does not end.
  EXPECT_TRUE(devices::verify_microphone_access_blocking(*host_).has_value());
  // The loop watches this flag and not the jthread's stop token, so it must be set before the join
  // at the end of the test.
  stop = true;
}

// Waits until `pred` holds for the server's playback clients.
template <class Pred>
bool await_clients(host::Host& h, Pred pred) {
  // Polls, because the client list is a snapshot without a notification. The limit uses the steady
  // clock, which a change of the system time does not move.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed query counts as "not yet". Otherwise a predicate that waits for a client to vanish
    // could be satisfied by an unanswered question.
    if (auto clients = h.playback_clients(); clients && pred(*clients)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A corked client is paused and does not count as playing. The application name keeps other
// programs on the same sink out of the answer.
bool plays_into(const std::vector<host::PlaybackClient>& clients, std::string_view sink) {
  return std::ranges::any_of(clients, [&](const host::PlaybackClient& c) {
    return c.output_device_id == sink && !c.corked && c.application_name == "Fennelstow";
  });
}

TEST_F(PulseHostTest, PlaysIntoASinkAndLeavesWithTheStream) {
  const DevicePtr output = device_named("Desk Speakers");
  ASSERT_NE(output, nullptr);
  // A source refuses an output stream when it is built, before any callback would be needed.
  EXPECT_EQ(device_named("FifoMic")->build_output_stream({48000, 2, host::SampleFormat::F32, {}}, {}, {}).error(),
            host::kStreamTypeNotSupportedText);
  std::atomic<std::size_t> frames{0};
  auto stream = output->build_output_stream(
      {48000, 2, host::SampleFormat::I16, 480},
      [&](const host::OutputBuffer& buffer) {
        // The callback has to fill the whole buffer itself; zero bytes are silence in 16-bit
        // samples.
        std::memset(buffer.data, 0, buffer.byte_count());
        frames += buffer.frames;
      },
      {});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(await_clients(*host_, [](const auto& c) { return plays_into(c, "sink:deskspk"); }));
  EXPECT_TRUE(host_->output_running(*output).value());
  // Frames requested before this point may just be the first filling of the server's buffer.
  // Another 4800 frames, 100 ms at 48 kHz, must come on top of them.
  const auto asked = frames.load();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (frames.load() < asked + 4800 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(frames.load(), asked + 4800) << "the server keeps asking for sound while it plays";
  stream->reset();
  EXPECT_TRUE(await_clients(*host_, [](const auto& c) { return !plays_into(c, "sink:deskspk"); }));
}

TEST_F(PulseHostTest, TheRouteWakePlaysSilenceOnTheNamedOutput) {
  app_lib::common::log::CaptureSink logs;
  std::atomic<bool> seen_playing{false};
  // The wake returns when its silence is over, so somebody else has to look while it plays.
  // Polling about every 5 ms gives many chances within 300 ms.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested() && !seen_playing) {
      if (auto clients = host_->playback_clients(); clients && plays_into(*clients, "sink:appout")) seen_playing = true;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto woken = recording::wake_audio_connection_sync(*host_, "AppOut", 300ms);
  ASSERT_TRUE(woken.has_value()) << woken.error();
  // Ends the watcher even if it saw nothing. On an early return from the assertion above, the
  // jthread's destructor asks for the same stop.
  watcher.request_stop();
  watcher.join();
  EXPECT_TRUE(seen_playing.load());
  EXPECT_EQ(logs.messages("app_lib::audio::recording_manager"),
            (std::vector<std::string>{"[AUDIO_WAKE] Waking audio via speaker: 'AppOut'",
                                      "[AUDIO_WAKE] Output config: 48000 Hz, 2 channels",
                                      "[AUDIO_WAKE] Playing silence for 300 ms to wake audio connection...",
                                      "[AUDIO_WAKE] Audio wake completed"}));
  // The stream is gone once the wake answers.
  EXPECT_TRUE(await_clients(*host_, [](const auto& c) { return !plays_into(c, "sink:appout"); }));
}

TEST_F(PulseHostTest, ThePermissionFollowsTheServersReach) {
  EXPECT_EQ(host_->microphone_permission().value(), host::PermissionStatus::authorized);
  EXPECT_TRUE(host_->request_microphone_permission().value());
  EXPECT_EQ(permissions::check_microphone_permission(*host_), "authorized");

  // A server address where nothing listens, and this server once it is gone.
  auto nowhere = host::make_pulse_host({.server = "unix:" + (dir_ / "missing" / "native").string()});
  daemon_->stop();
  for (host::Host* h : {nowhere.get(), host_.get()}) {
    // A fresh sink per round, so the second host's messages are compared without those of the
    // first.
    app_lib::common::log::CaptureSink logs;
    // The host that was connected may not have noticed the loss yet; it
    // answers about the server as it is now all the same.
    auto status = h->microphone_permission();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().starts_with("Failed to connect to the audio server: ")) << status.error();
    EXPECT_EQ(permissions::check_microphone_permission(*h), "unavailable");
    EXPECT_EQ(permissions::request_microphone_permission(*h).error(), "Could not ask the sound server for microphone access");
    // The reason is fetched from the host again instead of being spelled out, since the test fixes
    // just its beginning. This relies on repeated attempts giving the same text.
    EXPECT_EQ(logs.messages("app_lib::audio::permissions"),
              (std::vector<std::string>{
                  "Could not read microphone authorization status: " + h->microphone_permission().error(),
                  "Microphone access request failed: " + h->microphone_permission().error()}));
  }
  // Asked again, the same host answers once the server is back.
  daemon_->start();
  ASSERT_TRUE(daemon_->running());
  EXPECT_EQ(permissions::check_microphone_permission(*host_), "authorized");
}

TEST_F(PulseHostTest, ServerLossAndAbsence) {
  const DevicePtr mic = device_named("FifoMic");
  Capture capture;
  auto stream = mic->build_input_stream({16000, 1, host::SampleFormat::I16, {}}, capture.data(), capture.error());
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  // Stops the whole server, not just the source, while the stream is playing.
  daemon_->stop();
  ASSERT_TRUE(capture.wait([](Capture& c) { return !c.errors.empty(); }));
  const std::string text = capture.errors.front().text;
  EXPECT_EQ(capture.errors.front().kind, host::StreamError::Kind::backend);
  EXPECT_NE(text.find("stream"), std::string::npos) << text;
  EXPECT_NE(text.find("failed"), std::string::npos) << text;
  stream->reset();

  auto listed = host_->devices();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().starts_with("Failed to connect to the audio server: ")) << listed.error();
  // This call has no way to return an error, so an unreachable server looks like having no
  // microphone. The calls around it do report the failure.
  EXPECT_EQ(host_->default_input_device(), nullptr);
  EXPECT_FALSE(host_->subscribe([](HostEvent) {}).has_value());
  EXPECT_TRUE(devices::list_audio_devices_blocking(*host_).error().starts_with("Failed to connect"));

  // The same host finds the server again once it is back.
  daemon_->start();
  ASSERT_TRUE(daemon_->running());
  EXPECT_TRUE(host_->devices().has_value());
}

// Holds the processing thread in the per-buffer hook until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // Stays true once set, so buffers after the release pass through the hook without waiting.
  bool open = false;
  int entered = 0;

  // Announces its arrival before it sleeps, so wait_entered can return while the processing thread
  // is still held. The Gate has to outlive the stream that calls the hook.
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mutex);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    };
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kPatience, [&] { return entered > 0; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// A 16-bit ramp whose samples are all different, so gaps and reordering show.
std::vector<std::int16_t> distinct_ramp(std::size_t n) {
  std::vector<std::int16_t> ramp(n);
  // Starts at -24000 and rises by one per sample, so 48000 samples end at 23999. Values stay
  // distinct up to 56768 samples, where 32767 is reached.
  for (std::size_t i = 0; i < n; ++i) ramp[i] = static_cast<std::int16_t>(static_cast<int>(i) - 24000);
  return ramp;
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  // The result is truncated to whole milliseconds, which does not matter for the one-second limits
  // it is compared with.
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The server's own buffers cannot be watched: a pause long enough for it to
// hand the client what it read from the pipe.
void let_the_server_deliver() { std::this_thread::sleep_for(500ms); }

TEST_F(PulseHostTest, SlowProcessingHoldsNeitherTheControlsNorTheStop) {
  // Each 10 ms buffer takes 100 ms to process: ten times slower than real time.
  std::atomic<int> buffers{0};
  Capture capture;
  auto stream = playing_mic(
      [&buffers] {
        buffers.fetch_add(1);
        std::this_thread::sleep_for(100ms);
      },
      capture);
  ASSERT_NE(stream, nullptr);
  // Two seconds of audio make 200 buffers, or 20 seconds of processing at 100 ms each. The
  // one-second limits below therefore hold only if neither the controls nor the close wait for the
  // whole backlog.
  feed_microphone(distinct_ramp(32000));
  // The counter changes outside the capture's mutex, but the data callback that follows the hook
  // notifies and has it looked at again.
  ASSERT_TRUE(capture.wait([&](Capture&) { return buffers.load() >= 3; }));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_LT(timed([&] { EXPECT_TRUE(stream->pause().has_value()); }), 1s);
    EXPECT_LT(timed([&] { EXPECT_TRUE(stream->play().has_value()); }), 1s);
  }
  EXPECT_LT(timed([&] { EXPECT_TRUE(stream->pause().has_value()); }), 1s);
  EXPECT_LT(timed([&] { stream.reset(); }), 1s);
  std::lock_guard lock(capture.mutex);
  EXPECT_FALSE(capture.i16.empty());
  EXPECT_TRUE(capture.errors.empty());
}

TEST_F(PulseHostTest, AStalledProcessorLosesTheOldestAudioAndSaysHowMuchOnce) {
  app_lib::common::log::CaptureSink logs(app_lib::common::log::Level::warn);
  Gate gate;
  Capture capture;
  auto stream = playing_mic(gate.hook(), capture);
  ASSERT_NE(stream, nullptr);
  // Three seconds of audio while processing is held at its first buffer:
  // more than the two seconds the stream keeps.
  const std::vector<std::int16_t> ramp = distinct_ramp(48000);
  feed_microphone(ramp);
  ASSERT_TRUE(gate.wait_entered());
  // The gate shows just that the first buffer arrived. The rest must reach the client before the
  // pause, or there would be too little audio to overflow the two seconds.
  let_the_server_deliver();
  // The server's thread was never held: pausing answers at once.
  EXPECT_LT(timed([&] { EXPECT_TRUE(stream->pause().has_value()); }), 1s);
  gate.release();
  // The last value, 23999, occurs once in the ramp, so seeing it at the end means the backlog has
  // been worked off.
  ASSERT_TRUE(capture.wait([&](Capture& c) { return !c.i16.empty() && c.i16.back() == ramp.back(); }))
      << "captured " << capture.i16.size() << " samples";
  stream.reset();

  std::vector<std::int16_t> got;
  {
    std::lock_guard lock(capture.mutex);
    got = capture.i16;
  }
  // What survives is in order and ends with the newest audio, whole: the
  // ring held the last two seconds (less the buffer held at the hook).
  ASSERT_GE(got.size(), 31000u);
  // Strictly rising values allow a gap but neither a repeat nor a swap.
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i], got[i - 1]) << "out of order at " << i;
  // The newest 31000 samples must match without a gap, which places the loss at the old end.
  EXPECT_TRUE(std::equal(got.end() - 31000, got.end(), ramp.end() - 31000));
  const std::size_t lost = ramp.size() - got.size();
  // 48000 sent less 32000 kept is 16000 lost. The allowance of 640 covers four buffers of 160
  // frames.
  EXPECT_GE(lost, 16000u - 640u);
  // One warning per burst of drops (not one per dropped buffer), each with
  // its count; together they account for every lost frame.
  std::uint64_t counted = 0;
  std::size_t warnings = 0;
  for (const std::string& m : logs.messages("app_lib::audio::host::pulse")) {
    unsigned long long n = 0;
    // A result of 1 means the text matched up to the count and the count was read; other messages
    // are passed over.
    if (std::sscanf(m.c_str(), "Audio processing fell behind on fifomic: dropped the oldest %llu frames", &n) == 1) {
      counted += n;
      ++warnings;
    }
  }
  EXPECT_EQ(counted, lost);
  EXPECT_GE(warnings, 1u);
  // About 16000 lost frames would be some 100 buffers of 160, so a warning per buffer would go far
  // past this limit.
  EXPECT_LE(warnings, 2u) << "a warning per dropped buffer";
}

TEST_F(PulseHostTest, ClosingProcessesWhatWasAlreadyRead) {
  Gate gate;
  Capture capture;
  auto stream = playing_mic(gate.hook(), capture);
  ASSERT_NE(stream, nullptr);
  // Half a second, well inside the two seconds the stream keeps, so nothing may be dropped here.
  const std::vector<std::int16_t> ramp = distinct_ramp(8000);
  feed_microphone(ramp);
  ASSERT_TRUE(gate.wait_entered());
  let_the_server_deliver();
  EXPECT_TRUE(stream->pause().has_value());
  // The close waits for the held buffer, then works off the rest.
  std::thread closer([&] { stream.reset(); });
  gate.release();
  closer.join();
  std::lock_guard lock(capture.mutex);
  // Full equality: every sample read before the close is delivered once and in order.
  EXPECT_EQ(capture.i16, ramp);
}

}  // namespace
