// The harness executable, driven as integration tests drive it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/json.h"
#include "shell/commands.h"
#include "shell/store.h"
#include "support.h"
#include "support/harness_client.h"

namespace app_lib::shell {
namespace {

using nlohmann::ordered_json;
using testing::Child;
using testing::TempDir;
// With no log file given, its standard error stays on the test's.
using Harness = fennelstow_test::HarnessClient;

// Runs the harness as a child process, writes it requests as single lines of JSON and checks the
// lines it prints and its exit status. An answer repeats the id of its request, an event line has
// no id, and the last line before a normal end reports the application's exit code. Three of the
// tests give the child a fresh temporary data folder, so no stored state passes between them; the
// fourth starts it with no arguments. Output is collected with rest() once the child has ended, so
// the last line is part of what is compared.
const std::string kHarness = HARNESS_PATH;

ordered_json parse(const std::string& line) {
  // A line that does not parse records a failure but does not stop the test: the caller gets a
  // null value, and its own comparisons then fail as well.
  auto parsed = common::parse_strict(line);
  EXPECT_TRUE(parsed) << line;
  return parsed ? *parsed : ordered_json();
}

TEST(HarnessTest, AnswersEachRequestPrintsEventsAndEndsWithItsInput) {
  TempDir dir;
  Harness harness(kHarness, dir.path(), {});
  for (const char* line : {
           R"({"id":1,"cmd":"no_such_command","args":{}})",
           R"({"id":2,"shell":"emit","args":{"event":"recording-started","payload":{"b":1,"a":[true]}}})",
           R"({"id":3,"cmd":"plugin:store|set","args":{"path":"preferences.json","key":"show_recording_notification","value":false}})",
           R"({"id":"four","cmd":"plugin:store|get","args":{"path":"preferences.json","key":"show_recording_notification"}})",
           "not json",
           R"({"id":6,"cmd":"plugin:os|platform","bytes":"AAEC"})",
           R"({"id":7,"asset":"/index.html"})",
       }) {
    ASSERT_TRUE(harness.send_line(line));
  }
  const int status = harness.finish();
  auto lines = harness.rest();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Seven requests give nine lines: seven answers, the event that request 2 emits, and the closing
  // exit line.
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  // Equality of ordered_json depends on member order, so this also fixes the order id, ok, error.
  EXPECT_EQ(parse(lines[0]), (ordered_json{{"id", 1}, {"ok", false}, {"error", errors::not_found("no_such_command")}}));
  // The event comes before the answer to the request that emitted it. Comparing raw text shows
  // that the payload keeps "b" ahead of "a".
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
  // Both outcomes pass, because whether assets are available depends on the harness under test; a
  // refusal must carry exactly this text.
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
    Harness harness(kHarness, dir.path(), {});
    ASSERT_TRUE(harness.send_line(c.request));
    const int status = harness.wait_for_exit();
    std::vector<std::string> lines = harness.rest();
    ASSERT_TRUE(WIFEXITED(status));
    // The code 5 appears only in the printed exit line; the process itself still ends with 0.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lines, c.expected) << c.request;
  }
}

// Closing the main window hides it to the tray; the application keeps
// running until its input ends.
TEST(HarnessTest, ClosingTheMainWindowHidesItInsteadOfExiting) {
  TempDir dir;
  Harness harness(kHarness, dir.path(), {});
  ASSERT_TRUE(harness.send_line(R"({"id":1,"shell":"close_window","args":{"label":"main"}})"));
  // The answer is awaited while input is still open, so it cannot be a result of the input ending.
  // The deadline keeps a silent harness from blocking the test forever.
  auto first = harness.next(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, R"({"id":1,"ok":true,"result":{"prevented":true}})");
  const int status = harness.finish();
  std::vector<std::string> rest = harness.rest();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // back() on an empty vector is undefined, hence the assertion first.
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), R"({"exit":0})");
}

TEST(HarnessTest, RefusesAMissingDataFolderArgument) {
  Child harness({kHarness});
  // With its input closed, a harness that started serving by mistake would reach the end of input
  // instead of leaving wait() blocked.
  harness.close_stdin();
  const int status = harness.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace app_lib::shell
