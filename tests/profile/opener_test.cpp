// The program opener (the test harness's seam), run against a stand-in
// opener script.
#include "shell/opener.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/links.h"
#include "common/process.h"
#include "support/temp_dir.h"

namespace app_lib::shell::opener {
namespace {

namespace fs = std::filesystem;

using TempDir = fennelstow_test::TempDir;

// Creates missing parent folders first. The permissions replace whatever the new file got by
// default, so the caller decides whether it is executable.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// Polls every 10 ms, up to 6000 times, so it gives up with nullopt after about a minute. It reads
// as soon as the path exists, so the writer must make the file appear already complete.
std::optional<std::string> read_when_there(const fs::path& path) {
  // A hang guard, not a timing assertion.
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(path)) {
      std::stringstream text;
      text << std::ifstream(path).rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// A stand-in opener: writes its arguments (NUL-terminated), where its
// standard input points, its process id, then stays (as a browser would).
struct FakeOpener {
  // The script fills a .tmp file and then renames it within the same folder, so a reader sees
  // either no report or a whole one. The argument count goes first because arguments may contain
  // spaces or newlines. As exec keeps the process id, the reported id is also that of the sleep,
  // which the test has to kill.
  explicit FakeOpener(const fs::path& dir) : program(dir / "bin" / "opener"), report(dir / "report") {
    write_file(program,
               "#!/bin/sh\n"
               "{ printf '%s\\0' \"$#\" \"$@\"; readlink /proc/$$/fd/0; echo $$; } > '" + report.string() + ".tmp'\n"
               "mv '" + report.string() + ".tmp' '" + report.string() + "'\n"
               "exec sleep 600\n",
               fs::perms::owner_all);
  }
  fs::path program;
  fs::path report;
};

struct Report {
  std::vector<std::string> argv;
  std::string stdin_target;
  pid_t pid = -1;
};

// Reads the layout FakeOpener writes. For "1\0ab\0/dev/null\n42\n" the count is 1 and reading
// starts at offset 2; the argument "ab" ends at offset 4, and the remaining text from offset 5
// gives the stdin target and the process id. A text that does not start with a number makes
// std::stoul throw.
Report parse_report(const std::string& text) {
  Report report;
  std::size_t at = 0;
  const std::size_t count = std::stoul(text.substr(0, text.find('\0')));
  at = text.find('\0') + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const auto end = text.find('\0', at);
    report.argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::istringstream rest(text.substr(at));
  rest >> report.stdin_target >> report.pid;
  return report;
}

TEST(FindProgram, TakesTheFirstExecutableFileOnAbsoluteEntries) {
  TempDir dir;
  const fs::path& d = dir.path();
  write_file(d / "plain" / "xdg-open", "not executable", fs::perms::owner_read | fs::perms::owner_write);
  // A folder normally carries execute bits too, so a check of the permission bits alone would
  // accept this entry.
  fs::create_directories(d / "folder" / "xdg-open");
  write_file(d / "relative" / "xdg-open", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(d / "good" / "xdg-open", "#!/bin/sh\n", fs::perms::owner_all);
  write_file(d / "later" / "xdg-open", "#!/bin/sh\n", fs::perms::owner_all);
  // The relative entry does hold an executable xdg-open and comes first in the path, so it would
  // win if relative entries were searched.
  const std::string relative = fs::relative(d / "relative", fs::current_path()).string();
  ASSERT_FALSE(relative.starts_with("/"));

  // Each unsuitable candidate stands before the good one, and a second suitable one after it, so
  // both skipping and first-match order are tested. The double colon adds an empty entry.
  const std::string path = relative + "::" + (d / "missing").string() + ":" + (d / "plain").string() + ":" +
                           (d / "folder").string() + ":" + (d / "good").string() + ":" + (d / "later").string();
  using common::process::find_in_path;
  EXPECT_EQ(find_in_path("xdg-open", path), d / "good" / "xdg-open");
  EXPECT_EQ(find_in_path("xdg-open", relative), std::nullopt);
  // This file exists and is executable below d, but a name with a slash is not looked up.
  EXPECT_EQ(find_in_path("good/xdg-open", d.string()), std::nullopt);
  EXPECT_EQ(find_in_path("", path), std::nullopt);
}

TEST(ProgramOpener, StartsTheProgramWithTheLinkAsItsOnlyArgumentAndDoesNotWait) {
  TempDir dir;
  FakeOpener fake(dir.path());
  ProgramOpener opener(fake.program);
  // Shell syntax reaches the program untouched: no shell runs in between.
  const std::string link = "https://example.com/a%20b?x=$(id)&y=`id`;z='1'";
  ASSERT_TRUE(opener.open_url(link));
  auto text = read_when_there(fake.report);
  ASSERT_TRUE(text);
  const Report report = parse_report(*text);
  EXPECT_EQ(report.argv, std::vector<std::string>{link});
  EXPECT_EQ(report.stdin_target, "/dev/null");
  // A process id of zero or below would make kill address a group of processes instead of one.
  ASSERT_GT(report.pid, 0);
  // Still running (open_url did not wait), in a session of its own.
  EXPECT_EQ(::kill(report.pid, 0), 0);
  // A process whose session id equals its own id leads that session, so it is detached from the
  // session of the test.
  EXPECT_EQ(::getsid(report.pid), report.pid);
  ::kill(report.pid, SIGKILL);
}

TEST(ProgramOpener, OpensAnAbsoluteFolder) {
  TempDir dir;
  FakeOpener fake(dir.path());
  ProgramOpener opener(fake.program);
  // The folder is never created: this opener passes an absolute path on without needing it to
  // exist. The space in the name shows that it stays one argument.
  ASSERT_TRUE(opener.open_folder(dir.path() / "notes dir"));
  auto text = read_when_there(fake.report);
  ASSERT_TRUE(text);
  const Report report = parse_report(*text);
  EXPECT_EQ(report.argv, std::vector<std::string>{(dir.path() / "notes dir").string()});
  ::kill(report.pid, SIGKILL);
}

TEST(ProgramOpener, RefusesWhatIsNotAnHttpsLinkOrAnAbsoluteFolder) {
  TempDir dir;
  FakeOpener fake(dir.path());
  ProgramOpener opener(fake.program);
  // A value such as "--help" would be read by the started program as an option, and the others are
  // not https links. They fail with EINVAL, which is 22 on Linux.
  for (const char* url : {"http://example.com", "--help", "/etc/passwd", "file:///etc/passwd"}) {
    auto opened = opener.open_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "Invalid argument (os error 22)");
  }
  EXPECT_FALSE(opener.open_folder("relative/folder"));
  EXPECT_FALSE(opener.open_folder("-x"));
  EXPECT_FALSE(fs::exists(fake.report));
}

TEST(ProgramOpener, AMissingProgramIsTheOperatingSystemsError) {
  TempDir dir;
  ProgramOpener opener(dir.path() / "missing");
  // Although the opener does not wait for the program to end, a failure to start it still comes
  // back to the caller. open_external_url puts its own prefix before the system's text.
  auto opened = api::open_external_url("https://example.com", opener);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Failed to open URL: No such file or directory (os error 2)");
}

TEST(ProgramOpener, OpenExternalUrlHandsOverTheNormalisedLink) {
  TempDir dir;
  FakeOpener fake(dir.path());
  ProgramOpener opener(fake.program);
  // The leading blank is dropped, scheme and host become lower case, and the empty path becomes
  // "/".
  ASSERT_TRUE(api::open_external_url(" HTTPS://Example.COM", opener));
  auto text = read_when_there(fake.report);
  ASSERT_TRUE(text);
  const Report report = parse_report(*text);
  EXPECT_EQ(report.argv, std::vector<std::string>{"https://example.com/"});
  ::kill(report.pid, SIGKILL);
}

}  // namespace
}  // namespace app_lib::shell::opener
