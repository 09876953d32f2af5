// The audio core's commands as the front end reaches them: through the
// harness executable, JSON lines in and out, its log on standard error.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/support.h"
#include "common/json.h"
#include "shell/commands.h"

namespace {

namespace fs = std::filesystem;

using app_test::answers::ok;
using app_test::answers::error;

// One process answers all the requests, so a backend set by one is seen by the next and their
// order matters. The setting goes from CoreAudio to ScreenCaptureKit, survives two refused
// requests, and returns to CoreAudio.
TEST(AudioCoreHarnessTest, LiveLevelsAndCaptureBackEndCommands) {
  app_test::TempDir dir;
  app_test::HarnessLines h(dir.path());
  // No recording has been started in this process, so both levels are zero.
  EXPECT_EQ(h.request(1, R"("cmd":"get_live_audio_levels")"), ok(1, R"({"microphone":0.0,"system":0.0})"));
  EXPECT_EQ(h.request(2, R"("cmd":"get_current_audio_backend")"), ok(2, R"("coreaudio")"));
  EXPECT_EQ(h.request(3, R"("cmd":"get_available_audio_backends")"), ok(3, R"(["screencapturekit","coreaudio"])"));
  EXPECT_EQ(h.request(4, R"("cmd":"get_audio_backend_info")"),
            ok(4, R"([{"id":"screencapturekit","name":"Chosen output monitor","description":"PulseAudio or PipeWire )"
                  R"(- Records the monitor of the output chosen under Other people's audio"},{"id":"coreaudio",)"
                  R"("name":"Default output monitor","description":"PulseAudio or PipeWire - Records the monitor of )"
                  R"(the default output when a session starts"}])"));

  // In a raw string the escape stays as written, so it is the harness that decodes it from JSON.
  // The Kelvin sign then lower-cases to "k" and the name matches.
  EXPECT_EQ(h.request(5, R"("cmd":"set_audio_backend","args":{"backend":"SCREENCAPTURE\u212AIT"})"), ok(5, "null"));
  EXPECT_EQ(h.request(6, R"("cmd":"get_current_audio_backend")"), ok(6, R"("screencapturekit")"));
  EXPECT_EQ(h.request(7, R"("cmd":"set_audio_backend","args":{"backend":"core audio"})"),
            error(7, "Invalid backend: core audio"));
  // The expected text comes from the shell's own function, so this test does not repeat the
  // wording.
  EXPECT_EQ(h.request(8, R"("cmd":"set_audio_backend","args":{})"),
            error(8, app_lib::shell::errors::missing_argument("backend", "set_audio_backend")));
  // Neither the unknown name nor the missing argument may have changed the setting.
  EXPECT_EQ(h.request(9, R"("cmd":"get_current_audio_backend")"), ok(9, R"("screencapturekit")"));
  EXPECT_EQ(h.request(10, R"("cmd":"set_audio_backend","args":{"backend":"Core_Audio"})"), ok(10, "null"));
  EXPECT_EQ(h.request(11, R"("cmd":"get_current_audio_backend")"), ok(11, R"("coreaudio")"));

  const int status = h.finish();
  // The exit code has a meaning only after a normal exit, so this is asserted before it is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Two records for four set requests: the refused ones never reached the setting.
  EXPECT_EQ(h.log("app_lib::audio::capture::backend_config"),
            (std::vector<std::string>{"Switching audio capture backend to: ScreenCaptureKit",
                                      "Switching audio capture backend to: CoreAudio"}));
  // Choosing ScreenCaptureKit writes one line and CoreAudio four, with the notes before the line
  // that names the backend.
  EXPECT_EQ(h.log("app_lib::audio::recording_preferences"),
            (std::vector<std::string>{"Setting audio backend to: ScreenCaptureKit",
                                      "🔐 CoreAudio backend records the default output's monitor; the sound server asks no permission",
                                      "📍 The monitor is opened when recording starts",
                                      "✅ CoreAudio backend selected - the default output is looked up at recording start",
                                      "Setting audio backend to: CoreAudio"}));
}

}  // namespace
