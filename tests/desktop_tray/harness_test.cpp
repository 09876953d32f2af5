// The tray through the harness executable: reading the icon and choosing
// its items as a user would, with and without a status-item host.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/support.h"
#include "common/json.h"
#include "desktop_tray/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs the harness executable with its data and log below a test's temporary directory, sends it
// requests and hands back the JSON answers. The tray_host flag decides whether --tray-host is
// passed, and so whether the application finds somewhere to show its icon. The tests read the
// tray, click items by id and close the window, then call finish() for the exit status before they
// search the log.
class Harness : public fennelstow_test::HarnessClient {
 public:
  Harness(const fs::path& dir, bool tray_host)
      : HarnessClient(HARNESS_PATH, dir / "data", dir / "stderr.log",
                      {.args = tray_host ? std::vector<std::string>{"--tray-host"} : std::vector<std::string>{}}) {}

  // The answer's result (or error text) for one request.
  ordered_json request(const std::string& body) { return HarnessClient::request(body).value(); }

  // Request bodies are members of a JSON object without the outer braces.
  ordered_json tray() { return request(R"("shell":"tray")"); }

  std::vector<std::string> menu_ids() {
    std::vector<std::string> out;
    auto shown = tray();
    // Without a tray the answer is null, which gives an empty list.
    if (!shown.is_object()) return out;
    for (const auto& item : shown["menu"]) {
      // Entries with no id key are left out. An item whose id is empty is listed by its label, as
      // the download line is in the test below.
      if (item.contains("id")) out.push_back(item["id"] == "" ? item["label"].get<std::string>() : item["id"].get<std::string>());
    }
    return out;
  }

  // The remaining output is collected only after the process has finished, so it includes what was
  // printed on the way out.
  int finish(std::vector<std::string>* rest = nullptr) {
    const int status = HarnessClient::finish();
    if (rest != nullptr) *rest = HarnessClient::rest();
    return status;
  }
};

TEST(TrayHarness, ReadsTheMenuAndChoosesItems) {
  app_test::TempDir dir;
  Harness h(dir.path(), true);
  // Until onboarding is done and with no speech model, no session is offered.
  ASSERT_TRUE(desktop_tray_test::eventually([&] { return h.tray()["menus_set"].get<int>() >= 2; }));
  // The wait for a second menu keeps these checks from reading the first one set during start-up.
  auto shown = h.tray();
  EXPECT_EQ(shown["id"], "main-tray");
  EXPECT_EQ(shown["tooltip"], "Fennelstow");
  EXPECT_EQ(shown["title"], "");
  EXPECT_EQ(shown["live"], false);
  EXPECT_EQ(h.menu_ids(), (std::vector<std::string>{"\xE2\x8F\xB3 Downloading transcription model...", "open_window",
                                                    "settings", "check_updates", "quit"}));
  // The item is not in the menu at this point, so the click finds nothing to choose.
  EXPECT_EQ(h.request(R"("shell":"tray_click","args":{"id":"toggle_recording"})"), (ordered_json{{"clicked", false}}));

  // Closed to the tray, and back through it.
  EXPECT_EQ(h.request(R"("shell":"close_window","args":{"label":"main"})"), (ordered_json{{"prevented", true}}));
  EXPECT_EQ(h.request(R"("shell":"window")")["visible"], false);
  EXPECT_EQ(h.request(R"("shell":"tray_click","args":{"id":"open_window"})"), (ordered_json{{"clicked", true}}));
  auto window = h.request(R"("shell":"window")");
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["focused"], true);

  // Quit from the tray ends the application with status 0.
  h.send(R"("shell":"tray_click","args":{"id":"quit"})");
  // The quit click was sent without waiting for an answer, because the application ends; whatever
  // it still printed is searched here for the exit line.
  std::vector<std::string> rest;
  const int status = h.finish(&rest);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(std::ranges::find(rest, R"({"exit":0})"), rest.end());
  const std::string log = h.log();
  EXPECT_NE(log.find("Main window hidden to tray on close request"), std::string::npos);
  EXPECT_EQ(log.find("Failed to create system tray"), std::string::npos);
  EXPECT_NE(log.find("Tray: can_record: false"), std::string::npos);
}

TEST(TrayHarness, WithoutAHostTheFailureIsLoggedAndTheWindowMinimises) {
  app_test::TempDir dir;
  Harness h(dir.path(), false);
  EXPECT_EQ(h.tray(), nullptr);
  // With no tray there is no Quit item to click, and the application goes on answering requests.
  EXPECT_EQ(h.request(R"("shell":"tray_click","args":{"id":"quit"})"), (ordered_json{{"clicked", false}}));
  EXPECT_EQ(h.request(R"("shell":"close_window","args":{"label":"main"})"), (ordered_json{{"prevented", true}}));
  auto window = h.request(R"("shell":"window")");
  // A minimised window still counts as visible, unlike one hidden to the tray.
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["minimized"], true);
  const int status = h.finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = h.log();
  EXPECT_NE(log.find("Failed to create system tray: no status notifier host is running on this desktop"),
            std::string::npos);
  EXPECT_NE(log.find("Main window minimized on close request (no tray icon is shown)"), std::string::npos);
  // Hiding the window with no icon on show would leave the user no way to bring it back.
  EXPECT_EQ(log.find("hidden to tray"), std::string::npos);
}

}  // namespace
