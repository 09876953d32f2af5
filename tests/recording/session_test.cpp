// Pause, resume, the state record, the title and the session identity of a
// running session.
#include <gtest/gtest.h>

#include "audio/recording/session.h"
#include "support.h"

namespace {

namespace rec = app_lib::audio::recording;
using recording_test::mic_only;
using recording_test::Session;

// The limit counts characters, not bytes, and trimming covers non-ASCII space too: U+3000 in front
// and U+00A0 behind go, while the plain space inside "Weekly sync" stays.
TEST(Title, TrimsUnicodeSpaceAndCutsAtCharacters) {
  EXPECT_EQ(rec::trim_and_cut_title("  \u3000Weekly sync\u00a0\n", 200), "Weekly sync");
  EXPECT_EQ(rec::trim_and_cut_title(" \t\u2003 ", 200), "");
  EXPECT_EQ(rec::trim_and_cut_title(std::string(300, 'a'), 200), std::string(200, 'a'));
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";  // é, two bytes each
  // 250 characters of two bytes make 500 bytes; the cut keeps 200 characters, so 400 bytes. A cut
  // at 200 bytes would leave only 100 characters.
  EXPECT_EQ(rec::trim_and_cut_title(wide, 200), wide.substr(0, 400));
}

TEST_F(Session, NoSessionAnswersTheEmptyRecord) {
  auto state = call("get_recording_state");
  ASSERT_TRUE(state.has_value());
  // The text itself is compared, so key order counts, and so does a pause total of 0.0 where the
  // other durations are null.
  EXPECT_EQ(state->dump(),
            R"({"is_recording":false,"is_paused":false,"is_active":false,"recording_duration":null,"active_duration":null,"total_pause_duration":0.0,"current_pause_duration":null,"microphone":null})");
  EXPECT_EQ(call("pause_recording").error(), "No recording is currently active");
  EXPECT_EQ(call("resume_recording").error(), "No recording is currently active");
  EXPECT_EQ(*call("is_recording_paused"), false);
  EXPECT_EQ(*call("get_recording_meeting_name"), nullptr);
  EXPECT_EQ(call("set_recording_meeting_name", {{"name", "x"}}).error(), "No session is in progress");
  EXPECT_TRUE(std::holds_alternative<rec::NoSession>(rec::session_clock_seconds()));
}

// Refused calls must stay silent: pause and resume are each called twice here, yet each event list
// at the end holds a single payload.
TEST_F(Session, PauseAndResumeAlternateWithOneEventEach) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  ASSERT_TRUE(call("pause_recording").has_value());
  EXPECT_EQ(call("pause_recording").error(), "Recording is already paused");
  EXPECT_EQ(*call("is_recording_paused"), true);
  auto paused = *call("get_recording_state");
  EXPECT_EQ(paused["is_paused"], true);
  EXPECT_EQ(paused["is_active"], false);
  EXPECT_TRUE(paused["current_pause_duration"].is_number());
  EXPECT_EQ(paused["microphone"], "Sim Mic");
  ASSERT_TRUE(call("resume_recording").has_value());
  EXPECT_EQ(call("resume_recording").error(), "Recording is not paused");
  auto running = *call("get_recording_state");
  EXPECT_EQ(running["is_recording"], true);
  EXPECT_EQ(running["is_active"], true);
  EXPECT_TRUE(running["current_pause_duration"].is_null());
  EXPECT_GT(running["total_pause_duration"].get<double>(), 0.0);
  EXPECT_LE(running["active_duration"].get<double>(), running["recording_duration"].get<double>());
  EXPECT_EQ(payloads("recording-paused"), std::vector<std::string>{R"({"message":"Recording paused"})"});
  EXPECT_EQ(payloads("recording-resumed"), std::vector<std::string>{R"({"message":"Recording resumed"})"});
}

TEST_F(Session, PauseReportsAFailedEventAfterTakingEffect) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  auto& hooks = rec::recording_hooks();
  auto emit = hooks.emit;
  // Holds its own copy of the former hook: going through hooks.emit here would call this lambda
  // again without end.
  hooks.emit = [emit](const app_lib::shell::AppHandle& app, std::string_view name, const nlohmann::ordered_json& p) {
    return name == "recording-paused" ? false : emit(app, name, p);
  };
  // The session is paused although the command fails, so a caller cannot read the error as "still
  // recording".
  EXPECT_FALSE(call("pause_recording").has_value());
  EXPECT_EQ(*call("is_recording_paused"), true);
  // Put back before TearDown, which stops the running session first and resets the hooks only
  // afterwards.
  hooks.emit = emit;
}

TEST_F(Session, TitleAndIdentityOfTheLiveSession) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only("First")).has_value());
  EXPECT_EQ(*call("get_recording_meeting_name"), "First");
  EXPECT_EQ(call("set_recording_meeting_name", {{"name", " \u2003 "}}).error(), "Session title cannot be empty");
  ASSERT_TRUE(call("set_recording_meeting_name", {{"name", std::string(300, 'b')}}).has_value());
  EXPECT_EQ(*call("get_recording_meeting_name"), std::string(200, 'b'));

  // Kept past the stop, so that the first session's state still exists, and its address cannot be
  // reused, while the second one runs.
  std::shared_ptr<app_lib::audio::recording_state::RecordingState> first;
  {
    // Held only for the copy: session_clock_seconds gives no reading while this mutex is taken, so
    // the check for a double below needs it free.
    std::lock_guard lock(rec::RECORDING_MANAGER.mutex);
    first = rec::RECORDING_MANAGER.manager->state();
  }
  EXPECT_TRUE(rec::session_live(first));
  EXPECT_TRUE(std::holds_alternative<double>(rec::session_clock_seconds()));
  {
    // A held slot gives no reading instead of waiting.
    std::lock_guard lock(rec::RECORDING_MANAGER.mutex);
    EXPECT_TRUE(std::holds_alternative<rec::NoReading>(rec::session_clock_seconds()));
  }
  ASSERT_TRUE(call("stop_recording", {{"args", {{"save_path", ""}}}}).has_value());
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only("Second")).has_value());
  // A session is running again, yet the first state is not live: the answer belongs to one
  // session, not to whether anything is recording.
  EXPECT_FALSE(rec::session_live(first));
  EXPECT_TRUE(std::holds_alternative<double>(rec::session_clock_seconds()));
}

}  // namespace
