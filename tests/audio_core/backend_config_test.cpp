/*
 * Pins the text forms of the capture backend, the setting that stores it and the commands that
 * read and change it. A name is parsed to an enum value by from_string, stored by set, and read
 * back as a lower-case identifier. Tests that switch backends build their own BackendConfig,
 * except the one about the process-wide instance, so they do not disturb each other. CaptureSink
 * shows which log target each step wrote to.
 */
#include "audio/backend_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "common/json.h"
#include "common/log_capture.h"

namespace app_lib::audio::capture::backend_config {
namespace {

using common::log::CaptureSink;
using common::log::Level;
using ::testing::ElementsAre;

constexpr std::string_view kPreferencesTarget = "app_lib::audio::recording_preferences";

// After lower-casing, the whole text must equal a known name: nothing is trimmed, and of the
// separators tried here only the underscore is accepted. The last row is not valid UTF-8 and gives
// nullopt. Its literal is split because the "a" of "audio" would otherwise be read as another hex
// digit of the escape.
TEST(BackendConfigTest, NamesParseAfterFullLowerCasing) {
  const std::pair<std::string_view, std::optional<AudioCaptureBackend>> cases[] = {
      {"CoreAudio", AudioCaptureBackend::CoreAudio},
      {"COREAUDIO", AudioCaptureBackend::CoreAudio},
      {"Core_Audio", AudioCaptureBackend::CoreAudio},
      {"coreaudio", AudioCaptureBackend::CoreAudio},
      {"ScreenCaptureKit", AudioCaptureBackend::ScreenCaptureKit},
      {"SCREENCAPTUREKIT", AudioCaptureBackend::ScreenCaptureKit},
      // U+212A KELVIN SIGN lower-cases to an ASCII "k".
      {"SCREENCAPTURE\u212AIT", AudioCaptureBackend::ScreenCaptureKit},
      {"core audio", std::nullopt},
      {"coreaudio ", std::nullopt},
      {" coreaudio", std::nullopt},
      {"core-audio", std::nullopt},
      {"sck", std::nullopt},
      {"", std::nullopt},
      // Dotted capital I lower-cases to "i" plus a combining dot: not "coreaudio".
      {"CORE\u0130AUDIO", std::nullopt},
      {"core\xff" "audio", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(from_string(text), expected) << text;
}

TEST(BackendConfigTest, PrintedFormsAndIdentifiers) {
  EXPECT_EQ(std::format("{}", AudioCaptureBackend::CoreAudio), "CoreAudio");
  EXPECT_EQ(std::format("{}", AudioCaptureBackend::ScreenCaptureKit), "ScreenCaptureKit");
  EXPECT_EQ(backend_id(AudioCaptureBackend::CoreAudio), "coreaudio");
  EXPECT_EQ(backend_id(AudioCaptureBackend::ScreenCaptureKit), "screencapturekit");
}

TEST(BackendConfigTest, ProcessSettingStartsAsCoreAudio) {
  // The only test that touches the process-wide setting; it puts it back.
  EXPECT_EQ(BACKEND_CONFIG().get(), AudioCaptureBackend::CoreAudio);
  // EXPECT checks do not end the test, so the restore below runs even when one of them fails.
  set_current_backend(AudioCaptureBackend::ScreenCaptureKit);
  EXPECT_EQ(BACKEND_CONFIG().get(), AudioCaptureBackend::ScreenCaptureKit);
  set_current_backend(AudioCaptureBackend::CoreAudio);
}

TEST(BackendConfigTest, EverySetIsLoggedEvenWithoutAChange) {
  CaptureSink sink;
  BackendConfig config;
  config.set(AudioCaptureBackend::CoreAudio);
  // This stores the value that is already there and must still write a record, so set may not
  // return early on an equal value.
  config.set(AudioCaptureBackend::CoreAudio);
  EXPECT_THAT(sink.messages(kLogTarget), ElementsAre("Switching audio capture backend to: CoreAudio",
                                                     "Switching audio capture backend to: CoreAudio"));
}

TEST(BackendConfigTest, ReadersSeeOnlyWholeValuesWhileWritersSwitch) {
  BackendConfig config;
  common::log::CaptureSink quiet(Level::error);  // keeps the switch records out of the way
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The last index, 1999, is odd, so the writer ends on CoreAudio; the final check relies on
    // that.
    for (int i = 0; i < 2000; ++i) config.set(i % 2 ? AudioCaptureBackend::CoreAudio : AudioCaptureBackend::ScreenCaptureKit);
    done = true;
  });
  // Only the reading thread touches this counter, so unlike done it need not be atomic.
  int bad = 0;
  while (!done) {
    const auto value = config.get();
    if (value != AudioCaptureBackend::CoreAudio && value != AudioCaptureBackend::ScreenCaptureKit) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(config.get(), AudioCaptureBackend::CoreAudio);
}

TEST(BackendCommandsTest, FixedListsAnswerExactly) {
  // The text is compared whole, so the order of the entries and of the keys id, name and
  // description counts. The adjacent raw strings join into one, which makes the space at the end
  // of a piece part of the expected text.
  EXPECT_EQ(common::dump_compact(get_audio_backend_info()),
            R"([{"id":"screencapturekit","name":"Chosen output monitor","description":"PulseAudio or PipeWire - Records )"
            R"(the monitor of the output chosen under Other people's audio"},)"
            R"({"id":"coreaudio","name":"Default output monitor","description":"PulseAudio or PipeWire - Records the )"
            R"(monitor of the default output when a session starts"}])");
  EXPECT_EQ(common::dump_compact(get_available_audio_backends()), R"(["screencapturekit","coreaudio"])");
}

TEST(BackendCommandsTest, SetAudioBackendParsesLogsAndSwitches) {
  BackendConfig config;
  CaptureSink sink;
  auto refused = set_audio_backend(config, " CoreAudio");
  // The message repeats the text as given. Its own space and the leading one of the argument make
  // the two spaces here.
  EXPECT_EQ(refused, std::unexpected(std::string("Invalid backend:  CoreAudio")));
  // A refused name must leave no record, either from the command or from the setting.
  EXPECT_TRUE(sink.records().empty());

  ASSERT_TRUE(set_audio_backend(config, "SCREENCAPTUREKIT"));
  EXPECT_EQ(config.get(), AudioCaptureBackend::ScreenCaptureKit);
  EXPECT_EQ(get_current_audio_backend(config), "screencapturekit");
  EXPECT_THAT(sink.messages(kPreferencesTarget), ElementsAre("Setting audio backend to: ScreenCaptureKit"));

  // Without this the exact lists below would also hold the records of the first switch.
  sink.clear();
  auto answer = set_audio_backend(config, "core_audio");
  ASSERT_TRUE(answer);
  // Success carries a JSON null, not an empty result.
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(get_current_audio_backend(config), "coreaudio");
  EXPECT_THAT(sink.messages(kPreferencesTarget),
              ElementsAre("🔐 CoreAudio backend records the default output's monitor; the sound server asks no permission",
                          "📍 The monitor is opened when recording starts",
                          "✅ CoreAudio backend selected - the default output is looked up at recording start",
                          "Setting audio backend to: CoreAudio"));
  // The command logs under the preferences target and BackendConfig::set under its own, so this
  // record shows that the command went through set.
  EXPECT_THAT(sink.messages(kLogTarget), ElementsAre("Switching audio capture backend to: CoreAudio"));
}

}  // namespace
}  // namespace app_lib::audio::capture::backend_config
