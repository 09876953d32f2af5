// The device monitor on a PulseAudio daemon of the test's own: a null sink
// unloaded and loaded again with pactl is noticed through the host's change
// subscription.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "app/support.h"
#include "audio/monitors/device_monitor.h"
#include "audio_host/pulse_daemon.h"
#include "audio_monitors/manual_clock.h"
#include "runtime/runtime.h"

namespace {

namespace dm = app_lib::audio::device_monitor;
using app_lib::audio::devices::AudioDevice;
using app_lib::audio::devices::DeviceType;
using audio_host_test::have_program;
using audio_host_test::PulseDaemon;
using monitors_test::ManualClock;
using namespace std::chrono_literals;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(DeviceMonitorPulse, NullSinkRemovedAndAddedIsNoticed) {
  if (!have_program("pulseaudio") || !have_program("pactl")) GTEST_SKIP() << "PulseAudio is not installed";
  app_test::TempDir dir;
  PulseDaemon daemon(dir / "pulse");
  ASSERT_TRUE(daemon.running()) << daemon.log();
  // The default host connects on first use, to the server named here.
  ASSERT_EQ(setenv("PULSE_SERVER", daemon.server().c_str(), 1), 0);
  const std::vector<std::string> load = {"pactl", "load-module", "module-null-sink", "sink_name=extra",
                                         "sink_properties=device.description=ExtraOut"};
  auto loaded = daemon.tool(load);
  ASSERT_EQ(loaded.status, 0);

  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  auto clock = std::make_shared<ManualClock>();
  dm::AudioDeviceMonitor monitor(dm::MonitorOptions{{}, {}, clock, 7, runtime.handle()});
  auto events = *monitor.take_receiver();
  ASSERT_TRUE(monitor.start_monitoring(std::make_shared<AudioDevice>(AudioDevice{"FifoMic", DeviceType::Input}),
                                       std::make_shared<AudioDevice>(AudioDevice{"ExtraOut", DeviceType::Output})));
  // First check on the interval: everything present.
  clock->advance(clock->wait_for_sleeper_after({}) - clock->now());
  auto first = runtime.block_on(events.recv_for(monitors_test::kPatience));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dm::DeviceEvent(dm::DeviceListChanged{}));

  ASSERT_EQ(daemon.tool({"pactl", "unload-module", trimmed(loaded.out)}).status, 0);
  // The change notices check at once; polls (stepped by hand) add the rest.
  bool disconnected = false;
  for (int round = 0; round < 100 && !disconnected; ++round) {
    auto event = runtime.block_on(events.recv_for(200ms));
    if (!event) {
      clock->advance(2s);
      continue;
    }
    if (const auto* gone = std::get_if<dm::DeviceDisconnected>(&*event)) {
      EXPECT_EQ(*gone, (dm::DeviceDisconnected{"ExtraOut", dm::DeviceMonitorType::SystemAudio}));
      disconnected = true;
    }
  }
  ASSERT_TRUE(disconnected);

  // Back again: noticed without any poll interval passing.
  ASSERT_EQ(daemon.tool(load).status, 0);
  bool reconnected = false;
  while (!reconnected) {
    auto event = runtime.block_on(events.recv_for(monitors_test::kPatience));
    ASSERT_TRUE(event) << "the sink's return was not noticed";
    if (const auto* back = std::get_if<dm::DeviceReconnected>(&*event)) {
      EXPECT_EQ(*back, (dm::DeviceReconnected{"ExtraOut", dm::DeviceMonitorType::SystemAudio}));
      reconnected = true;
    } else {
      EXPECT_FALSE(std::holds_alternative<dm::DeviceDisconnected>(*event));
    }
  }
  runtime.block_on(monitor.stop());
  unsetenv("PULSE_SERVER");
}

}  // namespace
