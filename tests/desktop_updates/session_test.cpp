// A real recording session (simulated audio host, the application's own
// recording commands) holds an install back with the session code.
#include <gtest/gtest.h>

#include "recording/support.h"
#include "updates/updates.h"

namespace {

using recording_test::mic_only;
using recording_test::Session;

TEST_F(Session, ARunningRecordingBlocksAnUpdateInstall) {
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only("Weekly")).has_value());
  ASSERT_TRUE(app_lib::audio::recording::IS_RECORDING.load());
  // Even with unsaved edits reported, the session comes first.
  ASSERT_TRUE(call("updates_set_unsaved_edits", {{"meetingId", "m1"}}).has_value());
  auto install = call("updates_install");
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), "UPDATE_BLOCKED_SESSION");
  auto status = call("updates_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["blocker"], "session");
  EXPECT_TRUE((*status)["blockerMeeting"].is_null());
  EXPECT_TRUE(payloads("update-install-failed").empty());

  ASSERT_TRUE(call("stop_recording", {{"args", {{"save_path", ""}}}}).has_value());
  ASSERT_TRUE(call("updates_set_unsaved_edits", {{"meetingId", nullptr}}).has_value());
  ASSERT_FALSE(app_lib::audio::recording::IS_RECORDING.load());
  // The session is over; what remains is that no update is known (this
  // build's updater has no key and asks nothing).
  install = call("updates_install");
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), app_lib::updates::kNoUpdate);
  auto check = call("updates_check");
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error(), "the updater is not configured");
}

}  // namespace
