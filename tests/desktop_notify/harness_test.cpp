// The notification commands as the front end reaches them: through the
// harness executable, whose start-up task fills the manager slot. The bus
// address points nowhere, so a show fails softly and the application runs on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/support.h"
#include "common/json.h"
#include "support/scripted_server.h"
#include "support/test_authority.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs the built application as a child process and talks to it in JSON commands, comparing whole
// answers with the envelopes that ok and error build. The first test walks one process through the
// notification commands in a fixed order, where later steps rely on settings left by earlier ones.
// The second starts the process with a configuration file that sends feedback to a local TLS
// server, then checks the answers, the posted body and the log.
const std::string kHarness = HARNESS_PATH;

// Answers come back without their ids.
struct Harness : fennelstow_test::JsonHarness {
  using JsonHarness::JsonHarness;
  // Arguments default to an empty object, for commands that take none. Dropping the id lets an
  // answer be compared with a fixed value.
  ordered_json request(const std::string& cmd, const ordered_json& args = ordered_json::object()) {
    return call(cmd, args).json_without_id();
  }
};

ordered_json ok(ordered_json result) { return {{"ok", true}, {"result", std::move(result)}}; }
ordered_json error(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

TEST(NotifyHarnessTest, NotificationCommandsThroughTheApplication) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fennelstow-test-bus", 1);
  app_test::TempDir dir;
  const fs::path data = dir / "data";
  // Declared after dir, so the harness object is destroyed before the directory that holds its
  // data and log.
  Harness h(kHarness, data, dir / "harness.log");

  // The start-up task stores the manager with consent and permission.
  ASSERT_TRUE(app_test::eventually([&] { return h.request("is_notification_system_ready") == ok(true); }));
  EXPECT_EQ(h.request("get_notification_stats"),
            ok(ordered_json::parse(R"({"consent_given":true,"system_permission_granted":true,"manual_dnd_active":false,)"
                                   R"("system_dnd_active":false,"recording_notifications_enabled":false,)"
                                   R"("meeting_reminders_enabled":true})")));
  const fs::path file = data / "config" / "fennelstow" / "notifications.json";
  // The space after the colon matters: the settings file is written indented, unlike the compact
  // answers.
  EXPECT_NE(app_test::read_file(file).find("\"consent_given\": true"), std::string::npos);
  EXPECT_TRUE(app_test::read_file(dir / "harness.log").find("Notification system initialized with default permissions") !=
              std::string::npos);

  ordered_json settings = h.request("get_notification_settings");
  ASSERT_EQ(settings["ok"], true) << settings.dump();
  // Comparing the dumped text pins the names, the order and the starting values of the fields all
  // at once.
  EXPECT_EQ(app_lib::common::dump_compact(settings["result"]),
            R"({"recording_notifications":true,"time_based_reminders":true,"meeting_reminders":true,)"
            R"("respect_do_not_disturb":true,"notification_sound":true,"system_permission_granted":true,)"
            R"("consent_given":true,"manual_dnd_mode":false,"notification_preferences":{"show_recording_started":false,)"
            R"("show_recording_stopped":false,"show_recording_paused":true,"show_recording_resumed":true,)"
            R"("show_transcription_complete":true,"show_meeting_reminders":true,"show_system_errors":true,)"
            R"("meeting_reminder_minutes":[15,5]}})");

  ordered_json too_long = settings["result"];
  // 1441 is one minute over the 1440 of a day. The valid 15 beside it does not save the list: one
  // bad entry refuses the whole update.
  too_long["notification_preferences"]["meeting_reminder_minutes"] = {15, 1441};
  EXPECT_EQ(h.request("set_notification_settings", {{"settings", too_long}}),
            error("Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)"));
  // A settings object must be complete; a field left out is refused, not filled with its default.
  ordered_json missing = settings["result"];
  missing.erase("consent_given");
  ordered_json refused = h.request("set_notification_settings", {{"settings", missing}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("missing field `consent_given`"), std::string::npos)
      << refused.dump();

  EXPECT_EQ(h.request("set_manual_dnd", {{"enabled", true}}), ok(nullptr));
  // The manual switch alone makes this true, as the next answer shows the system's own state to be
  // off.
  EXPECT_EQ(h.request("is_dnd_active"), ok(true));
  EXPECT_EQ(h.request("get_system_dnd_status"), ok(false));
  ordered_json held = {{"title", "t"},       {"body", "b"},  {"notification_type", "Test"}, {"priority", "Normal"},
                       {"timeout", "Default"}, {"sound", true}, {"actions", ordered_json::array()}};
  // With the bus unreachable, an attempt to show this would fail. The null answer therefore means
  // that do-not-disturb held it back before the desktop was asked, and that holding back counts as
  // success.
  EXPECT_EQ(h.request("show_notification", {{"notification", held}}), ok(nullptr));
  // Type names are matched with their case: "Test" was accepted just above, "test" is not.
  held["notification_type"] = "test";
  EXPECT_EQ(h.request("show_notification", {{"notification", held}})["ok"], false);

  // No notification server: the text says so and the application runs on.
  ordered_json shown = h.request("show_test_notification");
  // Manual do-not-disturb is still on here, yet the request gets as far as the desktop and fails
  // there: the test notification is not held back.
  EXPECT_EQ(shown["ok"], false);
  EXPECT_TRUE(shown["error"].get<std::string>().starts_with(
      "Failed to show test notification: Failed to show notification: "))
      << shown.dump();
  EXPECT_EQ(h.request("clear_notifications"), ok(nullptr));
  EXPECT_EQ(h.request("request_notification_permission"), ok(true));
  EXPECT_EQ(h.request("set_notification_consent", {{"consent", false}}), ok(nullptr));
  EXPECT_EQ(h.request("get_notification_stats")["result"]["consent_given"], false);
  // The slot has been filled since start-up; asking for the manager again is still answered as a
  // success.
  EXPECT_EQ(h.request("initialize_notification_manager_manual"), ok(nullptr));
}

}  // namespace

namespace {

TEST(NotifyHarnessTest, FeedbackGoesToTheConfiguredFormService) {
  app_test::TempDir dir;
  app_lib::test_support::TestAuthority ca;
  // The certificate is issued for the loopback address itself, as the configuration below passes
  // only a service address and a root file, with no host mapping.
  app_lib::test_support::ScriptedServer server(ca.issue({.ip = {"127.0.0.1"}}));
  server.reply("/f/fennelstow-beta", 200, R"({"ok":true})", "application/json");
  const fs::path root = ca.write_root(dir / "root.pem");
  const fs::path config = dir / "test-config.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the harness starts and reads it.
  std::ofstream(config) << app_lib::common::dump_compact(
      ordered_json{{"feedback_service", server.base()}, {"ca_file", root.string()}});
  Harness h(kHarness, dir / "data", dir / "harness.log", {.args = {"--test-config", config.string()}});

  EXPECT_EQ(h.request("send_feedback", {{"message", "   "}, {"email", nullptr}}), error("Write a message first."));
  // The blank message was refused inside the application, before anything was posted.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(h.request("send_feedback", {{"message", " Works well "}, {"email", "a@b.c"}}), ok(nullptr));
  // Has to stop the test on a mismatch, since the next check indexes the first request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body,
            R"x({"_subject":"Fennelstow beta feedback (v0.1.2)","email":"a@b.c","message":"Works well",)x"
            R"x("app_version":"0.1.2","platform":"linux x86_64"})x");
  server.reply("/f/fennelstow-beta", 422, R"({"ok":false})", "application/json");
  // The email key may be missing as well as null; both mean that no address was given.
  EXPECT_EQ(h.request("send_feedback", {{"message", "again"}}),
            error("The feedback service refused the message (422 Unprocessable Entity)."));
  // Read after a sent and a refused message, so the lines of both outcomes are covered.
  const std::string log = app_test::read_file(dir / "harness.log");
  EXPECT_EQ(log.find("Works well"), std::string::npos);
  EXPECT_EQ(log.find("a@b.c"), std::string::npos);
}

}  // namespace
