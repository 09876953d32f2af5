// Device discovery, the wire form of a device, its kind, the default
// output's description and the microphone check, over the simulated host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/devices/commands.h"
#include "audio/devices/configuration.h"
#include "audio/devices/device_detection.h"
#include "audio/devices/discovery.h"
#include "audio/devices/microphone.h"
#include "audio/devices/permissions.h"
#include "audio/devices/playback_monitor.h"
#include "audio/host/sim_host.h"
#include "common/log_capture.h"
#include "runtime/runtime.h"

namespace {

using namespace app_lib::audio;
using devices::AudioDevice;
using devices::DeviceType;
using device_detection::InputDeviceKind;
using host::SimDevice;
using host::SimHost;
using host::Transport;
namespace log = app_lib::common::log;
using namespace std::chrono_literals;

// Log targets, used to pick out the records of one module. They have to match the strings the
// modules log under.
constexpr std::string_view kDiscovery = "app_lib::audio::devices::discovery";
constexpr std::string_view kDetection = "app_lib::audio::device_detection";

// A SimDevice is an input by default, so only the name is set; tests that need a duplex device
// turn `output` on afterwards.
SimDevice input(std::string name) {
  SimDevice d;
  d.name = std::move(name);
  return d;
}
// The default input flag has to be cleared, or the device would be listed in both directions.
SimDevice output(std::string name) {
  SimDevice d;
  d.name = std::move(name);
  d.input = false;
  d.output = true;
  return d;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  // Each call builds its own runtime and blocks until the task has finished, so a test may read
  // what the task changed as soon as this returns, and locals passed by reference stay alive long
  // enough.
  auto runtime = app_lib::runtime::Runtime::multi_thread({.worker_threads = 2});
  return runtime.block_on(std::move(task));
}

// ---------------------------------------------------------------- from_name

struct FromNameCase {
  // A row either has a device, and `error` is unused, or has none, and `error` is the full
  // expected message.
  std::string_view text;
  std::optional<AudioDevice> device;
  std::string_view error;
};

TEST(AudioDeviceFromName, ReadsTheWireForm) {
  // The direction must be the very last characters, since the text is not trimmed before the
  // check: "Mic (input) " with a trailing blank is refused. In "Mic (input) (input)" the last
  // suffix goes, the blank before it stops the removal, and trimming then leaves "Mic (input)". A
  // bare "(input)" is accepted and gives an empty name, while an empty or blank text is an error
  // of its own.
  const FromNameCase cases[] = {
      {"MacBook Pro Microphone (input)", AudioDevice{"MacBook Pro Microphone", DeviceType::Input}, ""},
      {"USB Mic (output)", AudioDevice{"USB Mic", DeviceType::Output}, ""},
      // Recognised in any case, removed only in lower case.
      {"USB Mic (Output)", AudioDevice{"USB Mic (Output)", DeviceType::Output}, ""},
      {"Mic (INPUT)", AudioDevice{"Mic (INPUT)", DeviceType::Input}, ""},
      {"Mic (input)(input)", AudioDevice{"Mic", DeviceType::Input}, ""},
      // Only adjacent repetitions go; the rest is trimmed after.
      {"Mic (input) (input)", AudioDevice{"Mic (input)", DeviceType::Input}, ""},
      {"(input)", AudioDevice{"", DeviceType::Input}, ""},
      {"  Desk Mic   (input)", AudioDevice{"Desk Mic", DeviceType::Input}, ""},
      // Unicode white space counts as white space.
      {"\u00a0Mic\u2003(output)", AudioDevice{"Mic", DeviceType::Output}, ""},
      {"", std::nullopt, "Device name cannot be empty"},
      {" \t\n ", std::nullopt, "Device name cannot be empty"},
      {"Mic", std::nullopt, "Device type (input/output) not specified in the name"},
      {"Mic (input) ", std::nullopt, "Device type (input/output) not specified in the name"},
      {"Mic (in)", std::nullopt, "Device type (input/output) not specified in the name"},
  };
  for (const FromNameCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = AudioDevice::from_name(c.text);
    if (c.device) {
      // Must be an ASSERT, because the next line dereferences the result, which is undefined when
      // it holds an error.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.device);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// Compared as text, so the order of the keys and the escaping of quotes are fixed as well, not
// just the values.
TEST(AudioDeviceJson, HasNameThenDeviceType) {
  EXPECT_EQ(app_lib::common::dump_compact(devices::to_json({"Mic \"A\"", DeviceType::Output})),
            R"({"name":"Mic \"A\"","device_type":"Output"})");
}

// ------------------------------------------------------------------ listing

std::vector<AudioDevice> listing(SimHost& sim) {
  auto listed = devices::list_audio_devices_blocking(sim);
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // result that holds a value. On failure the helper returns an empty list and the caller's
  // comparison runs on.
  EXPECT_TRUE(listed.has_value()) << listed.error();
  return listed.value_or(std::vector<AudioDevice>{});
}

// The speakers come first in the host's list and still end up last: outputs with "speakers" in the
// name are passed over by the output pass and added by a final pass over the devices.
TEST(ListAudioDevices, InputsThenOutputsThenHeldBackSpeakers) {
  auto sim = SimHost::create({.devices = {output("MacBook Pro Speakers"), input("MacBook Pro Microphone"),
                                          output("External Display")}});
  EXPECT_EQ(listing(*sim), (std::vector<AudioDevice>{{"MacBook Pro Microphone", DeviceType::Input},
                                                     {"External Display", DeviceType::Output},
                                                     {"MacBook Pro Speakers", DeviceType::Output}}));
}

// The interface works in both directions and is listed once for each. "Conference SPEAKERS" is
// listed as an input, is held back from the outputs whatever its case, and is not added at the end
// because its name is already there. The dock has no direction, so only the final pass picks it
// up, as an output. The device whose name cannot be read is left out altogether.
TEST(ListAudioDevices, DuplexDevicesAndDevicesOfNeitherDirection) {
  SimDevice interface = input("Audio Interface");
  interface.output = true;
  SimDevice duplex_speakers = input("Conference SPEAKERS");
  duplex_speakers.output = true;
  SimDevice neither = input("Dock");
  neither.input = false;
  SimDevice unreadable = input("Hidden");
  unreadable.name_error = "name unavailable";
  unreadable.output = true;
  auto sim = SimHost::create({.devices = {neither, interface, unreadable, duplex_speakers, output("Headphones")}});
  EXPECT_EQ(listing(*sim), (std::vector<AudioDevice>{{"Audio Interface", DeviceType::Input},
                                                     {"Conference SPEAKERS", DeviceType::Input},
                                                     {"Audio Interface", DeviceType::Output},
                                                     {"Headphones", DeviceType::Output},
                                                     {"Dock", DeviceType::Output}}));
}

// The final pass compares names and not directions, so an input called "Studio Speakers" keeps the
// separate output of that name off the list.
TEST(ListAudioDevices, SpeakersOfTheSameNameAsAnInputStayOut) {
  auto sim = SimHost::create({.devices = {output("Studio Speakers"), input("Studio Speakers")}});
  EXPECT_EQ(listing(*sim), (std::vector<AudioDevice>{{"Studio Speakers", DeviceType::Input}}));
}

TEST(ListAudioDevices, EnumerationFailures) {
  auto sim = SimHost::create({.devices = {input("Mic"), output("Desk Speakers")}});
  // A script holds one entry per enumeration, where nullopt means success. A listing enumerates
  // the devices three times, so the position of the error selects the pass that fails. Errors in
  // the first two passes fail the whole listing.
  sim->script_enumeration({"backend down"});
  EXPECT_EQ(devices::list_audio_devices_blocking(*sim).error(), "backend down");
  sim->script_enumeration({std::nullopt, "backend down"});
  EXPECT_EQ(devices::list_audio_devices_blocking(*sim).error(), "backend down");
  // A failure of the last pass keeps what the first two found.
  sim->script_enumeration({std::nullopt, std::nullopt, "backend down"});
  // The desk speakers are missing although the call succeeds, because only the last pass would
  // have added them.
  EXPECT_EQ(listing(*sim), (std::vector<AudioDevice>{{"Mic", DeviceType::Input}}));
  // The script is used up by now, so the same host gives the full list again.
  EXPECT_EQ(listing(*sim),
            (std::vector<AudioDevice>{{"Mic", DeviceType::Input}, {"Desk Speakers", DeviceType::Output}}));
}

TEST(GetAudioDevicesCommand, AnswersTheListingAsJsonOrPrefixesTheError) {
  auto sim = SimHost::create({.devices = {input("Mic"), output("Out")}});
  // The command takes no host argument and works on the default one, so this guard has to stay in
  // scope for both calls.
  host::ScopedDefaultHost installed(sim);
  auto answer = run(devices::get_audio_devices_command());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(app_lib::common::dump_compact(*answer),
            R"([{"name":"Mic","device_type":"Input"},{"name":"Out","device_type":"Output"}])");
  sim->script_enumeration({"Connection refused"});
  auto failed = run(devices::get_audio_devices_command());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to list audio devices: Connection refused");
}

// --------------------------------------------------- resolving and defaults

TEST(GetDeviceAndConfig, FindsTheFirstDeviceOfTheDirection) {
  // Comes first in the list and would be an earlier match if its name could be read. An unreadable
  // device is skipped and does not end the search.
  SimDevice hidden = input("Mic");
  hidden.name_error = "unreadable";
  SimDevice mic = input("Mic");
  // Differs from the output's format below, so a result taken from the wrong device would show up
  // in the config.
  mic.config = {44100, 2, host::SampleFormat::I16};
  SimDevice out = output("Out");
  out.config = {48000, 2, host::SampleFormat::F32};
  SimDevice broken_in = input("Broken In");
  broken_in.input_config_error = "no format";
  SimDevice broken_out = output("Broken Out");
  broken_out.output_config_error = "no format";
  auto sim = SimHost::create({.devices = {hidden, out, mic, broken_in, broken_out}});

  auto found = devices::get_device_and_config(*sim, {"Mic", DeviceType::Input});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->config, (host::StreamConfig{44100, 2, host::SampleFormat::I16}));
  EXPECT_EQ(found->device->name().value(), "Mic");

  auto system = devices::get_device_and_config(*sim, {"Out", DeviceType::Output});
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->config, (host::StreamConfig{48000, 2, host::SampleFormat::F32}));

  // "Out" exists, but only as an output: the direction is part of the lookup. The next check shows
  // that names are compared with their case, unlike the pattern matching used for classification.
  EXPECT_EQ(devices::get_device_and_config(*sim, {"Out", DeviceType::Input}).error(), "Device not found: Out");
  EXPECT_EQ(devices::get_device_and_config(*sim, {"mic", DeviceType::Input}).error(), "Device not found: mic");
  // The prefix depends on the direction: input failures say "default input config" and output
  // failures just "output config".
  EXPECT_EQ(devices::get_device_and_config(*sim, {"Broken In", DeviceType::Input}).error(),
            "Failed to get default input config: no format");
  EXPECT_EQ(devices::get_device_and_config(*sim, {"Broken Out", DeviceType::Output}).error(),
            "Failed to get output config: no format");
  // An enumeration error is passed on without a prefix and is not turned into "Device not found".
  sim->script_enumeration({"gone"});
  EXPECT_EQ(devices::get_device_and_config(*sim, {"Mic", DeviceType::Input}).error(), "gone");
}

TEST(DefaultInputDevice, NamesTheDefaultMicrophone) {
  auto sim = SimHost::create({.devices = {input("Mic")}});
  // The host has a microphone, but none is marked as the default. The function does not fall back
  // to the first input it finds.
  EXPECT_EQ(devices::default_input_device(*sim).error(), "No default input device found");
  sim->set_default_input("Mic");
  EXPECT_EQ(devices::default_input_device(*sim).value(), (AudioDevice{"Mic", DeviceType::Input}));
  SimDevice nameless = input("Nameless");
  // Here a default exists but its name cannot be read, and the host's own text is returned instead
  // of a placeholder name.
  nameless.name_error = "cannot read the name";
  sim->add_device(nameless);
  sim->set_default_input("Nameless");
  EXPECT_EQ(devices::default_input_device(*sim).error(), "cannot read the name");
}

// ------------------------------------------------------------ device kinds

struct KindCase {
  // `transport` is what the lookup answers for this name, with nullopt for no answer. `level` and
  // `record` describe one log line that must appear; other lines may appear too.
  std::string_view name;
  std::uint32_t buffer;
  std::uint32_t rate;
  std::optional<Transport> transport;
  InputDeviceKind::Value kind;
  log::Level level;
  std::string_view record;
};

// The first stage that gives an answer wins. A known transport decides alone, so AirPods on USB
// count as wired. Then the name is matched, with the Bluetooth tiers ahead of the virtual device
// patterns. Last comes the latency, buffer / rate: 512 / 44100 is 11.61 ms and means wired, 512 /
// 16000 is 32 ms and stays unknown, 4096 / 48000 is 85.33 ms and means Bluetooth.
TEST(InputDeviceKindDetect, DecidesByTransportThenNameThenLatency) {
  const Transport usb{Transport::Kind::usb, "usb"};
  const Transport bluetooth{Transport::Kind::bluetooth, "bluetooth"};
  const Transport le{Transport::Kind::bluetooth_le, "bluetooth"};
  const Transport built_in{Transport::Kind::built_in, "pci"};
  // A transport of kind `other` settles nothing. It is logged and detection goes on, so "Desk Mic"
  // becomes wired only through its latency of 512 / 48000, about 10.7 ms.
  const Transport virtual_device{Transport::Kind::other, "virtual"};
  using enum log::Level;
  // The Tier 3 patterns contain a blank, so "bt" counts only at the edge of a word. With a buffer
  // or rate of 0 the kind is Unknown; a zero buffer must not pass for a latency of 0 ms, which
  // would look wired.
  const KindCase cases[] = {
      {"AirPods Pro", 512, 48000, bluetooth, InputDeviceKind::Bluetooth, info,
       "✅ PulseAudio: Bluetooth detected for 'AirPods Pro'"},
      {"AirPods Pro", 512, 48000, std::nullopt, InputDeviceKind::Bluetooth, info,
       "🎧 Tier 1 Bluetooth pattern matched: 'AirPods Pro' (pattern: 'airpods')"},
      {"AirPods Pro", 512, 48000, usb, InputDeviceKind::Wired, info, "✅ PulseAudio: USB detected for 'AirPods Pro'"},
      {"Shure MV7", 512, 48000, built_in, InputDeviceKind::Wired, info,
       "✅ PulseAudio: Built-in detected for 'Shure MV7'"},
      {"Buds", 512, 48000, le, InputDeviceKind::Bluetooth, info, "✅ PulseAudio: Bluetooth LE detected for 'Buds'"},
      {"Sony WH-1000XM4", 512, 48000, std::nullopt, InputDeviceKind::Bluetooth, info,
       "🎧 Tier 2 Bluetooth pattern matched: 'Sony WH-1000XM4' (pattern: 'wh-1000xm')"},
      // Tier order wins over pattern order inside the name.
      {"Virtual Bluetooth Bridge", 512, 48000, std::nullopt, InputDeviceKind::Bluetooth, info,
       "🎧 Tier 2 Bluetooth pattern matched: 'Virtual Bluetooth Bridge' (pattern: 'bluetooth')"},
      {"Headset BT", 512, 48000, std::nullopt, InputDeviceKind::Bluetooth, warn,
       "⚠️ Tier 3 Bluetooth pattern matched: 'Headset BT' (pattern: ' bt') - lower confidence"},
      {"BT Headset", 512, 48000, std::nullopt, InputDeviceKind::Bluetooth, warn,
       "⚠️ Tier 3 Bluetooth pattern matched: 'BT Headset' (pattern: 'bt ') - lower confidence"},
      {"BlackHole 2ch", 512, 48000, std::nullopt, InputDeviceKind::Wired, info,
       "🔌 Virtual audio device detected: 'BlackHole 2ch' (pattern: 'blackhole') - treating as Wired"},
      {"Studio Monitor Mic", 512, 48000, std::nullopt, InputDeviceKind::Wired, info,
       "🔌 Virtual audio device detected: 'Studio Monitor Mic' (pattern: 'monitor') - treating as Wired"},
      {"Desk Mic", 512, 48000, virtual_device, InputDeviceKind::Wired, debug,
       "PulseAudio: Unknown transport type for 'Desk Mic': virtual"},
      {"Desk Mic", 512, 44100, std::nullopt, InputDeviceKind::Wired, debug,
       "✓ Low buffer latency: 11.61ms - likely wired device"},
      {"Desk Mic", 512, 16000, std::nullopt, InputDeviceKind::Unknown, debug,
       "⚠️ Ambiguous buffer latency: 32.00ms - cannot determine device type from buffer size"},
      {"Desk Mic", 512, 24000, std::nullopt, InputDeviceKind::Unknown, warn,
       "⚠️ Could not determine device type for 'Desk Mic', using conservative (Bluetooth-like) settings"},
      {"Desk Mic", 0, 48000, std::nullopt, InputDeviceKind::Unknown, warn,
       "⚠️ Could not determine device type for 'Desk Mic', using conservative (Bluetooth-like) settings"},
      {"Desk Mic", 512, 0, std::nullopt, InputDeviceKind::Unknown, warn,
       "⚠️ Could not determine device type for 'Desk Mic', using conservative (Bluetooth-like) settings"},
      {"Desk Mic", 4096, 48000, std::nullopt, InputDeviceKind::Bluetooth, warn,
       "⚠️ High buffer latency detected: 85.33ms (buffer_size=4096, sample_rate=48000)"},
      {"Desk Mic", 512, 8000, std::nullopt, InputDeviceKind::Bluetooth, warn,
       "   Treating as Bluetooth device (buffer size heuristic)"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::format("{} {} {}", c.name, c.buffer, c.rate));
    // Some of the expected records are debug ones, so the sink has to be opened at that level. A
    // new sink per row keeps the records of earlier rows out.
    log::CaptureSink capture(log::Level::debug);
    std::vector<std::string> asked;
    // The last argument replaces the transport lookup, so the table does not depend on a default
    // host.
    const InputDeviceKind kind = InputDeviceKind::detect(c.name, c.buffer, c.rate, [&](std::string_view name) {
      asked.emplace_back(name);
      return c.transport;
    });
    EXPECT_EQ(kind, c.kind) << kind.name();
    // The lookup is made exactly once and gets the name unchanged; lower case is for matching
    // patterns only.
    EXPECT_EQ(asked, std::vector<std::string>{std::string(c.name)});
    const auto messages = capture.messages(kDetection);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), std::format("🔍 Detecting device type for: '{}'", c.name));
    EXPECT_TRUE(capture.contains(c.level, kDetection, c.record)) << ::testing::PrintToString(messages);
    // After a known transport there may be no record about a pattern, which shows that the name
    // was not looked at. `other` is left out because detection continues after it.
    if (c.transport && c.transport->kind != Transport::Kind::other) {
      for (const std::string& message : messages) EXPECT_EQ(message.find("pattern"), std::string::npos) << message;
    }
  }
}

// Without a lookup argument the transport comes from the default host. The unreadable device is
// skipped, the first readable "Headset" is Bluetooth, and the USB one after it is not considered.
TEST(InputDeviceKindDetect, LooksOnlyAtTheFirstDeviceOfTheNameOnTheDefaultHost) {
  SimDevice nameless = input("Headset");
  nameless.name_error = "unreadable";
  nameless.transport = Transport{Transport::Kind::usb, "usb"};
  SimDevice first = input("Headset");
  first.transport = Transport{Transport::Kind::bluetooth, "bluetooth"};
  SimDevice second = input("Headset");
  second.transport = Transport{Transport::Kind::usb, "usb"};
  auto sim = SimHost::create({.devices = {nameless, first, second}});
  host::ScopedDefaultHost installed(sim);
  EXPECT_EQ(InputDeviceKind::detect("Headset", 512, 48000), InputDeviceKind::Bluetooth);
  // A list that cannot be read goes on to the name and the latency.
  sim->script_enumeration({"down"});
  // "Headset" matches no name pattern, so the latency of about 10.7 ms decides and the answer
  // changes from Bluetooth to Wired.
  EXPECT_EQ(InputDeviceKind::detect("Headset", 512, 48000), InputDeviceKind::Wired);
  EXPECT_EQ(std::format("{}", InputDeviceKind(InputDeviceKind::Unknown)), "Unknown");
}

// ----------------------------------------------------------- output device

TEST(ActiveAudioOutput, ClassifiesTheDefaultOutputByName) {
  struct Case {
    std::string_view name;
    bool bluetooth;
    std::string_view type;
  };
  // The Bluetooth flag and the type are judged separately: "WH-1000XM4" is Bluetooth with an
  // unknown type, and "Pro Earbuds" are headphones without the flag. A name with both words, such
  // as "Speaker and Headphone Combo", is a speaker, so that test has to come before the one for
  // headphones.
  const Case cases[] = {
      {"AirPods Pro", true, "Headphones"},   {"MacBook Pro Speakers", false, "Speaker"},
      {"Bose Wireless Speaker", true, "Speaker"}, {"LG UltraFine DISPLAY Audio", false, "Speaker"},
      {"Speaker and Headphone Combo", false, "Speaker"}, {"WH-1000XM4", true, "Unknown"},
      {"Pro Earbuds", false, "Headphones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SimDevice out = output(std::string(c.name));
    // Set to something other than 48000, the rate reported in the test below, to show that the
    // rate is read from this device.
    out.config.sample_rate = 44100;
    auto sim = SimHost::create({.devices = {out}, .default_output = std::string(c.name)});
    auto info = playback_monitor::get_active_audio_output(*sim);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, (playback_monitor::AudioOutputInfo{std::string(c.name), c.bluetooth, 44100, std::string(c.type)}));
  }
}

// Failures of the parts do not fail the whole answer. Without a config the rate is null, and
// without a name the device is "Unknown" but keeps its rate. Only a missing default output is an
// error.
TEST(ActiveAudioOutput, FallbacksAndJson) {
  SimDevice out = output("Bluetooth Speaker");
  out.output_config_error = "no config";
  auto sim = SimHost::create({.devices = {out}, .default_output = "Bluetooth Speaker"});
  // The description is logged at debug level. This sink stays open across both hosts, so it holds
  // the records of both calls.
  log::CaptureSink capture(log::Level::debug);
  auto info = playback_monitor::get_active_audio_output(*sim);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(app_lib::common::dump_compact(playback_monitor::to_json(*info)),
            R"({"device_name":"Bluetooth Speaker","is_bluetooth":true,"sample_rate":null,"device_type":"Speaker"})");
  EXPECT_TRUE(capture.contains(log::Level::debug, "app_lib::audio::playback_monitor",
                               "Active output device: Bluetooth Speaker (Bluetooth: true, Type: Speaker, Rate: None Hz)"));

  SimDevice nameless = output("x");
  nameless.name_error = "unreadable";
  auto unnamed = SimHost::create({.devices = {nameless}, .default_output = "x"});
  auto unknown = playback_monitor::get_active_audio_output(*unnamed);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, (playback_monitor::AudioOutputInfo{"Unknown", false, 48000, "Unknown"}));
  EXPECT_TRUE(capture.contains(log::Level::debug, "app_lib::audio::playback_monitor",
                               "Active output device: Unknown (Bluetooth: false, Type: Unknown, Rate: Some(48000) Hz)"));

  // An output exists but is not the default, and that alone makes the command fail.
  auto none = SimHost::create({.devices = {output("Out")}});
  host::ScopedDefaultHost installed(none);
  auto answer = run(devices::get_active_audio_output_command());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Failed to get audio output info: No default output device found");
}

// ------------------------------------------------------------- permissions

TEST(Permissions, AnswerFromTheHost) {
  auto sim = SimHost::create({.devices = {input("Mic")}});
  host::ScopedDefaultHost installed(sim);
  // The host has a microphone that is not the default, and the answer is false. The permission
  // status is independent of that and is already "authorized".
  EXPECT_EQ(run(devices::has_microphone_device_command()).value(), false);
  EXPECT_EQ(run(devices::check_microphone_permission_command()).value(), "authorized");
  sim->set_default_input("Mic");
  EXPECT_EQ(run(devices::has_microphone_device_command()).value(), true);

  // The second argument is the outcome of a later request: not_determined with false gives
  // "denied" when asked, and with true "authorized". A restricted status is reported as "denied"
  // too.
  sim->set_microphone_permission(host::PermissionStatus::restricted, true);
  EXPECT_EQ(permissions::check_microphone_permission(*sim), "denied");
  sim->set_microphone_permission(host::PermissionStatus::not_determined, false);
  EXPECT_EQ(permissions::check_microphone_permission(*sim), "not_determined");
  EXPECT_EQ(run(devices::request_microphone_permission_command()).value(), "denied");
  sim->set_microphone_permission(host::PermissionStatus::not_determined, true);
  EXPECT_EQ(permissions::request_microphone_permission(*sim).value(), "authorized");
  // The granted request has to change the status itself, so that a later check agrees with it.
  EXPECT_EQ(permissions::check_microphone_permission(*sim), "authorized");

  // A host that cannot be asked: "unavailable" with a warning, and a request
  // that fails with its own text after an error record.
  {
    // Lives only in this block, so it records just the two commands made while the host cannot be
    // asked.
    log::CaptureSink unreachable;
    sim->set_microphone_permission_error("Connection refused");
    EXPECT_EQ(run(devices::check_microphone_permission_command()).value(), "unavailable");
    EXPECT_EQ(run(devices::request_microphone_permission_command()).error(),
              "Could not ask the sound server for microphone access");
    std::vector<log::Record> records = unreachable.records();
    // Other modules may log during these calls, so their records are removed before the exact
    // comparison.
    std::erase_if(records, [](const log::Record& r) { return r.target != "app_lib::audio::permissions"; });
    EXPECT_EQ(records,
              (std::vector<log::Record>{
                  {log::Level::warn, "app_lib::audio::permissions",
                   "Could not read microphone authorization status: Connection refused"},
                  {log::Level::error, "app_lib::audio::permissions", "Microphone access request failed: Connection refused"}}));
    // Cleared again so that the host can be asked once more after this block.
    sim->set_microphone_permission_error(std::nullopt);
  }

  log::CaptureSink capture;
  // Always true on this path, because the sound server has no such permission to ask for. The
  // hints go to the log instead, and their order is checked.
  EXPECT_EQ(run(devices::check_screen_recording_permission_command()).value(), true);
  EXPECT_EQ(capture.messages("app_lib::audio::permissions"),
            (std::vector<std::string>{"ℹ️  System audio is read from the default output's monitor; the sound server asks no permission",
                                      "📍 The monitor is opened when recording starts",
                                      "   If nothing is heard: check the default output in the sound settings"}));
}

// ------------------------------------------------------ microphone check

struct FakeSleep {
  // Takes the place of the real wait in the microphone check. It notes each requested duration and
  // returns at once, so a five second timeout costs no time, and `on_sleep` lets a test act while
  // the check believes it is waiting.
  std::vector<std::chrono::milliseconds> slept;
  std::function<void()> on_sleep;
  devices::MicrophoneCheckTiming timing() {
    devices::MicrophoneCheckTiming t;
    // Captures `this`, so the FakeSleep must stay where it is until the check has returned. The
    // duration is stored before on_sleep runs, so the callback sees the current sleep already
    // counted.
    t.sleep = [this](std::chrono::milliseconds d) {
      slept.push_back(d);
      if (on_sleep) on_sleep();
    };
    return t;
  }
  std::chrono::milliseconds total() const {
    std::chrono::milliseconds sum{0};
    for (auto d : slept) sum += d;
    return sum;
  }
};

// Having no microphone is not a refusal: the check succeeds without a single sleep and leaves one
// record as the reason.
TEST(VerifyMicrophoneAccess, NoMicrophoneIsNotRefused) {
  auto sim = SimHost::create({.devices = {output("Out")}});
  log::CaptureSink capture;
  FakeSleep sleep;
  EXPECT_TRUE(devices::verify_microphone_access_blocking(*sim, sleep.timing()).has_value());
  EXPECT_TRUE(sleep.slept.empty());
  EXPECT_EQ(capture.messages(kDiscovery),
            std::vector<std::string>{"[verify_microphone_access] No microphone device found; skipping access check"});
}

TEST(VerifyMicrophoneAccess, ADeviceThatNeverDeliversIsRefusedAfterFiveSeconds) {
  SimDevice mic = input("Mic");
  // The stream opens and starts normally but never calls back, which from the caller's side is the
  // same as a blocked microphone.
  mic.signal.kind = host::SimSignal::Kind::never;
  auto sim = SimHost::create({.devices = {mic}, .default_input = "Mic"});
  FakeSleep sleep;
  // Runs during each wait and shows that the stream is held open for the whole time; closing it
  // between polls would lose the audio the check waits for.
  sleep.on_sleep = [&] { EXPECT_EQ(sim->open_stream_count("Mic"), 1u); };
  auto result = devices::verify_microphone_access_blocking(*sim, sleep.timing());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "The microphone sent no audio. Please check that it is enabled and not muted in your sound settings, "
            "then try again.");
  // 50 sleeps that add up to 5000 ms, so the check polls every 100 ms on average and then gives
  // up.
  EXPECT_EQ(sleep.slept.size(), 50u);
  EXPECT_EQ(sleep.total(), 5000ms);
  // The stream must be closed on the refusal path too, or the microphone would stay in use after
  // the check.
  EXPECT_EQ(sim->open_stream_count("Mic"), 0u);
}

TEST(VerifyMicrophoneAccess, SilenceCountsAsAccess) {
  SimDevice mic = input("Mic");
  // With manual pacing no buffer arrives until deliver() is called, so the test decides at which
  // poll the audio comes.
  mic.pacing = host::SimPacing::manual;
  mic.config = {16000, 2, host::SampleFormat::I16};
  auto sim = SimHost::create({.devices = {mic}, .default_input = "Mic"});
  log::CaptureSink capture;
  FakeSleep sleep;
  // One buffer during the first sleep is enough: the check sees it on its next look and stops
  // after a single wait.
  sleep.on_sleep = [&] { sim->deliver("Mic", 1); };
  EXPECT_TRUE(devices::verify_microphone_access_blocking(*sim, sleep.timing()).has_value());
  EXPECT_EQ(sleep.slept.size(), 1u);
  EXPECT_TRUE(capture.contains(log::Level::info, kDiscovery, "[verify_microphone_access] microphone access verified"));
  EXPECT_EQ(sim->open_stream_count("Mic"), 0u);
}

// No timing is passed, so the check uses its own sleep, and the simulated device delivers by
// itself at its default pacing.
TEST(VerifyMicrophoneAccess, RealTimeDeviceWithTheRealWait) {
  auto sim = SimHost::create({.devices = {input("Mic")}, .default_input = "Mic"});
  EXPECT_TRUE(devices::verify_microphone_access_blocking(*sim).has_value());
}

TEST(VerifyMicrophoneAccess, StreamErrorsOnlyLog) {
  SimDevice mic = input("Mic");
  mic.signal.kind = host::SimSignal::Kind::never;
  auto sim = SimHost::create({.devices = {mic}, .default_input = "Mic"});
  log::CaptureSink capture;
  FakeSleep sleep;
  sleep.on_sleep = [&] {
    // Injected once, during the first sleep.
    if (sleep.slept.size() == 1) sim->inject_stream_error("Mic", "hiccup");
  };
  auto result = devices::verify_microphone_access_blocking(*sim, sleep.timing());
  EXPECT_EQ(result.error(), std::string(devices::kMicrophonePermissionMessage));
  // The error did not end the wait. All 50 polls ran, and the result is the ordinary "no audio"
  // message and not the text of the stream error.
  EXPECT_EQ(sleep.slept.size(), 50u);
  EXPECT_TRUE(capture.contains(log::Level::warn, kDiscovery, "[verify_microphone_access] test stream error: hiccup"));
}

TEST(VerifyMicrophoneAccess, LayerFailuresAreNamed) {
  struct Case {
    // Breaks one step of opening the microphone: reading its config, building the stream or
    // starting it. Each step puts its own prefix before the device's text.
    std::function<void(SimDevice&)> fault;
    std::string_view error;
  };
  const Case cases[] = {
      {[](SimDevice& d) { d.input_config_error = "no config"; }, "Failed to get microphone config: no config"},
      {[](SimDevice& d) { d.build_error = "busy"; }, "Cannot access microphone: busy"},
      {[](SimDevice& d) { d.play_error = "stalled"; }, "Cannot start microphone: stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error));
    SimDevice mic = input("Mic");
    c.fault(mic);
    auto sim = SimHost::create({.devices = {mic}, .default_input = "Mic"});
    FakeSleep sleep;
    EXPECT_EQ(devices::verify_microphone_access_blocking(*sim, sleep.timing()).error(), c.error);
    // Matters most for the last case, where the stream has been built and only starting it fails.
    EXPECT_EQ(sim->open_stream_count("Mic"), 0u);
  }
}

// A host that cannot even be asked: the job fails, not the check.
class ThrowingHost final : public host::Host {
 public:
  std::expected<std::vector<host::DevicePtr>, std::string> devices() override { return {}; }
  // An exception, not an error value, and thrown where the check looks for its microphone. The
  // other methods return harmless empty answers because the check does not get that far.
  host::DevicePtr default_input_device() override { throw std::runtime_error("host exploded"); }
  host::DevicePtr default_output_device() override { return nullptr; }
  std::expected<bool, std::string> output_running(const host::Device&) override { return false; }
  std::expected<std::vector<host::PlaybackClient>, std::string> playback_clients() override { return {}; }
  std::expected<host::Subscription, std::string> subscribe(std::function<void(host::HostEvent)>) override {
    return host::Subscription();
  }
};

TEST(VerifyMicrophoneAccess, RunsOnTheBlockingPool) {
  SimDevice mic = input("Mic");
  mic.signal.kind = host::SimSignal::Kind::never;
  auto sim = SimHost::create({.devices = {mic}, .default_input = "Mic"});
  FakeSleep sleep;
  // The fake sleep runs on a pool thread here. The counts can be read without a lock because run()
  // returns only after the job has finished.
  auto refused = run(devices::verify_microphone_access(sim, sleep.timing()));
  EXPECT_EQ(refused.error(), std::string(devices::kMicrophonePermissionMessage));
  EXPECT_EQ(sleep.slept.size(), 50u);

  // The exception must not escape from the pool thread. It is turned into an error with its own
  // prefix, so callers can tell a broken job from a microphone that was refused.
  auto failed = run(devices::verify_microphone_access(std::make_shared<ThrowingHost>(), {}));
  EXPECT_EQ(failed.error(), "Microphone verification task failed: host exploded");

  // Called without arguments, the check uses the default host. With only an output there, it
  // succeeds as in the test for a missing microphone.
  host::ScopedDefaultHost installed(SimHost::create({.devices = {output("Out")}}));
  EXPECT_TRUE(run(devices::verify_microphone_access()).has_value());
}

}  // namespace
