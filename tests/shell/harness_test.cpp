// The harness executable, driven as integration tests drive it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/json.h"
#include "shell/commands.h"
#include "shell/store.h"
#include "support.h"

namespace app_lib::shell {
namespace {

using nlohmann::ordered_json;
using testing::Child;
using testing::TempDir;

const std::string kHarness = HARNESS_PATH;

ordered_json parse(const std::string& line) {
  auto parsed = common::parse_strict(line);
  EXPECT_TRUE(parsed) << line;
  return parsed ? *parsed : ordered_json();
}

TEST(HarnessTest, AnswersEachRequestPrintsEventsAndEndsWithItsInput) {
  TempDir dir;
  Child harness({kHarness, "--data-dir", dir.path().string()});
  harness.write(R"({"id":1,"cmd":"no_such_command","args":{}})" "\n");
  harness.write(R"({"id":2,"shell":"emit","args":{"event":"recording-started","payload":{"b":1,"a":[true]}}})" "\n");
  harness.write(
      R"({"id":3,"cmd":"plugin:store|set","args":{"path":"preferences.json","key":"show_recording_notification","value":false}})" "\n");
  harness.write(R"({"id":"four","cmd":"plugin:store|get","args":{"path":"preferences.json","key":"show_recording_notification"}})" "\n");
  harness.write("not json\n");
  harness.write(R"({"id":6,"cmd":"plugin:os|platform","bytes":"AAEC"})" "\n");
  harness.write(R"({"id":7,"asset":"/index.html"})" "\n");
  harness.close_stdin();
  auto lines = harness.read_all_lines();
  const int status = harness.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(parse(lines[0]), (ordered_json{{"id", 1}, {"ok", false}, {"error", errors::not_found("no_such_command")}}));
  EXPECT_EQ(lines[1], R"({"event":"recording-started","payload":{"b":1,"a":[true]}})");
  EXPECT_EQ(lines[2], R"({"id":2,"ok":true,"result":null})");
  EXPECT_EQ(lines[3], R"({"id":3,"ok":true,"result":null})");
  EXPECT_EQ(lines[4], R"({"id":"four","ok":true,"result":false})");
  auto invalid = parse(lines[5]);
  EXPECT_EQ(invalid["id"], nullptr);
  EXPECT_EQ(invalid["ok"], false);
  EXPECT_EQ(lines[6], R"({"id":6,"ok":true,"result":"linux"})");
  auto asset = parse(lines[7]);
  EXPECT_EQ(asset["id"], 7);
  if (asset["ok"] == false) {
    EXPECT_EQ(asset["error"], "assets not available");
  } else {
    EXPECT_TRUE(asset["result"].contains("mime"));
  }
  EXPECT_EQ(lines[8], R"({"exit":0})");

  // The store went to the given data folder, and no socket was opened there.
  auto stored = read_store_file(dir / "preferences.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (ordered_json{{"show_recording_notification", false}}));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.is_socket()) << entry.path();
  }
}

// Input stays open in both cases: the exit alone ends the harness.
TEST(HarnessTest, AnExitTheApplicationGrantsEndsItBeforeItsInput) {
  struct Case {
    const char* request;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"shell":"exit_requested","args":{"code":5}})",
       {R"({"id":1,"ok":true,"result":null})", R"({"exit":5})"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Child harness({kHarness, "--data-dir", dir.path().string()});
    harness.write(std::string(c.request) + "\n");
    std::vector<std::string> lines;
    while (auto line = harness.read_line()) lines.push_back(*line);
    const int status = harness.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lines, c.expected) << c.request;
  }
}

// Closing the main window hides it to the tray; the application keeps
// running until its input ends.
TEST(HarnessTest, ClosingTheMainWindowHidesItInsteadOfExiting) {
  TempDir dir;
  Child harness({kHarness, "--data-dir", dir.path().string()});
  harness.write(R"({"id":1,"shell":"close_window","args":{"label":"main"}})"
                "\n");
  auto first = harness.read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"id":1,"ok":true,"result":{"prevented":true}})");
  harness.close_stdin();
  std::vector<std::string> rest;
  while (auto line = harness.read_line()) rest.push_back(*line);
  const int status = harness.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), R"({"exit":0})");
}

TEST(HarnessTest, RefusesAMissingDataFolderArgument) {
  Child harness({kHarness});
  harness.close_stdin();
  const int status = harness.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace app_lib::shell
