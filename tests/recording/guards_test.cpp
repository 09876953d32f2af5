// The notebook's guards against a running recording, through the
// application's command table and its own sources: a recording that has
// stored no segment yet (a quiet microphone, or system audio alone) can be
// neither finalised nor locked away; once it stops, both go ahead.
#include <gtest/gtest.h>

#include "confidential/session_commands.h"
#include "confidential/vault.h"
#include "database/app_state.h"
#include "support.h"

namespace {

namespace rec = app_lib::audio::recording;
using recording_test::mic_only;
using recording_test::Session;

const nlohmann::ordered_json kStopArgs = {{"args", {{"save_path", ""}}}};

nlohmann::ordered_json system_only(std::string meeting) {
  return {{"micDeviceName", nullptr},
          {"systemDeviceName", nullptr},
          {"meetingName", std::move(meeting)},
          {"useMicrophone", false},
          {"captureSystemAudio", true}};
}

TEST_F(Session, ARecordingWithNothingStoredYetRefusesFinaliseAndLock) {
  namespace vault = app_lib::confidential::vault;
  struct Case {
    const char* what;
    nlohmann::ordered_json start;
  };
  const std::vector<Case> cases = {{"a quiet microphone", mic_only("Quiet")},
                                   {"system audio alone", system_only("Playback")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = call("start_recording_with_devices_and_meeting", c.start);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(rec::IS_RECORDING.load());
    ASSERT_FALSE(app_lib::confidential::has_active_transcript());

    auto finalized = call("confidential_finalize_session", {{"meetingTitle", "Quiet"}});
    ASSERT_FALSE(finalized.has_value());
    EXPECT_EQ(finalized.error(), app_lib::confidential::kEndSessionFirst);
    auto locked = call("confidential_lock_vault");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), vault::kFinishPendingNotes);
    // Refused without touching anything: the notebook is open, the session
    // still runs and nothing was finalised.
    EXPECT_TRUE(app_.handle().try_state<app_lib::database::AppState>());
    EXPECT_EQ(*call("is_recording"), true);
    EXPECT_FALSE(app_lib::confidential::last_finalized_session());

    ASSERT_TRUE(call("stop_recording", kStopArgs).has_value());
    ASSERT_FALSE(rec::IS_RECORDING.load());
    // The flag was all that held them back.
    auto after = call("confidential_finalize_session", {{"meetingTitle", "Quiet"}});
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ((*after)["meeting_id"], "");
    EXPECT_EQ(app_.runtime().block_on(vault::unfinished_work(app_.handle())), std::nullopt);
  }
}

}  // namespace
