// The simulated host: sample formats, pacing, scripted faults and events,
// its configuration file, and the WAV files it plays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "audio/host/sim_host.h"
#include "audio/host/wav_file.h"
#include "support/temp_dir.h"

namespace {

using namespace app_lib::audio::host;
using namespace std::chrono_literals;

// Collects what a stream's callbacks saw, with the thread they ran on.
struct Recorder {
  // Guards the members below. The tests also read some of them without it, after deliver() or
  // unplug() has returned and their callbacks are done.
  std::mutex mutex;
  std::condition_variable cv;
  // Bytes are stored unconverted, so one Recorder type serves streams of all sample formats;
  // samples() interprets them later.
  std::vector<std::vector<unsigned char>> buffers;  // raw bytes
  std::vector<std::size_t> frames;
  std::vector<std::string> errors;
  // Data and errors share one list because separate lists could not show which came first.
  std::vector<std::string> events;  // "data" / "error:<text>" in order
  std::thread::id thread;
  bool other_thread = false;

  // The callbacks keep a pointer to this Recorder, so it must be declared before the stream that
  // uses it.
  DataCallback data() {
    return [this](const InputBuffer& b) {
      std::lock_guard lock(mutex);
      const auto* p = static_cast<const unsigned char*>(b.data);
      // Copies the buffer, since the test looks at the bytes after the callback has returned. The
      // length is the sample count times the size of one sample: six I16 samples make 12 bytes.
      buffers.emplace_back(p, p + b.sample_count() * sample_format_bytes(b.format));
      frames.push_back(b.frames);
      events.push_back("data");
      note_thread();
      cv.notify_all();
    };
  }
  ErrorCallback error() {
    return [this](const StreamError& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e.text);
      events.push_back("error:" + e.text);
      note_thread();
      cv.notify_all();
    };
  }
  // Call with the mutex held. The first callback fixes the expected thread, a default id meaning
  // that none has run yet. Once a different thread shows up, `other_thread` stays true.
  void note_thread() {
    if (thread == std::thread::id()) thread = std::this_thread::get_id();
    other_thread |= thread != std::this_thread::get_id();
  }
  // Generous: only a hang fails it.
  bool wait_for_buffers(std::size_t count) {
    // Returns false after 30 seconds. Buffers that arrived before the call count as well.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return buffers.size() >= count; });
  }
  // Joins the buffers into one sequence, reading the bytes as T without converting them. T must be
  // the type the stream was opened with, or the values are meaningless. memcpy avoids any demand
  // on the alignment of the stored bytes.
  template <class T>
  std::vector<T> samples() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& bytes : buffers) {
      const std::size_t n = bytes.size() / sizeof(T);
      const std::size_t at = out.size();
      out.resize(at + n);
      std::memcpy(out.data() + at, bytes.data(), n * sizeof(T));
    }
    return out;
  }
};

// Manual pacing is the default here, so a device produces buffers when the test calls deliver()
// and the counts are exact. Members not set keep SimDevice's own defaults.
SimDevice device(std::string name, SimSignal signal = {}, SimPacing pacing = SimPacing::manual) {
  SimDevice d;
  d.name = std::move(name);
  d.signal = std::move(signal);
  d.pacing = pacing;
  return d;
}

// With the default end the signal stops after its last value; the tests for looping and silence
// pass another one.
SimSignal samples(std::vector<float> values, SimSignal::End end = SimSignal::End::stop) {
  SimSignal s;
  s.kind = SimSignal::Kind::samples;
  s.samples = std::move(values);
  s.at_end = end;
  return s;
}

// The order of the arguments differs from StreamRequest's, so that the two values tests vary most
// come first and channels and rate can be left out.
StreamRequest request(SampleFormat format, std::uint32_t frames, std::uint16_t channels = 1,
                      std::uint32_t rate = 48000) {
  return StreamRequest{rate, channels, format, frames};
}

// Finds the device by name and builds a stream that reports to `rec`. The stream comes back
// paused. A missing device or a failed build is recorded as a test failure and gives null.
std::unique_ptr<InputStream> open(SimHost& sim, std::string_view name, const StreamRequest& req, Recorder& rec) {
  auto devices = sim.devices().value();
  for (const DevicePtr& d : devices) {
    // An unreadable name compares as an empty string, so such a device is passed over.
    if (d->name().value_or("") == name) {
      auto stream = d->build_input_stream(req, rec.data(), rec.error());
      EXPECT_TRUE(stream.has_value()) << stream.error();
      return stream ? std::move(*stream) : nullptr;
    }
  }
  ADD_FAILURE() << "no device " << name;
  return nullptr;
}

TEST(SimHostFormats, ScalesAndClampsIntegersFromFloats) {
  // Both ends of the range, the middle, a half, and two values beyond the range to show the
  // clamping.
  const std::vector<float> values = {1.0f, -1.0f, 0.0f, 0.5f, 2.0f, -2.0f};
  auto sim = SimHost::create({.devices = {device("Mic", samples(values))}});
  struct Check {
    SampleFormat format;
    std::function<void(Recorder&)> verify;
  };
  // Signed formats scale by their full negative range: 0.5 becomes 16384 in I16, and 1.0 would be
  // 32768 and is clamped to 32767. Unsigned formats add the midpoint, so 0.5 in U16 is 16384 +
  // 32768 = 49152. The float formats are not clamped and keep 2.0.
  const Check checks[] = {
      {SampleFormat::F32, [&](Recorder& r) { EXPECT_EQ(r.samples<float>(), values); }},
      {SampleFormat::I16,
       [](Recorder& r) {
         EXPECT_EQ(r.samples<std::int16_t>(), (std::vector<std::int16_t>{32767, -32768, 0, 16384, 32767, -32768}));
       }},
      {SampleFormat::U16,
       [](Recorder& r) {
         EXPECT_EQ(r.samples<std::uint16_t>(), (std::vector<std::uint16_t>{65535, 0, 32768, 49152, 65535, 0}));
       }},
      {SampleFormat::I8,
       [](Recorder& r) { EXPECT_EQ(r.samples<std::int8_t>(), (std::vector<std::int8_t>{127, -128, 0, 64, 127, -128})); }},
      {SampleFormat::I32,
       [](Recorder& r) {
         // The smallest value is written as a subtraction because 2147483648 does not fit an int,
         // so its negation would not be an int literal.
         EXPECT_EQ(r.samples<std::int32_t>(),
                   (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 0, 1073741824, 2147483647, -2147483647 - 1}));
       }},
      {SampleFormat::U8,
       [](Recorder& r) { EXPECT_EQ(r.samples<std::uint8_t>(), (std::vector<std::uint8_t>{255, 0, 128, 192, 255, 0})); }},
      {SampleFormat::F64,
       [](Recorder& r) { EXPECT_EQ(r.samples<double>(), (std::vector<double>{1.0, -1.0, 0.0, 0.5, 2.0, -2.0})); }},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(std::string(sample_format_name(check.format)));
    Recorder rec;
    // A new stream starts the signal from its beginning, so each format sees the same six values
    // although the host is shared. Six frames fit them into one buffer.
    auto stream = open(*sim, "Mic", request(check.format, 6), rec);
    ASSERT_TRUE(stream->play().has_value());
    // deliver() returns how many buffers were handed over, after their callbacks have run, so the
    // recorder can be checked at once.
    EXPECT_EQ(sim->deliver("Mic", 1), 1u);
    check.verify(rec);
  }
}

TEST(SimHostStreams, ManualDeliveryFollowsPlayPauseAndTheSignalsEnd) {
  auto sim = SimHost::create({.devices = {device("Mic", samples({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}))}});
  Recorder rec;
  auto stream = open(*sim, "Mic", request(SampleFormat::F32, 2), rec);
  // Nothing is consumed while paused: 0.1 is still the first sample delivered later.
  EXPECT_EQ(sim->deliver("Mic", 3), 0u) << "a built stream is paused";
  ASSERT_TRUE(stream->play().has_value());
  EXPECT_EQ(sim->deliver("Mic", 1), 1u);
  ASSERT_TRUE(stream->pause().has_value());
  EXPECT_EQ(sim->deliver("Mic", 1), 0u);
  ASSERT_TRUE(stream->play().has_value());
  // The last buffer is short, then the signal has ended.
  EXPECT_EQ(sim->deliver("Mic", 5), 2u);
  EXPECT_EQ(rec.frames, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(rec.samples<float>(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}));
  // Play, pause and repeated deliveries do not move the callbacks to another thread.
  EXPECT_FALSE(rec.other_thread);
  EXPECT_TRUE(rec.thread != std::this_thread::get_id()) << "callbacks run on the device thread";
}

TEST(SimHostStreams, LoopingAndSilentEnds) {
  auto sim = SimHost::create({.devices = {device("Loop", samples({0.25f, 0.5f}, SimSignal::End::loop)),
                                          device("Quiet", samples({0.25f}, SimSignal::End::silence))}});
  Recorder loop_rec;
  Recorder quiet_rec;
  // Two samples into buffers of three frames, so the end of the signal falls inside a buffer.
  auto loop = open(*sim, "Loop", request(SampleFormat::F32, 3), loop_rec);
  auto quiet = open(*sim, "Quiet", request(SampleFormat::F32, 3), quiet_rec);
  ASSERT_TRUE(loop->play() && quiet->play());
  EXPECT_EQ(sim->deliver("Loop", 2), 2u);
  EXPECT_EQ(sim->deliver("Quiet", 2), 2u);
  // The loop continues across the buffer border: the first buffer ends with 0.25 and the second
  // goes on with 0.5 instead of starting over.
  EXPECT_EQ(loop_rec.samples<float>(), (std::vector<float>{0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f}));
  // After the signal's one sample the stream goes on with full buffers of zeros, unlike End::stop,
  // which shortens the last buffer.
  EXPECT_EQ(quiet_rec.samples<float>(), (std::vector<float>{0.25f, 0.f, 0.f, 0.f, 0.f, 0.f}));
}

TEST(SimHostStreams, ChannelsAndRateFollowTheRequest) {
  SimDevice stereo = device("Stereo", samples({0.2f, 0.4f, 0.6f, 0.8f}));
  // With two channels the four values are two interleaved frames, (0.2, 0.4) and (0.6, 0.8).
  stereo.config = {8000, 2, SampleFormat::F32};
  auto sim = SimHost::create({.devices = {stereo}});
  Recorder mono;
  auto down = open(*sim, "Stereo", request(SampleFormat::F32, 2, 1, 8000), mono);
  ASSERT_TRUE(down->play().has_value());
  sim->deliver("Stereo", 1);
  const auto mixed = mono.samples<float>();
  ASSERT_EQ(mixed.size(), 2u);
  // Mono is the mean of the channels: (0.2 + 0.4) / 2 = 0.3 and (0.6 + 0.8) / 2 = 0.7.
  EXPECT_FLOAT_EQ(mixed[0], 0.3f);
  EXPECT_FLOAT_EQ(mixed[1], 0.7f);
  // Closed before the next stream opens on the same device, so that the delivery below goes to the
  // new stream alone.
  down.reset();

  // Twice the rate: every other sample lies half-way between its neighbours.
  Recorder fast;
  auto up = open(*sim, "Stereo", request(SampleFormat::F32, 3, 2, 16000), fast);
  ASSERT_TRUE(up->play().has_value());
  sim->deliver("Stereo", 1);
  const auto upsampled = fast.samples<float>();
  // Three frames of two channels. The middle frame lies between the two source frames, channel by
  // channel: (0.2 + 0.6) / 2 = 0.4 and (0.4 + 0.8) / 2 = 0.6.
  ASSERT_EQ(upsampled.size(), 6u);
  EXPECT_FLOAT_EQ(upsampled[0], 0.2f);
  EXPECT_FLOAT_EQ(upsampled[1], 0.4f);
  EXPECT_FLOAT_EQ(upsampled[2], 0.4f);
  EXPECT_FLOAT_EQ(upsampled[3], 0.6f);
  EXPECT_FLOAT_EQ(upsampled[4], 0.6f);
  EXPECT_FLOAT_EQ(upsampled[5], 0.8f);
}

TEST(SimHostStreams, GeneratorsInRealTimeAndAsFastAsConsumed) {
  SimSignal square;
  square.kind = SimSignal::Kind::square;
  // At full amplitude a square wave takes just the values 1 and -1, so the samples can be compared
  // exactly.
  square.amplitude = 1.0f;
  square.frequency = 1000.0;
  auto sim = SimHost::create({.devices = {device("Paced", square, SimPacing::real_time),
                                          device("Fast", square, SimPacing::as_fast_as_consumed)}});
  Recorder paced;
  Recorder fast;
  auto a = open(*sim, "Paced", request(SampleFormat::F32, 480), paced);
  auto b = open(*sim, "Fast", request(SampleFormat::F32, 480), fast);
  ASSERT_TRUE(a->play() && b->play());
  // Three buffers of 480 frames are 30 ms of sound at the device's own pace.
  ASSERT_TRUE(paced.wait_for_buffers(3));
  // Fifty buffers are half a second of sound, which this device may produce without keeping to the
  // clock.
  ASSERT_TRUE(fast.wait_for_buffers(50));
  // Both streams are closed before the samples are read, so nothing is added during the checks.
  a.reset();
  b.reset();
  for (float v : fast.samples<float>()) ASSERT_EQ(std::fabs(v), 1.0f);
  const auto first = paced.samples<float>();
  // 24 samples per half period at 48 kHz and 1 kHz.
  EXPECT_EQ(first[0], 1.0f);
  // One period is 48000 / 1000 = 48 samples: 0 to 23 are high, 24 to 47 low, and 48 is high again.
  EXPECT_EQ(first[23], 1.0f);
  EXPECT_EQ(first[24], -1.0f);
  EXPECT_EQ(first[48], 1.0f);
}

TEST(SimHostStreams, NeverDeliversEvenWhenAsked) {
  SimSignal never;
  never.kind = SimSignal::Kind::never;
  auto sim = SimHost::create({.devices = {device("Dead", never, SimPacing::as_fast_as_consumed)}});
  Recorder rec;
  auto stream = open(*sim, "Dead", request(SampleFormat::F32, 64), rec);
  ASSERT_TRUE(stream->play().has_value());
  // Neither the pacing nor an explicit request makes this signal produce a buffer, although the
  // stream is playing. It behaves like a microphone that opens normally and stays mute.
  EXPECT_EQ(sim->deliver("Dead", 10), 0u);
  EXPECT_TRUE(rec.buffers.empty());
}

TEST(SimHostFaults, UnplugPausesThenReportsTheDeviceGone) {
  auto sim = SimHost::create({.devices = {device("Mic"), device("Other")}, .default_input = "Mic"});
  std::mutex events_mutex;
  std::vector<HostEvent> events;
  // Events are delivered on their own schedule, so the list needs a lock, and flush_events() has
  // to come before it is compared.
  auto subscription = sim->subscribe([&](HostEvent e) {
    std::lock_guard lock(events_mutex);
    events.push_back(e);
  });
  ASSERT_TRUE(subscription.has_value());
  Recorder rec;
  auto stream = open(*sim, "Mic", request(SampleFormat::F32, 4), rec);
  ASSERT_TRUE(stream->play().has_value());
  EXPECT_EQ(sim->deliver("Mic", 1), 1u);
  // A handle taken before the unplug, used further down to show that it does not come back to
  // life.
  const DevicePtr before = sim->default_input_device();
  ASSERT_NE(before, nullptr);

  EXPECT_TRUE(sim->unplug("Mic"));
  // The device is already gone, so the second call reports that there was nothing to remove.
  EXPECT_FALSE(sim->unplug("Mic"));
  // unplug() returns after the error callback has run, so the list is complete here without
  // waiting.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"data", "error:" + std::string(kDeviceGoneText)}));
  EXPECT_EQ(sim->deliver("Mic", 1), 0u);
  EXPECT_EQ(stream->play().error(), kDeviceGoneText);
  // The default still names "Mic", but no such device exists. The other device is not promoted in
  // its place.
  EXPECT_EQ(sim->default_input_device(), nullptr);
  EXPECT_EQ(sim->devices().value().size(), 1u);
  EXPECT_EQ(before->build_input_stream(request(SampleFormat::F32, 4), {}, {}).error(), kDeviceGoneText);

  // The default is remembered by name: adding a device called "Mic" again makes it the default
  // without setting it anew.
  sim->add_device(device("Mic"));
  ASSERT_NE(sim->default_input_device(), nullptr);
  sim->flush_events();
  std::lock_guard lock(events_mutex);
  // default_input_changed appears once, although the default went away and came back; the device
  // list changes twice.
  EXPECT_EQ(events, (std::vector<HostEvent>{HostEvent::devices_changed, HostEvent::default_input_changed,
                                            HostEvent::devices_changed}));
}

TEST(SimHostFaults, InjectedErrorsLeaveTheStreamRunning) {
  auto sim = SimHost::create({.devices = {device("Mic")}});
  Recorder rec;
  auto stream = open(*sim, "Mic", request(SampleFormat::F32, 4), rec);
  ASSERT_TRUE(stream->play().has_value());
  // Reaches the error callback and leaves the stream playing, unlike an unplug, after which
  // nothing is delivered.
  sim->inject_stream_error("Mic", "buffer timestamp out of range");
  EXPECT_EQ(sim->deliver("Mic", 1), 1u);
  // The order shows that the error was reported before the delivery that followed it.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"error:buffer timestamp out of range", "data"}));
}

TEST(SimHostFaults, ScriptedDeviceFailures) {
  SimDevice broken = device("Broken");
  broken.build_error = "device busy";
  SimDevice stuck = device("Stuck");
  stuck.pause_error = "cannot pause";
  SimDevice neither = device("Neither");
  neither.input = false;
  auto sim = SimHost::create({.devices = {broken, stuck, neither}});
  // The list keeps the order of the configuration: 0 is Broken, 1 is Stuck, 2 is Neither.
  auto list = sim->devices().value();
  EXPECT_EQ(list[0]->build_input_stream(request(SampleFormat::F32, 4), {}, {}).error(), "device busy");
  EXPECT_EQ(list[2]->build_input_stream(request(SampleFormat::F32, 4), {}, {}).error(), kStreamTypeNotSupportedText);
  EXPECT_EQ(list[2]->default_input_config().error(), kStreamTypeNotSupportedText);
  // Zero channels are refused when the stream is built, with a different text from that of a
  // device that lacks the direction.
  EXPECT_EQ(list[1]->build_input_stream(request(SampleFormat::F32, 4, 0), {}, {}).error(), kConfigNotSupportedText);
  auto stream = list[1]->build_input_stream(request(SampleFormat::F32, 4), {}, {});
  ASSERT_TRUE(stream.has_value());
  // The scripted failure belongs to pausing alone; building the stream on the same device
  // succeeded.
  EXPECT_EQ((*stream)->pause().error(), "cannot pause");
}

TEST(SimHostState, OutputsPlaybackClientsAndPermissions) {
  SimDevice speakers = device("Speakers");
  speakers.input = false;
  speakers.output = true;
  auto sim = SimHost::create({.devices = {speakers, device("Mic")}, .default_output = "Speakers"});
  std::atomic<int> events{0};
  auto subscription = sim->subscribe([&](HostEvent) { ++events; });
  const DevicePtr out = sim->default_output_device();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(sim->output_running(*out).value(), false);
  sim->set_output_running("Speakers", true);
  EXPECT_EQ(sim->output_running(*out).value(), true);
  // The microphone has no output side, so the question is an error and not simply false.
  EXPECT_EQ(sim->output_running(*sim->devices().value()[1]).error(), kStreamTypeNotSupportedText);
  // The second client has no application name, which a real server may also leave out; it must
  // come back as absent, not as an empty string.
  const std::vector<PlaybackClient> clients = {{"Music", 42, "Speakers", false}, {std::nullopt, 7, "Speakers", true}};
  sim->set_playback_clients(clients);
  EXPECT_EQ(sim->playback_clients().value(), clients);
  // Passing nullopt clears the default, and the speakers stay in the device list without being
  // chosen.
  sim->set_default_output(std::nullopt);
  EXPECT_EQ(sim->default_output_device(), nullptr);
  sim->flush_events();
  // One event for each of the three changes above: the running state, the clients and the default.
  // The reads in between cause none.
  EXPECT_EQ(events.load(), 3);
  subscription->reset();
  sim->set_default_output("Speakers");
  // Flushing first gives a wrongly delivered event the chance to arrive; without it the unchanged
  // count would prove nothing.
  sim->flush_events();
  EXPECT_EQ(events.load(), 3);
}

TEST(SimHostState, ThePermissionCanBeMadeUnreadable) {
  auto sim = SimHost::create({.microphone_permission_error = "Connection refused"});
  EXPECT_EQ(sim->microphone_permission().error(), "Connection refused");
  // The scripted error covers the request as well as the reading, so no permission can be granted
  // while it is set.
  EXPECT_EQ(sim->request_microphone_permission().error(), "Connection refused");
  sim->set_microphone_permission_error(std::nullopt);
  // Clearing the error uncovers the configured status, which is authorized when nothing else was
  // given.
  EXPECT_EQ(sim->microphone_permission().value(), PermissionStatus::authorized);
  EXPECT_TRUE(sim->request_microphone_permission().value());
}

// ---------------------------------------------------------------- playback

TEST(SimHostPlayback, TalliesWhatTheCallbackWrites) {
  SimDevice speakers = device("Speakers");
  speakers.input = false;
  speakers.output = true;
  auto sim = SimHost::create({.devices = {speakers, device("Mic")}});
  auto list = sim->devices().value();
  // The refusal comes from the device's direction, whatever the callbacks are; empty ones are
  // enough here.
  EXPECT_EQ(list[1]->build_output_stream(request(SampleFormat::F32, 4), {}, {}).error(), kStreamTypeNotSupportedText);

  // Half of each buffer written with zeros, the rest left alone: the tally
  // counts the untouched half as sound.
  std::atomic<int> calls{0};
  auto stream = list[0]->build_output_stream(
      request(SampleFormat::I16, 8, 2),
      [&](const OutputBuffer& buffer) {
        EXPECT_EQ(buffer.format, SampleFormat::I16);
        EXPECT_EQ(buffer.channels, 2);
        EXPECT_EQ(buffer.frames, 8u);
        // A buffer is 8 frames x 2 channels x 2 bytes = 32 bytes. Zeroing 16 of them silences 8
        // samples and leaves the other 8 as the host filled them, which is not zero.
        std::memset(buffer.data, 0, buffer.byte_count() / 2);
        ++calls;
      },
      {});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(sim->deliver("Speakers", 1), 0u);  // silent until played
  ASSERT_TRUE((*stream)->play().has_value());
  EXPECT_EQ(sim->deliver("Speakers", 3), 3u);
  EXPECT_EQ(calls.load(), 3);
  stream->reset();
  // The record of a playback survives its stream, so it can be read after the close.
  const auto played = sim->playbacks();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].device, "Speakers");
  EXPECT_EQ(played[0].config, (StreamConfig{48000, 2, SampleFormat::I16}));
  EXPECT_TRUE(played[0].started);
  EXPECT_EQ(played[0].frames, 24u);
  // Three buffers with 8 untouched samples each. That this equals the 24 frames (3 x 8) is a
  // coincidence of the half-filled stereo buffer.
  EXPECT_EQ(played[0].nonzero_samples, 24u);
  EXPECT_EQ(sim->open_stream_count("Speakers"), 0u);
}

TEST(SimHostPlayback, PlaysInRealTimeAndLearnsOfTheUnplug) {
  SimDevice speakers = device("Speakers", {}, SimPacing::real_time);
  speakers.input = false;
  speakers.output = true;
  auto sim = SimHost::create({.devices = {speakers}});
  // The locals the callbacks refer to come before the stream, so they outlive it.
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t frames = 0;
  std::vector<std::string> errors;
  auto stream = sim->devices().value()[0]->build_output_stream(
      request(SampleFormat::F32, 48),
      [&](const OutputBuffer& buffer) {
        std::memset(buffer.data, 0, buffer.byte_count());
        std::lock_guard lock(mutex);
        frames += buffer.frames;
        cv.notify_all();
      },
      [&](const StreamError& error) {
        std::lock_guard lock(mutex);
        errors.push_back(error.text);
      });
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->play().has_value());
  {
    std::unique_lock lock(mutex);
    // 48 frames are 1 ms at 48 kHz, so this waits for ten buffers.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return frames >= 480; }));
  }
  EXPECT_TRUE(sim->unplug("Speakers"));
  {
    std::lock_guard lock(mutex);
    // Checked without waiting: the error has to be reported before unplug() returns. Exactly one
    // is expected.
    EXPECT_EQ(errors, std::vector<std::string>{std::string(kDeviceGoneText)});
  }
  EXPECT_EQ((*stream)->play().error(), kDeviceGoneText);
  // The playback is already on record while its stream is still open. Zero bytes are 0.0 in F32,
  // so no sample counts as sound.
  EXPECT_EQ(sim->playbacks().at(0).nonzero_samples, 0u);
}

TEST(SimHostEvents, AnUnsubscribeWaitsForTheRunningCallback) {
  auto sim = SimHost::create();
  std::mutex mutex;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  bool finished = false;
  // Holds the callback in the middle of an event until `release` is set. The wait gives up the
  // mutex, so the test thread and the releaser can take it meanwhile.
  auto subscription = sim->subscribe([&](HostEvent) {
    std::unique_lock lock(mutex);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  // Sends the event and returns while the callback is still blocked; if it waited for the
  // callback, the test would hang here.
  sim->add_device(device("Mic"));
  {
    std::unique_lock lock(mutex);
    // Makes sure the callback has started. Without this the reset below could come before the
    // event and would have nothing to wait for.
    cv.wait(lock, [&] { return inside; });
  }
  std::thread releaser([&] {
    // Gives the main thread time to get into the reset before the callback is let go. The release
    // needs its own thread because the main one is blocked there.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    release = true;
    cv.notify_all();
  });
  // Must not return before the callback has finished. Returning early would let a subscriber
  // destroy what its callback is still using, and `finished` would be false below.
  subscription->reset();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(finished);
  }
  releaser.join();
}

// ------------------------------------------------------------------ config

using TempDir = fennelstow_test::TempDir;

TEST(SimConfig, ReadsTheJsonForm) {
  // The second argument is the directory that relative paths in the text are resolved against.
  auto config = parse_sim_config(R"({
    "devices": [
      {"name": "USB Mic", "sample_rate": 44100, "channels": 2, "format": "I16", "transport": "usb",
       "signal": {"kind": "wav", "path": "speech.wav", "at_end": "loop"}, "pacing": "as_fast_as_consumed",
       "callback_frames": 441},
      {"name": "Speakers", "input": false, "output": true, "running": true, "transport": "virtual",
       "output_config_error": "no config", "signal": {"kind": "sine", "frequency": 220, "amplitude": 0.25}},
      {"name": "Dead", "signal": {"kind": "never"}, "build_error": "busy", "name_error": "unreadable"}
    ],
    "default_input": "USB Mic", "default_output": "Speakers", "microphone_permission": "not_determined",
    "microphone_permission_error": "no server", "grant_on_request": false})",
                                 "/fixtures");
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_EQ(config->devices.size(), 3u);
  const SimDevice& mic = config->devices[0];
  EXPECT_EQ(mic.config, (StreamConfig{44100, 2, SampleFormat::I16}));
  // "usb" is a kind of its own, while "virtual" further down is not known and becomes `other`; in
  // both cases the text is kept.
  EXPECT_EQ(mic.transport, (Transport{Transport::Kind::usb, "usb"}));
  EXPECT_EQ(mic.signal.kind, SimSignal::Kind::wav);
  // The relative "speech.wav" is joined to the given directory. Parsing does not open the file, so
  // it need not exist.
  EXPECT_EQ(mic.signal.wav, std::filesystem::path("/fixtures/speech.wav"));
  EXPECT_EQ(mic.signal.at_end, SimSignal::End::loop);
  EXPECT_EQ(mic.pacing, SimPacing::as_fast_as_consumed);
  EXPECT_EQ(mic.callback_frames, 441u);
  const SimDevice& speakers = config->devices[1];
  EXPECT_FALSE(speakers.input);
  EXPECT_TRUE(speakers.output && speakers.running);
  EXPECT_EQ(speakers.transport, (Transport{Transport::Kind::other, "virtual"}));
  EXPECT_EQ(speakers.output_config_error, "no config");
  EXPECT_EQ(speakers.signal.frequency, 220.0);
  // 0.25 has an exact binary form, so comparing for equality is fine after the conversion to
  // float.
  EXPECT_EQ(speakers.signal.amplitude, 0.25f);
  EXPECT_EQ(config->devices[2].signal.kind, SimSignal::Kind::never);
  EXPECT_EQ(config->devices[2].build_error, "busy");
  EXPECT_EQ(config->devices[2].name_error, "unreadable");
  EXPECT_EQ(config->default_input, "USB Mic");
  EXPECT_EQ(config->microphone_permission, PermissionStatus::not_determined);
  EXPECT_EQ(config->microphone_permission_error, "no server");
  EXPECT_FALSE(config->grant_on_request);
}

TEST(SimConfig, RefusesWhatItDoesNotKnow) {
  // Pairs of a faulty text and the complete error expected for it. Unknown members and values are
  // refused instead of ignored, so a misspelt name in a configuration is noticed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"devices": [{"name": "a", "colour": "red"}]})", "unknown member `colour` in device"},
      {R"({"extra": 1})", "unknown member `extra` in configuration"},
      {R"({"devices": [{"format": "S24"}]})", "unknown sample format `S24`"},
      {R"({"devices": [{"channels": 0}]})", "channels must be between 1 and 64"},
      {R"({"devices": [{"pacing": "slow"}]})", "unknown pacing `slow`"},
      {R"({"devices": [{"signal": {"kind": "noise"}}]})", "unknown signal kind `noise`"},
      {R"({"devices": [{"signal": {"kind": "wav"}}]})", "a wav signal needs a path"},
      {R"({"devices": [{"sample_rate": 1.5}]})", "sample_rate: invalid type: floating point `1.5`, expected u32"},
      {R"({"microphone_permission": "maybe"})", "unknown microphone_permission `maybe`"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(std::string(json));
    auto config = parse_sim_config(json);
    ASSERT_FALSE(config.has_value());
    // The whole message is compared, including the name of the offending member or value.
    EXPECT_EQ(config.error(), error);
  }
  // The same member twice is an error rather than the last one winning. The wording is left open
  // here.
  EXPECT_FALSE(parse_sim_config(R"({"devices": [], "devices": []})").has_value());
}

// --------------------------------------------------------------------- WAV

TEST(WavFile, RoundTripsAndFeedsADevice) {
  TempDir dir;
  // Three interleaved stereo frames. They include 1.0, which has no exact counterpart in 16 bits.
  const WavAudio audio{16000, 2, {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f}};
  // Both rounds write the same path, so the file left behind is the float32 one. The exact
  // comparison through the device below depends on this order.
  for (WavEncoding encoding : {WavEncoding::pcm16, WavEncoding::float32}) {
    const auto path = dir.path() / "tone.wav";
    ASSERT_TRUE(write_wav(path, audio, encoding).has_value());
    auto back = read_wav(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->sample_rate, 16000u);
    EXPECT_EQ(back->channels, 2u);
    ASSERT_EQ(back->samples.size(), audio.samples.size());
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
      // In 16 bits 1.0 can come back as 32767 / 32768, one step short, hence the tolerance of one
      // step. The float form has to return the same values.
      EXPECT_NEAR(back->samples[i], audio.samples[i], encoding == WavEncoding::pcm16 ? 1.0 / 32768 : 0.0);
    }
  }

  SimSignal wav;
  wav.kind = SimSignal::Kind::wav;
  wav.wav = dir.path() / "tone.wav";
  auto sim = SimHost::create({.devices = {device("File", wav)}});
  Recorder rec;
  auto stream = open(*sim, "File", request(SampleFormat::F32, 3, 2, 16000), rec);
  ASSERT_TRUE(stream->play().has_value());
  // Three frames are the whole file, so of the five buffers asked for one is delivered and the
  // signal has ended.
  EXPECT_EQ(sim->deliver("File", 5), 1u);
  EXPECT_EQ(rec.samples<float>(), audio.samples);

  wav.wav = dir.path() / "missing.wav";
  sim->add_device(device("Missing", wav));
  // Adding a device with a missing file succeeds; the file's absence is reported when a stream is
  // built. The new device is second in the list.
  EXPECT_NE(sim->devices().value()[1]->build_input_stream(request(SampleFormat::F32, 3), {}, {}).error().find(
                "cannot open WAV file"),
            std::string::npos);
}

// A 24-bit file in the extensible layout, with an odd-sized chunk before its data.
TEST(WavFile, ReadsExtensible24BitWithPadding) {
  TempDir dir;
  std::vector<unsigned char> bytes;
  auto put = [&](std::initializer_list<int> values) {
    for (int v : values) bytes.push_back(static_cast<unsigned char>(v));
  };
  // WAV numbers are little-endian, lowest byte first: 40 is written as 28 00 00 00 in hexadecimal.
  auto put32 = [&](std::uint32_t v) { put({int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)}); };
  auto put16 = [&](std::uint16_t v) { put({v & 255, v >> 8}); };
  put({'R', 'I', 'F', 'F'});
  // The overall RIFF size is left at zero, so the file can be read only if the reader does not
  // rely on it.
  put32(0);
  put({'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // The extensible format chunk has 40 bytes: 16 basic ones, 2 for the length of the extension,
  // and the extension's 22.
  put32(40);
  put16(0xFFFE);
  put16(1);
  put32(8000);
  // Bytes per second: 8000 frames of one channel with three bytes each. The block size that
  // follows is the same three bytes.
  put32(24000);
  put16(3);
  put16(24);
  // The extension holds 2 bytes of valid bits, 4 of speaker mask and 16 of sub-format, 22
  // together.
  put16(22);
  put16(24);
  put32(4);
  put16(1);  // the sub-format: PCM
  // Fills up the 16 bytes of the sub-format with zeros. The reader has to recognise PCM from the
  // first two bytes alone.
  for (int i = 0; i < 14; ++i) bytes.push_back(0);
  put({'L', 'I', 'S', 'T'});
  // The stated length leaves out the pad byte that RIFF adds after an odd chunk. Skipping just
  // three bytes would look for the next chunk one byte too early and miss the data.
  put32(3);
  put({'a', 'b', 'c', 0});  // three bytes and the pad byte
  put({'d', 'a', 't', 'a'});
  // Two samples of three bytes each.
  put32(6);
  // The highest byte comes last: 0x400000 is 4194304, and divided by 8388608 that is 0.5. The next
  // sample has its sign bit set and must be sign-extended from 24 bits to give -1.0.
  put({0x00, 0x00, 0x40});   // 0x400000 = 0.5
  put({0x00, 0x00, 0x80});   // -1.0
  const auto path = dir.path() / "ext.wav";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto audio = read_wav(path);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->sample_rate, 8000u);
  EXPECT_EQ(audio->samples, (std::vector<float>{0.5f, -1.0f}));
}

}  // namespace
