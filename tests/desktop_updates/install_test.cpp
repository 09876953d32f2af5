// Installing an update through the application's commands: the signed
// package replaces the install folder and a restart is requested; refused
// packages leave the folder byte-identical; installs when ready and on quit.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "desktop_updates/update_app.h"

namespace {

using namespace updates_test;
using app_lib::shell::CommandResult;
namespace updates = app_lib::updates;

class UpdateInstallTest : public UpdateApp {
 protected:
  // Makes 9.9.9 the known release, which the install commands require. A failed assertion here
  // leaves this helper and not the calling test.
  void found(const std::string& package, bool with_size = true) {
    publish("9.9.9", package, with_size);
    auto checked = app_.call("updates_check");
    // A null result is a success that found nothing, so it has to be ruled out separately.
    ASSERT_TRUE(checked && !checked->is_null()) << (checked ? checked->dump() : checked.error());
  }
};

TEST_F(UpdateInstallTest, ASignedPackageReplacesTheInstallFolderAndRestarts) {
  // Created before start() so that it is in place for whatever the application logs.
  app_lib::common::log::CaptureSink sink;
  start();
  found(new_install_package());
  ASSERT_EQ(app_.call("updates_install"), CommandResult(nullptr));
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "new binary 9.9.9");
  EXPECT_EQ(read_file(install_root_ / "share" / "readme.txt"), "new readme");
  EXPECT_EQ(restarts_->load(), 1);
  // The flag stays set after a success: the process is about to restart, and another install must
  // not begin before it does.
  EXPECT_TRUE(updates().installing.load());
  const auto names = event_names();
  // Guards the indexing below. The event at index 0 comes from the check in found(), so the
  // install's own events begin at 1.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[1], "update-installing");
  EXPECT_EQ(names[2], "update-download-progress");
  EXPECT_TRUE(payloads("update-install-failed").empty());

  // Keeps the three steps of interest, in their order, so that other log messages don't disturb
  // the comparison.
  std::vector<std::string> lines;
  for (const auto& m : sink.messages("app_lib::updates")) {
    if (m.starts_with("Downloading update") || m.starts_with("Update downloaded") || m.starts_with("Update 9.9.9")) {
      lines.push_back(m);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Downloading update 9.9.9", "Update downloaded and verified",
                                             "Update 9.9.9 installed; restarting"}));

  // These entries outlive the process, so the application can report the finished update after the
  // restart.
  auto stored = ordered_json::parse(read_file(app_.data_dir() / "preferences.json"));
  EXPECT_EQ(stored["update_installed_from"], "0.1.2");
  EXPECT_EQ(stored["update_installed_to"], "9.9.9");
  EXPECT_EQ(stored["update_installed_info"]["version"], "9.9.9");

  auto completed = app_.call("updates_take_completed");
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["from"], "0.1.2");
  EXPECT_EQ((*completed)["to"], "9.9.9");
  // The test process is still the old version, so this differs from "to"; after a real restart the
  // new binary would be the one asking.
  EXPECT_EQ((*completed)["current"], "0.1.2");
  EXPECT_EQ((*completed)["info"]["version"], "9.9.9");
  // Taking the report uses it up: the second call gives null.
  EXPECT_EQ(app_.call("updates_take_completed"), CommandResult(nullptr));
}

TEST_F(UpdateInstallTest, ProgressIsOneEventPerPercent) {
  start();
  std::string package = new_install_package();
  found(package);
  // 1-byte pieces: one event per whole percent, not per piece.
  server_.on("/update.tar", [package](const httplib::Request&, httplib::Response& response) {
    // The provider is called again with a growing offset until the full size is sent. It ignores
    // the length it is offered and writes one byte each time.
    response.set_content_provider(package.size(), "application/x-tar",
                                  [package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    sink.write(package.data() + offset, 1);
                                    return true;
                                  });
  });
  ASSERT_EQ(app_.call("updates_install"), CommandResult(nullptr));
  // However the pieces arrive, no two events share a whole percent.
  const auto progress = payloads("update-download-progress");
  ASSERT_FALSE(progress.empty());
  // Whole percents run from 0 to 100, which makes 101 at most.
  EXPECT_LE(progress.size(), 101u);
  std::set<std::uint64_t> percents;
  for (const auto& p : progress) {
    auto event = ordered_json::parse(p);
    EXPECT_EQ(event["total"], package.size());
    // The insert reports false for a percent already seen. With 2560 bytes, 25 bytes give 2500 /
    // 2560 = 0 and 26 give 2600 / 2560 = 1, so the bytes in between two percents must not cause
    // events.
    EXPECT_TRUE(percents.insert(event["downloaded"].get<std::uint64_t>() * 100 / package.size()).second) << p;
  }
  // The last event must report the full size, or a progress bar would stop short of its end. The
  // doubled braces are literal ones in std::format.
  EXPECT_EQ(progress.back(), std::format(R"({{"downloaded":{0},"total":{0}}})", package.size()));
}

TEST_F(UpdateInstallTest, RefusedPackagesLeaveTheInstallFolderByteIdentical) {
  const std::string good = new_install_package();
  std::string flipped = good;
  // Lies past the first 512-byte header of the tar. The row serves this copy with the signature of
  // the unchanged package, so the content no longer fits it.
  flipped[530] ^= 0x01;
  // Signed as it stands, so it passes verification and has to be caught by its entry name. Its
  // first entry is harmless, yet the folder must not change for that one either.
  const std::string traversal =
      tar({{"fennelstow", '0', "new binary", 0755}, {"../../escaped", '0', "outside"}});
  auto other_id = key_.key_id();
  // Changes one byte of the id and leaves the rest of the signature alone, so the id is what gets
  // refused.
  other_id[3] ^= 0x55;

  struct Case {
    std::string what;
    std::string served;
    std::string signature;  // base64 of the signature file
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"one flipped byte", flipped, key_.sign_base64(good), "does not match"},
      {"wrong key id", good, app_lib::common::base64_encode(with_key_id(key_.sign(good), other_id)), "another key"},
      {"traversal entry", traversal, key_.sign_base64(traversal), "leaving its folder"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves the events of one row, so that the list of failures below can be compared as a whole.
    app_.backend().clear_recordings();
    // Taken anew for each row and compared after the refusal, so a partly written install would
    // show.
    const auto before = tree(install_root_);
    server_.reply("/update.tar", 200, c.served, "application/x-tar");
    server_.reply("/latest.json", 200,
                  manifest("9.9.9", server_.url_for(kHost, "/update.tar"), c.signature, c.served.size()),
                  "application/json");
    ASSERT_TRUE(app_.call("updates_check"));
    auto installed = app_.call("updates_install");
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
    // The event carries the same text as the command's answer, as a JSON string.
    EXPECT_EQ(payloads("update-install-failed"), std::vector<std::string>{ordered_json(installed.error()).dump()});
    // Must be cleared after a failure, or the next row would be refused as already installing.
    EXPECT_FALSE(updates().installing.load());
    EXPECT_EQ(tree(install_root_), before);
    // The entry climbs two levels, so both folders it could end up in are looked at.
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    EXPECT_FALSE(fs::exists(dir_ / "install" / "escaped"));
    EXPECT_EQ(restarts_->load(), 0);
  }
}

TEST_F(UpdateInstallTest, DownloadsBeyondTheirCapsAreRefused) {
  auto s = services();
  // Above the size of the package, so the first row is refused by its manifest size of 1000 and
  // not by this cap.
  s.updater.max_package_bytes = 4096;
  start(std::move(s));
  const std::string package = new_install_package();  // 5 blocks of 512 bytes
  struct Case {
    std::string what;
    std::optional<std::uint64_t> manifest_size;
    std::string served;
    std::string error;
  };
  // With a package of 2560 bytes, the first row exceeds 1000, the second serves 2560 + 4096 = 6656
  // with no size in the manifest, so the cap of 4096 decides, and the third announces 2570 but
  // gets 2560.
  const std::vector<Case> cases = {
      {"more than the manifest's size", 1000, package,
       std::format("the update package is larger than allowed ({} bytes, at most 1000)", package.size())},
      {"more than the absolute cap", std::nullopt, package + std::string(4096, '\0'),
       std::format("the update package is larger than allowed ({} bytes, at most 4096)", package.size() + 4096)},
      {"fewer bytes than announced", package.size() + 10, package,
       std::format("the update package has {} bytes, not the {} the manifest announced", package.size(),
                   package.size() + 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = tree(install_root_);
    server_.reply("/update.tar", 200, c.served, "application/x-tar");
    server_.reply("/latest.json", 200,
                  manifest("9.9.9", server_.url_for(kHost, "/update.tar"), key_.sign_base64(c.served), c.manifest_size),
                  "application/json");
    ASSERT_TRUE(app_.call("updates_check"));
    EXPECT_EQ(app_.call("updates_install"), CommandResult(std::unexpected(c.error)));
    EXPECT_EQ(tree(install_root_), before);
    // A refused download is not kept for a later attempt.
    EXPECT_FALSE(updates().downloaded_version());
  }
}

TEST_F(UpdateInstallTest, ThePackageMayBeRedirectedToAnotherHttpsAddress) {
  start();
  const std::string package = new_install_package();
  found(package);
  // Replaces the answer that found() set up for the address in the manifest; the package is now at
  // the second one.
  server_.redirect("/update.tar", 302, server_.url_for(kHost, "/assets/update.tar"));
  server_.reply("/assets/update.tar", 200, package, "application/x-tar");
  ASSERT_EQ(app_.call("updates_install"), CommandResult(nullptr));
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "new binary 9.9.9");
  EXPECT_EQ(server_.request_count("/assets/update.tar"), 1u);
}

TEST_F(UpdateInstallTest, ASecondInstallWhileOneRunsIsRefusedWithoutEvents) {
  start();
  found(new_install_package());
  // Holds the reply back, which keeps the first install in its download for as long as the test
  // needs.
  server_.stall("/update.tar");
  // Returns a future and doesn't wait. A plain call would block here until the install ended.
  auto first = app_.app().invoke("updates_install", ordered_json::object());
  // Once the request has arrived the first install is surely under way, and its opening events are
  // out before they are counted.
  ASSERT_TRUE(app_test::eventually([&] { return server_.request_count("/update.tar") == 1; }));
  const auto events_before = app_.backend().events().size();
  auto second = app_.call("updates_install");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "UPDATE_ALREADY_INSTALLING");
  EXPECT_EQ(app_.backend().events().size(), events_before);
  auto status = app_.call("updates_status");
  EXPECT_TRUE((*status)["installing"].get<bool>());
  server_.release();
  // Bounded, so a reply that never ends fails the test instead of hanging it.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(first.get().has_value());  // the held reply ended without the package
  EXPECT_FALSE(updates().installing.load());
}

TEST_F(UpdateInstallTest, ABlockerAfterTheDownloadKeepsThePackageForTheNextAttempt) {
  auto recording = std::make_shared<std::atomic<bool>>(false);
  auto s = services();
  s.update_hooks.work.is_recording = [recording] { return recording->load(); };
  start(std::move(s));
  const std::string package = new_install_package();
  found(package);
  // The first look for blockers finds nothing, since the flag is set while the request is being
  // served. The look after the download is the one that refuses.
  server_.on("/update.tar", [package, recording](const httplib::Request&, httplib::Response& response) {
    recording->store(true);  // a session starts while the package downloads
    response.set_content(package, "application/x-tar");
  });
  auto blocked = app_.call("updates_install");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "UPDATE_BLOCKED_SESSION");
  EXPECT_EQ(payloads("update-install-failed"), std::vector<std::string>{R"("UPDATE_BLOCKED_SESSION")"});
  // The verified package stays in memory of the update state with its version, ready for the next
  // attempt.
  EXPECT_EQ(updates().downloaded_version(), "9.9.9");
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "old binary");

  recording->store(false);
  ASSERT_EQ(app_.call("updates_install"), CommandResult(nullptr));
  // Still the one request from the blocked attempt: the second install used the package it had.
  EXPECT_EQ(server_.request_count("/update.tar"), 1u);
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "new binary 9.9.9");
}

TEST_F(UpdateInstallTest, AQueuedInstallRunsOnceTheBlockerClears) {
  start();
  found(new_install_package());
  ASSERT_EQ(app_.call("updates_set_unsaved_edits", {{"meetingId", "meeting-1"}}), CommandResult(nullptr));
  ASSERT_EQ(app_.call("updates_install_when_ready"), CommandResult(nullptr));
  auto status = app_.call("updates_status");
  EXPECT_EQ((*status)["blocker"], "edits");
  EXPECT_TRUE((*status)["installQueued"].get<bool>());
  // Waits until the install is both queued and watched over. The two checks that follow then show
  // that waiting starts neither a restart nor a download.
  ASSERT_TRUE(app_test::eventually([&] { return updates().install_queued.load() && updates().watching.load(); }));
  EXPECT_EQ(restarts_->load(), 0);
  EXPECT_EQ(server_.request_count("/update.tar"), 0u);

  // Clearing the edits is the whole trigger; no install command follows.
  ASSERT_EQ(app_.call("updates_set_unsaved_edits", {{"meetingId", nullptr}}), CommandResult(nullptr));
  ASSERT_TRUE(app_test::eventually([&] { return restarts_->load() == 1; }));
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "new binary 9.9.9");
  EXPECT_EQ(payloads("update-installing").size(), 1u);
  // The queue is emptied when the install starts, so it can't run a second time.
  EXPECT_FALSE(updates().install_queued.load());
}

TEST_F(UpdateInstallTest, AQueuedInstallBlockedAfterItsDownloadIsQueuedAgainAndKeepsThePackage) {
  auto recording = std::make_shared<std::atomic<bool>>(false);
  auto s = services();
  s.update_hooks.work.is_recording = [recording] { return recording->load(); };
  start(std::move(s));
  const std::string package = new_install_package();
  found(package);
  server_.on("/update.tar", [package, recording](const httplib::Request&, httplib::Response& response) {
    recording->store(true);
    response.set_content(package, "application/x-tar");
  });
  // Nothing blocks at this moment, so the queued install goes ahead and meets the recording after
  // its download.
  ASSERT_EQ(app_.call("updates_install_when_ready"), CommandResult(nullptr));
  ASSERT_TRUE(app_test::eventually([&] { return !payloads("update-install-failed").empty(); }));
  EXPECT_EQ(payloads("update-install-failed").front(), R"("UPDATE_BLOCKED_SESSION")");
  // The install may be queued again a little after the failure event, so this has its own wait.
  ASSERT_TRUE(app_test::eventually([&] { return updates().install_queued.load(); }));
  EXPECT_EQ(updates().downloaded_version(), "9.9.9");
  EXPECT_EQ((*app_.call("updates_status"))["blocker"], "session");

  // Ends the blocker. The watcher then finishes the install by itself, and the request count shows
  // that it did so with the kept package.
  recording->store(false);
  ASSERT_TRUE(app_test::eventually([&] { return restarts_->load() == 1; }));
  EXPECT_EQ(server_.request_count("/update.tar"), 1u);
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "new binary 9.9.9");
}

TEST_F(UpdateInstallTest, InstallOnQuitDownloadsOnceAndInstallsAtExitWithoutRestart) {
  app_lib::common::log::CaptureSink sink;
  start();
  EXPECT_EQ(app_.call("updates_install_on_quit", {{"enabled", true}}),
            CommandResult(std::unexpected(std::string("No update is available. Check for updates first."))));
  found(new_install_package());

  // Nothing kept yet: the exit installs nothing and says so.
  updates().install_on_quit.store(true);
  updates::install_on_exit(app_.handle());
  EXPECT_TRUE(sink.contains(app_lib::common::log::Level::info, "app_lib::updates",
                            "Update 9.9.9 not downloaded yet; it will be offered again next launch"));
  updates().install_on_quit.store(false);

  ASSERT_EQ(app_.call("updates_install_on_quit", {{"enabled", true}}), CommandResult(nullptr));
  // The command answers before the package has arrived, so the download is waited for.
  ASSERT_TRUE(app_test::eventually([&] { return updates().downloaded_version() == "9.9.9"; }));
  // Turning the setting off and on again must not throw the package away, nor fetch it a second
  // time.
  ASSERT_EQ(app_.call("updates_install_on_quit", {{"enabled", false}}), CommandResult(nullptr));
  ASSERT_EQ(app_.call("updates_install_on_quit", {{"enabled", true}}), CommandResult(nullptr));
  // Gives work the commands left behind a chance to run before the requests are counted.
  app_.sync();
  EXPECT_EQ(server_.request_count("/update.tar"), 1u);
  EXPECT_TRUE((*app_.call("updates_status"))["installOnQuit"].get<bool>());

  // Not while an install runs, nor on the notebook lock's restart.
  updates().installing.store(true);
  updates::install_on_exit(app_.handle());
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "old binary");
  updates().installing.store(false);

  updates::install_on_exit(app_.handle());
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "new binary 9.9.9");
  // The user is quitting, so the folder is replaced but the application is not started again.
  EXPECT_EQ(restarts_->load(), 0);
  EXPECT_TRUE(sink.contains(app_lib::common::log::Level::info, "app_lib::updates", "Update 9.9.9 installed on quit"));
  auto stored = ordered_json::parse(read_file(app_.data_dir() / "preferences.json"));
  EXPECT_EQ(stored["update_installed_to"], "9.9.9");
}

TEST_F(UpdateInstallTest, AFailedPreDownloadTurnsInstallOnQuitOff) {
  start();
  found(new_install_package());
  // Set after the check, so the release is known and just its package is gone.
  server_.reply("/update.tar", 404, "gone");
  // Succeeds although the download will fail, because the failure comes later and is reported as
  // an event.
  ASSERT_EQ(app_.call("updates_install_on_quit", {{"enabled", true}}), CommandResult(nullptr));
  ASSERT_TRUE(app_test::eventually([&] { return !payloads("update-install-failed").empty(); }));
  // Left on, the setting would promise an install for which there is no package.
  EXPECT_FALSE(updates().install_on_quit.load());
  EXPECT_EQ(payloads("update-install-failed").front(), R"("the update server answered 404 Not Found")");
}

// The install's restart goes through the application's real exit path
// while it holds the restart guards; the loop must end in a restart. (The
// guards are held here rather than for the rest of the process, as the
// application does, so that later tests can take those locks.)
TEST_F(UpdateInstallTest, TheRestartAfterAnInstallEndsTheLoopWithoutDeadlock) {
  // An optional, because there are no guards until the restart hook is called, and shared so that
  // the test can release them at the end.
  auto held = std::make_shared<std::optional<app_lib::confidential::vault::RestartGuards>>();
  auto s = services();
  // The guards are moved out first and the restart is asked for second, so the locks are still
  // held while the exit path runs.
  s.update_hooks.restart = [this, held](app_lib::confidential::vault::RestartGuards guards) {
    held->emplace(std::move(guards));
    app_.handle().restart();
  };
  start(std::move(s));
  found(new_install_package());
  updates().install_on_quit.store(true);  // the restart's exit must not install again
  // The answer is not looked at: the loop ends with this install, and the outcome of finish() is
  // what counts.
  auto answer = app_.app().invoke("updates_install", ordered_json::object());
  const auto outcome = app_.finish();
  EXPECT_TRUE(outcome.restart);
  EXPECT_TRUE(held->has_value());
  EXPECT_EQ(read_file(install_root_ / "fennelstow"), "new binary 9.9.9");
  // Releases the locks by hand. The hook holds the same pointer, so letting the local one go out
  // of scope might not free them in time for the next test.
  held->reset();
}

}  // namespace
