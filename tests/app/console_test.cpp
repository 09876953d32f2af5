// The launcher, the log console and the settings panes, with real child
// processes: stand-in programs (small scripts) on a search path of our own
// record how they were started.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_utils.h"
#include "support.h"

namespace app_lib::console_utils {
namespace {

namespace fs = std::filesystem;
using app_test::eventually;
using app_test::read_file;
using app_test::TempDir;
using app_test::write_file;

// Checks how programs are found on a search path, started, tracked and ended, and how the log
// console and the settings panes use that. Small shell scripts in a temporary folder stand in for
// terminals and settings programs. They write their arguments and process id to files beside
// themselves, and the tests poll for those files because the child runs at its own pace. The files
// outlive the process, so a test that starts the same script twice must remove them in between.
constexpr auto kExecutable = fs::perms::owner_all;

// A final newline adds no empty entry, while empty lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then moves past the end and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A program that writes its arguments to <itself>.args and its process id
// to <itself>.pid, then stays until it is ended (or leaves at once when
// <itself>.quit exists).
void install_recorder(const fs::path& file) {
  // The files are written under a .tmp name and renamed, so a polling test never reads half a
  // file. The .quit check comes last, so a script that leaves at once has still recorded itself.
  // exec replaces the shell with sleep under the same process id, so ending the recorded id leaves
  // no child behind.
  write_file(file,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n"
             "echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
             "[ -e \"$0.quit\" ] && exit 0\n"
             "exec sleep 300\n",
             kExecutable);
}

// Waits only for the file to exist, so a leftover file from an earlier start would be read as the
// new one.
pid_t recorded_pid(const fs::path& program) {
  const fs::path pid_file = program.string() + ".pid";
  EXPECT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  return static_cast<pid_t>(std::stol(read_file(pid_file)));
}

std::vector<std::string> recorded_args(const fs::path& program) {
  const fs::path args_file = program.string() + ".args";
  EXPECT_TRUE(eventually([&] { return fs::exists(args_file); }));
  return lines_of(read_file(args_file));
}

// Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
// exists, so this turns true only after the child has been reaped. ESRCH is required because kill
// can also fail for lack of permission.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(FindInPathTest, TakesTheFirstExecutableFileFromAbsoluteEntriesOnly) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c" / "tool");  // a directory of that name
  write_file(dir / "a" / "tool", "", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  write_file(dir / "b" / "tool", "#!/bin/sh\n", kExecutable);
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();

  struct Case {
    std::string name;
    std::string search;
    std::optional<fs::path> found;
  };
  // In the first case a/tool is skipped as not executable and c/tool as a directory, so b/tool is
  // found. Empty entries are skipped too, and a name that is empty or contains a slash is not
  // looked up.
  const std::vector<Case> cases = {
      {"tool", a + ":" + c + ":" + b, dir / "b" / "tool"},
      {"tool", "::" + b, dir / "b" / "tool"},
      {"tool", a + ":" + c, std::nullopt},
      {"tool", "", std::nullopt},
      {"b/tool", dir.path().string(), std::nullopt},
      {"", b, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_in_path(c.name, c.search), c.found) << c.name << " in " << c.search;

  // A relative entry would make the working directory decide what runs.
  const auto cwd = fs::current_path();
  // From this folder "b" really leads to an executable b/tool, so finding nothing shows that the
  // entry was skipped and not merely missing.
  fs::current_path(dir.path());
  EXPECT_EQ(find_in_path("tool", "b"), std::nullopt);
  EXPECT_EQ(find_in_path("tool", "./b:" + b), dir / "b" / "tool");
  // The working directory belongs to the whole process, so later tests would otherwise start in a
  // folder that is about to go.
  fs::current_path(cwd);
}

TEST(LauncherTest, StartsProgramsWithoutInheritedDescriptorsAndEndsTrackedOnes) {
  TempDir dir;
  // An inheritable descriptor at a number no shell picks for itself.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 200);
  ::close(opened);
  // dup2 clears close-on-exec, so descriptor 200 would reach the child unless the launcher closes
  // it. Without this check the search below could pass for lack of anything to inherit.
  ASSERT_EQ(leaked, 200);
  const fs::path lister = dir / "lister";
  // $$ is the script's own process id, so ls lists the descriptors the script was started with and
  // not its own.
  write_file(lister, "#!/bin/sh\nls /proc/$$/fd > \"$0.fds.tmp\" && mv \"$0.fds.tmp\" \"$0.fds\"\n", kExecutable);
  PosixLauncher launcher;
  ASSERT_TRUE(launcher.spawn_detached({lister.string()}));
  ASSERT_TRUE(eventually([&] { return fs::exists(lister.string() + ".fds"); }));
  auto fds = lines_of(read_file(lister.string() + ".fds"));
  EXPECT_EQ(std::ranges::find(fds, "200"), fds.end());
  ::close(leaked);

  const fs::path stay = dir / "stay";
  install_recorder(stay);
  auto child = launcher.spawn_tracked({stay.string(), "one", "two words"});
  ASSERT_TRUE(child);
  EXPECT_EQ(recorded_args(stay), (std::vector<std::string>{"one", "two words"}));
  // The id handed back is that of the program itself and not of a helper in between, so
  // terminate() and is_running() act on the right process.
  EXPECT_EQ(recorded_pid(stay), *child);
  EXPECT_TRUE(launcher.is_running(*child));
  ASSERT_TRUE(launcher.terminate(*child));
  EXPECT_TRUE(eventually([&] { return gone(*child); }));
  EXPECT_FALSE(launcher.is_running(*child));

  // Failures to start carry the system's text.
  EXPECT_EQ(launcher.spawn_detached({(dir / "missing").string()}).error(), "No such file or directory (os error 2)");
  // The file has the execute permission but no format the system can run, so the failure comes
  // from exec itself and must still travel back to the caller.
  write_file(dir / "garbage", "\x7f\x01not a program", kExecutable);
  EXPECT_EQ(launcher.spawn_detached({(dir / "garbage").string()}).error(), "Exec format error (os error 8)");
  // A bare name is refused and not searched for; callers resolve it with find_in_path first.
  EXPECT_EQ(launcher.spawn_detached({"sleep", "1"}).error(), "program path is not absolute");
}

// The script folder is the launcher's whole search path, so terminals installed on the machine
// cannot be picked up. The real tail is linked into it because the console looks tail up on the
// same path.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    auto tail = find_in_path("tail", "/usr/bin:/bin");
    ASSERT_TRUE(tail);
    fs::create_symlink(*tail, bin() / "tail");
  }
  fs::path bin() const { return dir / "bin"; }
  std::shared_ptr<PosixLauncher> launcher() const { return std::make_shared<PosixLauncher>(bin().string()); }

  TempDir dir;
};

TEST_F(ConsoleTest, ToggleOpensATerminalFollowingTheLogThenClosesIt) {
  const fs::path terminal = bin() / "x-terminal-emulator";
  install_recorder(terminal);
  Console console(launcher(), dir / "app.log");
  EXPECT_FALSE(console.is_open());

  EXPECT_EQ(console.toggle(), std::string(kConsoleOpened));
  // tail starts with the last 200 lines, and -F follows the file by name, so the view survives the
  // log being replaced.
  EXPECT_EQ(recorded_args(terminal), (std::vector<std::string>{"-e", (bin() / "tail").string(), "-n", "200", "-F",
                                                               (dir / "app.log").string()}));
  const pid_t pid = recorded_pid(terminal);
  EXPECT_TRUE(console.is_open());

  EXPECT_EQ(console.toggle(), std::string(kConsoleClosed));
  EXPECT_FALSE(console.is_open());
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
  // Hiding a console that is already closed is not an error and gives the same answer.
  EXPECT_EQ(console.hide(), std::string(kConsoleClosed));
}

TEST_F(ConsoleTest, ATerminalClosedByTheUserCountsAsClosed) {
  const fs::path terminal = bin() / "xterm";
  install_recorder(terminal);
  // Makes the terminal exit right after recording itself, as if the user had closed its window.
  write_file(terminal.string() + ".quit", "");
  Console console(launcher(), dir / "app.log");
  EXPECT_EQ(console.show(), std::string(kConsoleOpened));
  const pid_t first = recorded_pid(terminal);
  ASSERT_TRUE(eventually([&] { return !console.is_open(); }));
  // With the old id file gone, recorded_pid() below waits for the second start; without .quit that
  // terminal stays open until hide().
  fs::remove(terminal.string() + ".pid");
  fs::remove(terminal.string() + ".quit");
  EXPECT_EQ(console.toggle(), std::string(kConsoleOpened));
  EXPECT_NE(recorded_pid(terminal), first);
  EXPECT_EQ(console.hide(), std::string(kConsoleClosed));
}

// xterm is created first, yet gnome-terminal is chosen, so the order comes from the list of known
// terminals. Its --wait keeps the started process alive as long as the command runs; otherwise the
// tracked process would end early and the console would count as closed.
TEST_F(ConsoleTest, PicksTheFirstTerminalAndItsWayOfRunningACommand) {
  write_file(bin() / "xterm", "#!/bin/sh\n", kExecutable);
  write_file(bin() / "gnome-terminal", "#!/bin/sh\n", kExecutable);
  auto chosen = find_terminal(*launcher());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->program, bin() / "gnome-terminal");
  EXPECT_EQ(chosen->command_prefix, (std::vector<std::string>{"--wait", "--"}));
}

TEST_F(ConsoleTest, FailuresToOpenAreReported) {
  Console none(launcher(), dir / "app.log");
  EXPECT_EQ(none.show().error(), "Failed to open console: no terminal emulator found");
  EXPECT_EQ(none.toggle().error(), "Failed to open console: no terminal emulator found");

  write_file(bin() / "konsole", "\x7f\x01not a program", kExecutable);
  Console broken(launcher(), dir / "app.log");
  EXPECT_EQ(broken.show().error(), "Failed to open console: Exec format error (os error 8)");
  EXPECT_FALSE(broken.is_open());

  // The broken konsole is still on the path, so getting this error and not the exec one shows that
  // the log path is checked before a terminal is started.
  Console no_log(launcher(), fs::path());
  EXPECT_EQ(no_log.show().error(), "Failed to open console: the log file is unknown");
}

TEST_F(ConsoleTest, SettingsPanesOpenTheSoundSettingsOrRefuse) {
  const fs::path pavucontrol = bin() / "pavucontrol";
  install_recorder(pavucontrol);
  // Lets the script leave by itself, since nothing in this test ends it.
  write_file(pavucontrol.string() + ".quit", "");
  auto l = launcher();
  ASSERT_TRUE(open_system_settings(*l, kMicrophonePane));
  EXPECT_EQ(recorded_args(pavucontrol), std::vector<std::string>{"--tab=4"});

  const fs::path control_center = bin() / "gnome-control-center";
  install_recorder(control_center);
  write_file(control_center.string() + ".quit", "");
  // Both settings programs are now present and gnome-control-center is taken; pavucontrol served
  // above only because it was alone. The arguments differ by program.
  ASSERT_TRUE(open_system_settings(*l, kScreenCapturePane));
  EXPECT_EQ(recorded_args(control_center), std::vector<std::string>{"sound"});

  // Refused names start nothing.
  fs::remove(control_center.string() + ".args");
  // Names must match exactly: a lower-case first letter, another pane, an empty name and a
  // trailing blank are refused, and the name is quoted back unchanged.
  for (std::string pane : {"privacy_microphone", "Privacy_Camera", "", "Privacy_ScreenCapture "}) {
    auto refused = open_system_settings(*l, pane);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unknown settings pane: " + pane);
  }
  EXPECT_FALSE(fs::exists(control_center.string() + ".args"));

  TempDir empty;
  PosixLauncher nothing(empty.path().string());
  EXPECT_EQ(open_system_settings(nothing, kMicrophonePane).error(),
            "Failed to open system settings: no settings program found (gnome-control-center, systemsettings, "
            "pavucontrol)");
  // The same launcher finds a program added after its first search, so the path is searched again
  // on each call. Found but not startable gives a different error from not found.
  write_file(empty / "systemsettings", "\x7f\x01not a program", kExecutable);
  EXPECT_EQ(open_system_settings(nothing, kMicrophonePane).error(),
            "Failed to open system settings: Exec format error (os error 8)");
}

}  // namespace
}  // namespace app_lib::console_utils
