// A real session on the simulated microphone, driven from the tray as a
// user would: Start hands over to the page (which starts the session),
// pause and resume go straight to the session, and a Start chosen from a
// menu that is out of date ends the running session.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "audio/recording/session.h"
#include "common/log_capture.h"
#include "desktop_tray/support.h"
#include "onboarding/status.h"
#include "recording/support.h"
#include "tray/tray.h"

namespace {

namespace rec = app_lib::audio::recording;
namespace tray = app_lib::tray;
using app_lib::shell::MenuItem;
using desktop_tray_test::eventually;
using recording_test::mic_only;

class TraySession : public recording_test::Session {
 protected:
  void SetUp() override {
    app_.backend().set_tray_host(true);
    recording_test::Session::SetUp();
    // Onboarding done: the tray offers sessions.
    app_lib::onboarding::OnboardingStatus status;
    status.completed = true;
    ASSERT_TRUE(app_lib::onboarding::save_onboarding_status(app_lib::onboarding::env_for(app_.handle()), status));
    tray::update_tray_menu(app_.handle());
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto shown = app_.backend().tray();
    if (!shown) return out;
    for (const auto& item : shown->menu) {
      if (item.kind == MenuItem::Kind::item) out.push_back(item.id.empty() ? item.label : item.id);
    }
    return out;
  }
  bool offered(std::string_view id) {
    auto now = ids();
    return std::ranges::find(now, id) != now.end();
  }
  std::string title() { return app_.backend().tray()->title; }
  // The menu and the indicator are put on the icon one after the other on
  // the main thread, so a reader on this thread waits for both.
  bool shows(std::string_view id, bool live) {
    auto shown = app_.backend().tray();
    return shown && shown->live == live && offered(id);
  }
};

TEST_F(TraySession, TheTrayDrivesASession) {
  ASSERT_TRUE(eventually([&] { return shows("toggle_recording", false); }));

  // Start: the tray shows Starting and hands the start to the page.
  app_.backend().clear_recordings();
  ASSERT_TRUE(app_.backend().simulate_tray_click("toggle_recording"));
  ASSERT_TRUE(eventually([&] { return offered("\xF0\x9F\x94\x84 Starting..."); }));
  ASSERT_TRUE(eventually([&] { return app_.backend().scripts().size() >= 3; }));
  EXPECT_EQ(app_.backend().scripts()[1], "sessionStorage.setItem('autoStartRecording', 'true')");
  EXPECT_EQ(app_.backend().scripts()[2], "window.location.assign('/')");
  EXPECT_FALSE(rec::IS_RECORDING.load());

  // The page finds the flag and starts the session; its start refreshes the tray.
  ASSERT_TRUE(call("start_recording_with_devices_and_meeting", mic_only()).has_value());
  ASSERT_TRUE(eventually([&] { return shows("stop_recording", true) && offered("pause_recording"); }));
  ASSERT_TRUE(eventually([&] { return app_.backend().tray()->tooltip == "Fennelstow \xE2\x80\x94 session live"; }));
  // The session's clock on the icon; how far it has run depends on how busy
  // the machine was, so only its form is checked.
  ASSERT_TRUE(eventually([&] { return std::regex_match(title(), std::regex("([0-9]+:)?[0-5][0-9]:[0-5][0-9]")); }))
      << title();

  // Pause and resume straight from the tray.
  ASSERT_TRUE(app_.backend().simulate_tray_click("pause_recording"));
  ASSERT_TRUE(eventually([&] { return shows("resume_recording", false); }));
  EXPECT_TRUE(rec::is_recording_paused());
  EXPECT_EQ(payloads("recording-paused").size(), 1u);
  ASSERT_TRUE(app_.backend().simulate_tray_click("resume_recording"));
  ASSERT_TRUE(eventually([&] { return offered("pause_recording"); }));
  EXPECT_FALSE(rec::is_recording_paused());
  EXPECT_EQ(payloads("recording-resumed").size(), 1u);

  // "Start Session" chosen from a menu left over from before the session:
  // the toggle goes by the session as it is, and ends it.
  tray::on_tray_menu(app_.handle(), "toggle_recording");
  ASSERT_TRUE(eventually([&] { return !payloads("recording-stop-complete").empty(); }, std::chrono::seconds(120)));
  EXPECT_FALSE(rec::IS_RECORDING.load());
  ASSERT_TRUE(eventually([&] { return shows("toggle_recording", false); }));
  ASSERT_TRUE(eventually([&] { return title().empty(); }));
  app_.sync();
  EXPECT_EQ(payloads("recording-stop-complete"), std::vector<std::string>{"true"});
}

}  // namespace
