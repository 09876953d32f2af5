// The harness's `opener` test configuration: open_external_url and the
// folder commands hand their link or folder to the named program (here a
// recorder) and never start xdg-open, which a fake on PATH would notice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/support.h"
#include "common/json.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Appends one line per argument, so successive runs add to the same report instead of replacing
// it. The report path sits inside single quotes in the script, so it must not contain a single
// quote itself.
void write_recorder(const fs::path& script, const fs::path& report) {
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << report.string() << "'\n";
  // The temporary stream above closes at the end of its statement, so the script is complete
  // before it becomes executable.
  fs::permissions(script, fs::perms::owner_all);
}

TEST(OpenerThroughHarness, TheConfiguredOpenerReceivesTheLinkInsteadOfXdgOpen) {
  app_test::TempDir dir;
  const fs::path opened = dir.path() / "opened";
  const fs::path xdg_calls = dir.path() / "xdg-open-calls";
  fs::create_directories(dir.path() / "bin");
  write_recorder(dir.path() / "recorder", opened);
  // Writes to a file of its own, so a single launch through PATH is enough to create what the last
  // check looks for.
  write_recorder(dir.path() / "bin" / "xdg-open", xdg_calls);
  std::ofstream(dir.path() / "config.json") << ordered_json{{"opener", (dir.path() / "recorder").string()}}.dump();

  // Copied into a string because setenv may invalidate the pointer from getenv. PATH is altered
  // only around the launch.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path).c_str(), 1);
  fennelstow_test::ChildProcess harness(
      {HARNESS_PATH, "--data-dir", (dir.path() / "data").string(), "--test-config", (dir.path() / "config.json").string()},
      {.stderr_to = fennelstow_test::Stderr::to_file(dir.path() / "stderr.log")});
  ::setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(harness.write(R"({"id":1,"cmd":"open_external_url","args":{"url":"https://Example.COM/docs?q=a b"}})"
                            "\n"));
  ASSERT_TRUE(harness.write(R"x({"id":2,"cmd":"open_external_url","args":{"url":"javascript:alert(1)"}})x"
                            "\n"));
  ASSERT_TRUE(harness.write(R"({"id":3,"cmd":"get_database_directory","args":{}})"
                            "\n"));
  ASSERT_TRUE(harness.write(R"({"id":4,"cmd":"open_database_folder","args":{}})"
                            "\n"));
  // Ends the command input, so that the harness can finish and the reading below can reach the end
  // of its output.
  harness.close_stdin();
  std::vector<ordered_json> answers;
  for (const auto& line : harness.read_all_lines()) {
    auto parsed = app_lib::common::parse_strict(line);
    ASSERT_TRUE(parsed) << line;
    // Lines without an id are not answers to a command and are left out of the count.
    if (parsed->contains("id")) answers.push_back(*parsed);
  }
  EXPECT_EQ(harness.wait(), 0);
  ASSERT_EQ(answers.size(), 4u);
  std::string notebook;
  // Answers are matched by id, not by position. The folder reported for id 3 is what the opener
  // should have received for id 4.
  for (const auto& answer : answers) {
    if (answer["id"] == 3) notebook = answer["result"].get<std::string>();
    if (answer["id"] == 4) {
      EXPECT_EQ(answer, (ordered_json{{"id", 4}, {"ok", true}, {"result", nullptr}}));
    }
    if (answer["id"] == 1) {
      EXPECT_EQ(answer, (ordered_json{{"id", 1}, {"ok", true}, {"result", nullptr}}));
    }
    if (answer["id"] == 2) {
      EXPECT_EQ(answer["error"], "Only https links can be opened");
    }
  }

  // The opener is not waited for: the wait is a hang guard only. The two
  // commands run at once, so their lines come in either order.
  const std::string link = "https://example.com/docs?q=a%20b\n";
  const std::string folder = notebook + "\n";
  // Waits for the combined size, not for the file to exist, since the file appears as soon as the
  // first of the two recorders writes.
  EXPECT_TRUE(app_test::eventually([&] { return app_test::read_file(opened).size() == link.size() + folder.size(); }));
  const std::string recorded = app_test::read_file(opened);
  EXPECT_TRUE(recorded == link + folder || recorded == folder + link) << recorded;
  EXPECT_FALSE(fs::exists(xdg_calls));
}

}  // namespace
