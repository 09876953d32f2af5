/*
 * Checks the audio meter that turns sample buffers into a level from 0 to 1 per source, hides
 * levels that have grown too old, and warns about a microphone that delivers nothing but zeros.
 * The fixture's meter reads its time from `now`, so tests age a level by moving that field instead
 * of waiting. Buffers go in through record(); stored_level() exposes the decayed value and read()
 * the value after ageing. The last test goes through process-wide functions, whose state is not
 * reset between tests.
 */
#include "audio/live_levels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "common/json.h"
#include "common/log_capture.h"

namespace app_lib::audio::live_levels {
namespace {

using namespace std::chrono_literals;
using common::log::CaptureSink;
using common::log::Level;

constexpr std::string_view kSilenceWarning =
    "Microphone is delivering pure digital silence. Check that the input is not muted in the sound settings and the "
    "device's input gain.";

struct LiveLevelsTest : ::testing::Test {
  // Declared before `levels`, whose clock reads it through `this`, so it is set before the meter
  // exists and outlives it.
  std::chrono::system_clock::time_point now{std::chrono::sys_days{std::chrono::year{2025} / 6 / 1}};
  LiveLevels levels{[this] { return now; }};

  // In a constant buffer the peak and the RMS both equal the absolute value, so the expected
  // decibels can be worked out by hand.
  static std::vector<float> constant(float value, std::size_t n = 480) { return std::vector<float>(n, value); }
};

TEST_F(LiveLevelsTest, LevelIsLinearInDecibelsFromMinusFifty) {
  levels.record(DeviceType::System, constant(1.0f));
  EXPECT_EQ(levels.stored_level(DeviceType::System), 1.0f);

  LiveLevels fresh{[this] { return now; }};
  // (-40 + 50) / 50 = 0.2.
  fresh.record(DeviceType::Microphone, constant(0.01f));  // -40 dBFS
  EXPECT_NEAR(fresh.stored_level(DeviceType::Microphone), 0.2f, 1e-6f);
  // Loud buffers saturate, quiet ones bottom out.
  LiveLevels loud{[this] { return now; }};
  // 4.0 is about +12 dBFS, which would give 1.24 without the upper clamp.
  loud.record(DeviceType::Microphone, constant(4.0f));
  EXPECT_EQ(loud.stored_level(DeviceType::Microphone), 1.0f);
}

TEST_F(LiveLevelsTest, StoredLevelDecaysOncePerBuffer) {
  levels.record(DeviceType::Microphone, constant(1.0f));
  // A zero buffer has level 0, so what remains is the old level times 0.85, then 0.85 * 0.85 =
  // 0.7225.
  levels.record(DeviceType::Microphone, constant(0.0f));
  EXPECT_FLOAT_EQ(levels.stored_level(DeviceType::Microphone), 0.85f);
  levels.record(DeviceType::Microphone, constant(0.0f));
  EXPECT_FLOAT_EQ(levels.stored_level(DeviceType::Microphone), 0.7225f);
  // A louder buffer replaces the decayed value at once.
  levels.record(DeviceType::Microphone, constant(1.0f));
  EXPECT_EQ(levels.stored_level(DeviceType::Microphone), 1.0f);
  // Sources are independent, and an empty buffer changes nothing.
  EXPECT_EQ(levels.stored_level(DeviceType::System), 0.0f);
  levels.record(DeviceType::Microphone, {});
  EXPECT_EQ(levels.stored_level(DeviceType::Microphone), 1.0f);
}

TEST(LiveLevelsDisplayTest, RoundsToTwentiethsAndFadesAfterHalfASecond) {
  // 0.62 * 20 = 12.4 rounds to 12, and 12 / 20 = 0.6. An age of exactly 500 ms still shows; 501 ms
  // does not.
  EXPECT_EQ(displayed_level(0.62f, 100), 0.6f);
  EXPECT_EQ(displayed_level(0.62f, 500), 0.6f);
  EXPECT_EQ(displayed_level(0.62f, 501), 0.0f);
  EXPECT_EQ(displayed_level(0.625f, 0), 0.65f);  // halves go up
  EXPECT_EQ(displayed_level(0.024f, 0), 0.0f);
  EXPECT_EQ(displayed_level(0.025f, 0), 0.05f);
  EXPECT_EQ(displayed_level(1.0f, 0), 1.0f);
}

TEST_F(LiveLevelsTest, PollAgesEachSourceOnTheWallClock) {
  EXPECT_EQ(levels.read(), (LiveAudioLevels{0.0f, 0.0f}));  // never recorded
  levels.record(DeviceType::Microphone, constant(0.01f));   // 0.2
  now += 300ms;
  levels.record(DeviceType::System, constant(1.0f));
  now += 100ms;
  // The microphone's level is 400 ms old here and the system's 100 ms.
  EXPECT_EQ(levels.read(), (LiveAudioLevels{0.2f, 1.0f}));
  now += 101ms;  // the microphone's level is 501 ms old now
  EXPECT_EQ(levels.read(), (LiveAudioLevels{0.0f, 1.0f}));
  // The faded level comes back, so read() hides an old value without erasing it.
  now -= 10s;  // a level stamped in the future still shows
  EXPECT_EQ(levels.read(), (LiveAudioLevels{0.2f, 1.0f}));
}

TEST(LiveLevelsJsonTest, FloatsPrintInTheirShortestForm) {
  // Widening 0.6f to double before printing would give 0.6000000238418579.
  EXPECT_EQ(common::dump_compact(to_json(LiveAudioLevels{0.6f, 0.0f})), R"({"microphone":0.6,"system":0.0})");
  EXPECT_EQ(common::dump_compact(to_json(LiveAudioLevels{displayed_level(0.62f, 100), 0.35f})),
            R"({"microphone":0.6,"system":0.35})");
}

TEST_F(LiveLevelsTest, WarnsOnceOnTheTwoHundredthSilentMicrophoneBuffer) {
  CaptureSink sink;
  const auto silent = constant(0.0f);
  for (int i = 0; i < 199; ++i) levels.record(DeviceType::Microphone, silent);
  EXPECT_TRUE(sink.records().empty());
  levels.record(DeviceType::Microphone, silent);
  // 500 silent buffers in a row still give one warning, so it does not repeat at 400.
  for (int i = 0; i < 300; ++i) levels.record(DeviceType::Microphone, silent);
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_TRUE(sink.contains(Level::warn, kLogTarget, kSilenceWarning));

  // Any non-zero sample re-arms it; system audio never counts.
  std::vector<float> almost = silent;
  // 1e-6 is -120 dBFS, far below the meter's floor, so re-arming depends on the samples and not on
  // the level.
  almost[17] = 1e-6f;
  levels.record(DeviceType::Microphone, almost);
  for (int i = 0; i < 300; ++i) levels.record(DeviceType::System, silent);
  for (int i = 0; i < 199; ++i) levels.record(DeviceType::Microphone, silent);
  EXPECT_EQ(sink.records().size(), 1u);
  levels.record(DeviceType::Microphone, silent);
  EXPECT_EQ(sink.records().size(), 2u);
}

TEST(LiveLevelsProcessTest, ProcessWideLevelsAnswerTheCommand) {
  record(DeviceType::System, std::vector<float>(480, 1.0f));
  const LiveAudioLevels answer = get_live_audio_levels();
  EXPECT_EQ(answer.system, 1.0f);
}

}  // namespace
}  // namespace app_lib::audio::live_levels
