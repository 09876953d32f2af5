// The shipped executable on a virtual display (ctest runs this under
// scripts/with-xvfb) where bubblewrap cannot build the page's sandbox: its
// pivot_root is refused, as in a chroot. The person is told on the terminal
// and in the log what that means and what to do.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr char kTold[] = "The window's page runs without WebKit's sandbox, because bubblewrap cannot build one here (";
constexpr char kWhatToDo[] =
    "). Fennelstow works as usual, but the web engine that shows its window runs without the extra protection that "
    "keeps a fault in it away from your files and your session. To have it, install bubblewrap and allow "
    "unprivileged user namespaces";

TEST(PageSandboxProgram, WithoutTheSandboxThePersonIsToldOnTheTerminalAndInTheLog) {
  fennelstow_test::TempDir dir;
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path terminal = dir.path() / "terminal";
  fennelstow_test::ChildProcess application(
      {SECCOMP_LAUNCHER, "pivot_root", "--", FENNELSTOW_EXE},
      {.stderr_to = fennelstow_test::Stderr::to_file(terminal),
       .env = {"HOME=" + (dir.path() / "home").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
               "XDG_STATE_HOME=" + (dir.path() / "state").string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
               "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
               "XDG_CACHE_HOME=" + (dir.path() / "cache").string(), "TMPDIR=" + dir.path().string()}});
  EXPECT_TRUE(fennelstow_test::eventually([&] { return read_file(terminal).find(kWhatToDo) != std::string::npos; }))
      << read_file(terminal);
  ::kill(application.pid(), SIGTERM);
  application.wait();

  const std::string said = read_file(terminal);
  const std::string log = read_file(dir.path() / "state" / "com.fennelstow.app" / "fennelstow.log");
  for (const std::string* text : {&said, &log}) {
    const auto told = text->find(kTold);
    ASSERT_NE(told, std::string::npos) << *text;
    const auto reason_end = text->find(kWhatToDo, told);
    ASSERT_NE(reason_end, std::string::npos) << *text;
    // bubblewrap's own reason between the brackets.
    EXPECT_GT(reason_end, told + std::string(kTold).size()) << *text;
  }
}

}  // namespace
