#pragma once
// Starting desktop programs for the shell commands: the log console (a
// terminal following the application's log file) and the system settings
// panels. Programs are found by searching PATH here and started directly
// with an explicit argument list, never through a shell.
//
// Launcher is the seam: PosixLauncher starts real processes; tests may
// record instead. Console keeps track of the terminals it opened, so "is the
// console open" means "is one of our terminal processes still running".
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::console_utils {

inline constexpr std::string_view kConsoleOpened = "Console opened in Terminal";
inline constexpr std::string_view kConsoleClosed = "Console closed";
inline constexpr std::string_view kLogFileName = "fennelstow.log";

// The first regular, executable file called `name` in the directories of
// `search_path` (a PATH value). Relative and empty entries are skipped, so
// the working directory never decides what runs. A name with a slash is
// refused.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path);

// The log file a console follows: $XDG_STATE_HOME/<identifier>/fennelstow.log
// (XDG_STATE_HOME only when absolute; default ~/.local/state).
std::expected<std::filesystem::path, std::string> default_log_file(std::string_view identifier);

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Absolute path of a program on the search path.
  virtual std::optional<std::filesystem::path> find_program(std::string_view name) const = 0;
  // Starts argv[0] (an absolute path) with argv and returns at once. The
  // child is reaped in the background. Errors read like "No such file or
  // directory (os error 2)".
  virtual std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) = 0;
  // Starts a child that the caller keeps track of with is_running/terminate.
  virtual std::expected<pid_t, std::string> spawn_tracked(const std::vector<std::string>& argv) = 0;
  // False once the child has ended (it is reaped then).
  virtual bool is_running(pid_t child) = 0;
  // Asks the child to end (SIGTERM) and reaps it in the background.
  virtual std::expected<void, std::string> terminate(pid_t child) = 0;
};

// Real processes through posix_spawn: no shell, descriptors above 2 closed,
// standard streams on /dev/null, a session of their own (a Ctrl-C meant for
// us does not reach them), default signal dispositions and mask.
class PosixLauncher final : public Launcher {
 public:
  // nullopt: the PATH of the environment at each lookup.
  explicit PosixLauncher(std::optional<std::string> search_path = std::nullopt);

  std::optional<std::filesystem::path> find_program(std::string_view name) const override;
  std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) override;
  std::expected<pid_t, std::string> spawn_tracked(const std::vector<std::string>& argv) override;
  bool is_running(pid_t child) override;
  std::expected<void, std::string> terminate(pid_t child) override;

 private:
  std::optional<std::string> search_path_;
};

// A terminal emulator and the arguments that make it run a command.
struct TerminalChoice {
  std::filesystem::path program;
  std::vector<std::string> command_prefix;  // placed before the command's argv
};

// The first terminal emulator found: x-terminal-emulator, gnome-terminal,
// konsole, xfce4-terminal, xterm.
std::optional<TerminalChoice> find_terminal(const Launcher& launcher);

class Console {
 public:
  Console(std::shared_ptr<Launcher> launcher, std::filesystem::path log_file);

  // Opens a terminal following the log file: kConsoleOpened, or
  // "Failed to open console: {error}".
  std::expected<std::string, std::string> show();
  // Ends every terminal we opened: kConsoleClosed, or
  // "Failed to close console: {error}".
  std::expected<std::string, std::string> hide();
  // hide() while one of our terminals still runs, show() otherwise.
  std::expected<std::string, std::string> toggle();
  bool is_open();

  // The argument list show() starts (program first), or why it cannot.
  std::expected<std::vector<std::string>, std::string> console_command() const;

 private:
  std::shared_ptr<Launcher> launcher_;
  std::filesystem::path log_file_;
  std::mutex mutex_;
  std::vector<pid_t> terminals_;  // guarded by mutex_
};

// The settings panes the front end may ask for.
inline constexpr std::string_view kScreenCapturePane = "Privacy_ScreenCapture";
inline constexpr std::string_view kMicrophonePane = "Privacy_Microphone";

// Opens the desktop's sound or privacy settings for one of the two panes
// without waiting. Errors: "Unknown settings pane: {pane}" (nothing is
// started) or "Failed to open system settings: {error}".
std::expected<void, std::string> open_system_settings(Launcher& launcher, std::string_view pane);

}  // namespace app_lib::console_utils
