// Update checks against a loopback manifest server, through the
// application's own commands.
#include <gtest/gtest.h>

#include "desktop_updates/update_app.h"
#include "shell/store.h"
#include "tray/tray.h"

namespace {

using namespace updates_test;
using app_lib::shell::CommandResult;

class UpdateCheckTest : public UpdateApp {};

TEST_F(UpdateCheckTest, ANewerReleaseIsFoundAndAnnounced) {
  start();
  publish("9.9.9", new_install_package());
  auto found = app_.call("updates_check");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["version"], "9.9.9");
  EXPECT_EQ((*found)["notes"], "\u2022 Faster notes");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ((*found)["sections"].dump(), R"([{"heading":"New","intro":false,"items":["Faster notes"]}])");
  EXPECT_EQ((*found)["size"], new_install_package().size());
  EXPECT_EQ(payloads("update-available").size(), 1u);
  // The application's own hooks hand the found version to the tray menu.
  EXPECT_EQ(app_lib::tray::update_condition().version, std::optional<std::string>("9.9.9"));
  EXPECT_EQ(server_.request_count("/latest.json"), 1u);
  // A check reads the manifest and leaves the package alone.
  EXPECT_EQ(server_.request_count("/update.tar"), 0u);

  auto status = app_.call("updates_status");
  ASSERT_TRUE(status);
  // Collects the keys in the order they are stored. An ordered_json keeps insertion order, so the
  // comparison fails on a field that is added, dropped or moved.
  std::vector<std::string> keys;
  for (const auto& [k, v] : status->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"currentVersion", "available", "autoCheck", "installing", "lastChecked",
                                            "blocker", "blockerMeeting", "installQueued", "installOnQuit"}));
  EXPECT_EQ((*status)["currentVersion"], "0.1.2");
  EXPECT_EQ((*status)["available"]["version"], "9.9.9");
  EXPECT_TRUE((*status)["lastChecked"].is_number_integer());
  EXPECT_TRUE((*status)["blocker"].is_null());

  // The same version again: announced again, no status change.
  ASSERT_TRUE(app_.call("updates_check"));
  // The recordings are not cleared in between, so two is the total of both checks.
  EXPECT_EQ(payloads("update-available").size(), 2u);
  EXPECT_TRUE(payloads("update-status-changed").empty());
}

// Finding nothing new is a success with a null result, not an error.
TEST_F(UpdateCheckTest, TheSameOrAnOlderVersionIsNoUpdate) {
  start();
  // The running version is 0.1.2. The beta counts as older, because a pre-release sorts before its
  // release in semantic versioning.
  for (const std::string version : {"0.1.2", "0.1.1", "0.1.2-beta.1", "0.0.9"}) {
    publish(version, new_install_package());
    EXPECT_EQ(app_.call("updates_check"), CommandResult(nullptr)) << version;
  }
  EXPECT_TRUE(payloads("update-available").empty());
  auto status = app_.call("updates_status");
  EXPECT_TRUE((*status)["available"].is_null());
  // A check that got a usable answer sets the time even when it finds no update. Compare the
  // failed checks below, which leave it null.
  EXPECT_TRUE((*status)["lastChecked"].is_number_integer());
}

TEST_F(UpdateCheckTest, AnUpdateThatDisappearsIsCleared) {
  start();
  publish("9.9.9", new_install_package());
  ASSERT_TRUE(app_.call("updates_check"));
  // Held back by unsaved edits, so the queued install waits.
  ASSERT_EQ(app_.call("updates_set_unsaved_edits", {{"meetingId", "m1"}}), CommandResult(nullptr));
  // Answers at once; the install itself stays queued behind the edits.
  ASSERT_EQ(app_.call("updates_install_when_ready"), CommandResult(nullptr));
  // Offering the running version again means that the known 9.9.9 is no longer on offer.
  publish("0.1.2", new_install_package());
  EXPECT_EQ(app_.call("updates_check"), CommandResult(nullptr));
  EXPECT_EQ(payloads("update-cleared").size(), 1u);
  auto status = app_.call("updates_status");
  // A queued install has nothing left to install once the release is cleared, so the queue flag
  // must go with it.
  EXPECT_FALSE((*status)["installQueued"].get<bool>());
  EXPECT_FALSE((*status)["installOnQuit"].get<bool>());
  // The watcher notices on its own and ends a little later, so its flag is waited for and not read
  // once.
  EXPECT_TRUE(app_test::eventually([&] { return !updates().watching.load(); }));
}

TEST_F(UpdateCheckTest, BadManifestsFailTheCheckWithAClearErrorAndChangeNothing) {
  start();
  const std::string url = server_.url_for(kHost, "/update.tar");
  // A well-formed signature of unrelated bytes will do, because a check doesn't verify the
  // package.
  const std::string sig = key_.sign_base64("x");
  struct Case {
    std::string what;
    std::string body;
    std::string error_part;
  };
  // Starts from a good manifest and takes one field away, so nothing else can explain the refusal.
  ordered_json no_signature = ordered_json::parse(manifest("9.9.9", url, sig));
  no_signature["platforms"]["linux-x86_64"].erase("signature");
  ordered_json other_platform = ordered_json::parse(manifest("9.9.9", url, sig));
  // Replaces the whole platform map; adding an entry would leave the usable one in place.
  other_platform["platforms"] = {{"darwin-aarch64", {{"url", url}, {"signature", sig}}}};
  // In the oversize row, 2u << 20 is 2097152 spaces before a valid manifest. Leading spaces are
  // legal JSON, so the size is the one thing wrong with it.
  const std::vector<Case> cases = {
      {"not JSON", "<html>oops</html>", "not valid JSON"},
      {"duplicate key", R"({"version":"9.9.9","version":"9.9.8","platforms":{}})", "duplicate"},
      {"no signature", no_signature.dump(), "the `signature` field was not set on the updater response"},
      {"not a version", manifest("v9", url, sig), "not usable"},
      {"other platform only", other_platform.dump(), "`linux-x86_64` was not found"},
      {"http download", manifest("9.9.9", "http://updates.test/update.tar", sig), "must use https"},
      {"oversize", std::string(2u << 20, ' ') + manifest("9.9.9", url, sig), "larger than"},
  };
  for (const auto& c : cases) {
    server_.reply("/latest.json", 200, c.body, "application/json");
    auto found = app_.call("updates_check");
    ASSERT_FALSE(found.has_value()) << c.what;
    // Looks for a part of the message, since the rest may carry details such as a parser position.
    EXPECT_NE(found.error().find(c.error_part), std::string::npos) << c.what << ": " << found.error();
  }
  EXPECT_TRUE(payloads("update-available").empty());
  auto status = app_.call("updates_status");
  EXPECT_TRUE((*status)["available"].is_null());
  // A failed check doesn't count as a check: the time stays null after the whole table.
  EXPECT_TRUE((*status)["lastChecked"].is_null());
}

TEST_F(UpdateCheckTest, AServerErrorIsTheChecksError) {
  start();
  server_.reply("/latest.json", 503, "busy");
  auto found = app_.call("updates_check");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "the update server answered 503 Service Unavailable");
  // An empty 204 answer is the server's way to say there is no update, so it gives null where the
  // 503 gives an error.
  server_.reply("/latest.json", 204, "");
  EXPECT_EQ(app_.call("updates_check"), CommandResult(nullptr));
}

TEST_F(UpdateCheckTest, WithoutAKeyTheUpdaterAsksNothing) {
  auto s = services();
  s.updater.pubkey = app_lib::updates::default_updater_config().pubkey;  // the built-in placeholder
  // The configuration carries this as a flag of its own beside the key text, so the test sets
  // both.
  s.updater.pubkey_is_placeholder = true;
  start(std::move(s));
  // A newer release is on offer, so the missing key is what stops the check.
  publish("9.9.9", new_install_package());
  auto found = app_.call("updates_check");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "the updater is not configured");
  // Counted without a path: not even the manifest was asked for.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdateCheckTest, TheAutomaticCheckSettingIsABooleanInThePreferences) {
  start();
  // Nothing has been stored yet, so this is the default: on.
  EXPECT_TRUE((*app_.call("updates_status"))["autoCheck"].get<bool>());
  ASSERT_EQ(app_.call("updates_set_auto_check", {{"enabled", false}}), CommandResult(nullptr));
  EXPECT_FALSE((*app_.call("updates_status"))["autoCheck"].get<bool>());
  // Reads the file right after the command has answered, so the setting must be on disk by then.
  auto stored = ordered_json::parse(read_file(app_.data_dir() / "preferences.json"));
  EXPECT_EQ(stored["check_for_updates"], false);
  // A string is not a boolean: checks stay on.
  (*app_.handle().store("preferences.json"))->set("check_for_updates", "false");
  EXPECT_TRUE((*app_.call("updates_status"))["autoCheck"].get<bool>());
}

TEST_F(UpdateCheckTest, TheNoticeIsShownOncePerVersionAsPlainText) {
  auto s = services();
  // Shared between the hook and the test, because the hook goes away with the services into the
  // application.
  auto shown = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  s.update_hooks.notify = [shown](const std::string& title, const std::string& body) -> std::expected<void, std::string> {
    shown->emplace_back(title, body);
    return {};
  };
  start(std::move(s));
  // The notice hands plain text to the desktop layer, which escapes what
  // the notification server would read as markup (tested with the server).
  app_lib::updates::Release release;
  release.version = "9.9.9-<b>&x";
  app_lib::updates::notify_once(app_.handle(), release);
  // The same version a second time must add nothing, so the list below has a single entry.
  app_lib::updates::notify_once(app_.handle(), release);
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(shown->front().first, "Fennelstow 9.9.9-<b>&x is available");
  EXPECT_EQ(shown->front().second, "Install it from the tray icon or Settings \u203a About.");
}

TEST_F(UpdateCheckTest, AnInstallInProgressAnswersTheKnownUpdateWithoutAsking) {
  start();
  publish("9.9.9", new_install_package());
  ASSERT_TRUE(app_.call("updates_check"));
  // Stands in for a running install without starting one.
  updates().installing.store(true);
  // A check that asked the server would now find 9.9.10. The answer 9.9.9 and the single manifest
  // request show that it used the release it already knew.
  publish("9.9.10", new_install_package());
  auto found = app_.call("updates_check");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["version"], "9.9.9");
  EXPECT_EQ(server_.request_count("/latest.json"), 1u);
  // No install is really running that would clear the flag, so the test does.
  updates().installing.store(false);
}

TEST_F(UpdateCheckTest, TheMenuCheckAnswersWithADialogOrTheUpdateView) {
  start();
  // The three menu checks cover a server error, the running version and a newer version, in that
  // order; the dialogs are compared by position.
  server_.reply("/latest.json", 500, "down");
  app_.runtime().block_on(app_lib::updates::check_from_menu(app_.handle()));
  publish("0.1.2", new_install_package());
  app_.runtime().block_on(app_lib::updates::check_from_menu(app_.handle()));
  // Waits for both dialogs, since they may be recorded after the menu check has returned.
  ASSERT_TRUE(app_test::eventually([&] { return app_.backend().dialogs().size() == 2; }));
  const auto dialogs = app_.backend().dialogs();
  EXPECT_EQ(dialogs[0].dialog.title, "Couldn\u2019t check for updates");
  EXPECT_EQ(dialogs[0].dialog.message, "the update server answered 500 Internal Server Error");
  EXPECT_EQ(dialogs[1].dialog.title, "You\u2019re up to date");
  EXPECT_EQ(dialogs[1].dialog.message, "Fennelstow 0.1.2 is the latest version.");
  publish("9.9.9", new_install_package());
  app_.runtime().block_on(app_lib::updates::check_from_menu(app_.handle()));
  // A found update opens the update view in place of a dialog, so the count of dialogs stays at
  // two.
  EXPECT_EQ(payloads("update-show").size(), 1u);
  EXPECT_EQ(app_.backend().dialogs().size(), 2u);
}

// The background loop reads the preference before each pass: a string
// "false" is not a boolean, so checks stay on, and the update is announced
// once.
TEST_F(UpdateCheckTest, TheBackgroundCheckRunsUnlessTurnedOffByABoolean) {
  // Written before start(), so the loop finds it on its first pass.
  write_file(app_.data_dir() / "preferences.json", R"({"check_for_updates": "false"})");
  auto s = services();
  // Shortens the wait before the first pass so the test doesn't sit through the usual one.
  s.update_hooks.first_check_delay = std::chrono::milliseconds(1);
  // Atomic because the loop may call the hook on another thread than the one that waits below.
  auto shown = std::make_shared<std::atomic<int>>(0);
  s.update_hooks.notify = [shown](const std::string&, const std::string&) -> std::expected<void, std::string> {
    ++*shown;
    return {};
  };
  // Must come before start(): with a delay of one millisecond the loop could otherwise ask before
  // there is a manifest.
  publish("9.9.9", new_install_package());
  start(std::move(s));
  ASSERT_TRUE(app_test::eventually([&] { return shown->load() == 1; }));
  EXPECT_EQ(server_.request_count("/latest.json"), 1u);
  auto stored = ordered_json::parse(read_file(app_.data_dir() / "preferences.json"));
  // The announced version is stored in the preferences, so it can be recognised later.
  EXPECT_EQ(stored["update_notified_version"], "9.9.9");
}

// Parses the text directly, with no server or application.
TEST(UpdateManifestTest, TheDownloadAddressIsTakenInItsNormalForm) {
  // The scheme and host become lower case, 443 is dropped as the default port of https, and
  // /a/../update.tar folds to /update.tar. The short signature passes because parsing doesn't
  // verify it.
  const std::string text = manifest("9.9.9", "HTTPS://Updates.Example:443/a/../update.tar", "AA==", 5);
  auto release = app_lib::updates::parse_manifest(text);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->url, "https://updates.example/update.tar");
  EXPECT_EQ(release->size, 5u);
  // Refused in turn for a user name and password, for two schemes other than https, and for not
  // being an address at all.
  for (const std::string url : {"https://user:pw@updates.example/u.tar", "file:///etc/passwd", "ftp://x/u.tar",
                                "not a url"}) {
    EXPECT_FALSE(app_lib::updates::parse_manifest(manifest("9.9.9", url, "AA=="))) << url;
  }
}

}  // namespace
