/*
 * Turns requests to show a log or a settings panel into child processes. Each request looks a
 * program up on the search path, builds an argument list from a fixed preference table and hands
 * it to the launcher. Settings programs are started and forgotten, while log terminals are kept as
 * process ids in a list shared under a mutex. An id stays usable only until its child is reaped,
 * so the console drops it once the launcher reports the child ended or accepts its termination.
 */
#include "console_utils.h"

#include "common/capped_text.h"
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <span>
#include <thread>
#include <utility>

extern char** environ;

namespace app_lib::console_utils {

namespace {

using common::process::kDefaultSearchPath;
using common::process::os_error;
using common::process::reap_in_background;
using common::process::spawn;

struct TerminalKind {
  std::string_view name;
  std::array<std::string_view, 2> prefix;  // empty entries are left out
};

// gnome-terminal normally hands the window to a server and exits at once;
// --wait keeps the process we track alive as long as the window.
constexpr std::array<TerminalKind, 5> kTerminals = {{
    {"x-terminal-emulator", {"-e", ""}},
    {"gnome-terminal", {"--wait", "--"}},
    {"konsole", {"-e", ""}},
    {"xfce4-terminal", {"--disable-server", "-x"}},
    {"xterm", {"-e", ""}},
}};

struct SettingsTool {
  std::string_view program;
  std::string_view argument;
};

// No permission guards audio on this platform: both panes lead to the
// sound settings, at the page for the devices in question.
constexpr std::array<SettingsTool, 3> kScreenCaptureTools = {{
    {"gnome-control-center", "sound"},
    {"systemsettings", "kcm_pulseaudio"},
    {"pavucontrol", "--tab=3"},
}};
constexpr std::array<SettingsTool, 3> kMicrophoneTools = {{
    {"gnome-control-center", "sound"},
    {"systemsettings", "kcm_pulseaudio"},
    {"pavucontrol", "--tab=4"},
}};

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view search_path) {
  return common::process::find_in_path(name, search_path);
}


// An unset, empty or relative XDG_STATE_HOME falls through to HOME, which must be absolute too.
// With HOME=/home/u and identifier "app", the result is /home/u/.local/state/app/fennelstow.log.
// Nothing is created on disk here.
std::expected<std::filesystem::path, std::string> default_log_file(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return std::unexpected(std::string("Cannot find the home folder"));
  }
  return base / identifier / kLogFileName;
}

// --- PosixLauncher -----------------------------------------------------------

PosixLauncher::PosixLauncher(std::optional<std::string> search_path) : search_path_(std::move(search_path)) {}

std::optional<std::filesystem::path> PosixLauncher::find_program(std::string_view name) const {
  // A stored search path wins even when it is an empty string. The default path below applies only
  // when PATH is unset, not when it is set but empty.
  if (search_path_) return find_in_path(name, *search_path_);
  const char* path = std::getenv("PATH");
  return find_in_path(name, path != nullptr ? std::string_view(path) : kDefaultSearchPath);
}

std::expected<void, std::string> PosixLauncher::spawn_detached(const std::vector<std::string>& argv) {
  auto child = spawn(argv);
  if (!child) return std::unexpected(std::move(child.error()));
  reap_in_background(*child);
  return {};
}

// No background reaper is attached, so the caller has to poll is_running until it returns false or
// call terminate; otherwise the ended child remains a zombie.
std::expected<pid_t, std::string> PosixLauncher::spawn_tracked(const std::vector<std::string>& argv) {
  return spawn(argv);
}

// WNOHANG makes waitpid return 0 while the child runs and its id once it has ended, which also
// reaps it. Other errors, such as ECHILD for a child already reaped, count as not running. After
// false the id must not be signalled, since the system may reuse it.
bool PosixLauncher::is_running(pid_t child) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(child, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

std::expected<void, std::string> PosixLauncher::terminate(pid_t child) {
  // Still unreaped, so the id cannot have passed to another process.
  if (::kill(child, SIGTERM) != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
  // From here the reaper owns the child, so the caller must forget the id. When kill fails above,
  // this is not reached and the caller still has to track the child.
  reap_in_background(child);
  return {};
}

// --- Console -----------------------------------------------------------------

std::optional<TerminalChoice> find_terminal(const Launcher& launcher) {
  // Table order is the preference order. A match on gnome-terminal yields the prefix "--wait",
  // "--", and one on xterm yields just "-e".
  for (const auto& kind : kTerminals) {
    if (auto program = launcher.find_program(kind.name)) {
      TerminalChoice choice{std::move(*program), {}};
      for (auto part : kind.prefix) {
        if (!part.empty()) choice.command_prefix.emplace_back(part);
      }
      return choice;
    }
  }
  return std::nullopt;
}

Console::Console(std::shared_ptr<Launcher> launcher, std::filesystem::path log_file)
    : launcher_(std::move(launcher)), log_file_(std::move(log_file)) {}

std::expected<std::vector<std::string>, std::string> Console::console_command() const {
  if (log_file_.empty()) return std::unexpected(std::string("the log file is unknown"));
  auto terminal = find_terminal(*launcher_);
  if (!terminal) return std::unexpected(std::string("no terminal emulator found"));
  auto tail = launcher_->find_program("tail");
  if (!tail) return std::unexpected(std::string("tail not found"));
  // With xterm and tail both in /usr/bin, the list becomes /usr/bin/xterm -e /usr/bin/tail -n 200
  // -F followed by the log path.
  std::vector<std::string> argv{terminal->program.string()};
  argv.insert(argv.end(), terminal->command_prefix.begin(), terminal->command_prefix.end());
  // -F follows the file by name, so it survives the file being replaced.
  for (std::string part : {tail->string(), std::string("-n"), std::string("200"), std::string("-F"),
                           log_file_.string()}) {
    argv.push_back(std::move(part));
  }
  return argv;
}

std::expected<std::string, std::string> Console::show() {
  auto command = console_command();
  if (!command) return std::unexpected("Failed to open console: " + command.error());
  auto child = launcher_->spawn_tracked(*command);
  if (!child) return std::unexpected("Failed to open console: " + child.error());
  // The lock covers just the list update, so a slow start does not block other callers. Every
  // successful call adds another terminal, even if one is already open.
  std::lock_guard lock(mutex_);
  terminals_.push_back(*child);
  return std::string(kConsoleOpened);
}

std::expected<std::string, std::string> Console::hide() {
  std::vector<pid_t> terminals;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole list lets the launcher calls below run unlocked, and no other thread can
    // poll or signal these ids meanwhile.
    terminals.swap(terminals_);
  }
  std::optional<std::string> failure;
  std::vector<pid_t> kept;
  for (pid_t child : terminals) {
    // A terminal the user already closed is reaped by this check and skipped, so its old id is
    // never signalled.
    if (!launcher_->is_running(child)) continue;
    if (auto done = launcher_->terminate(child); !done) {
      if (!failure) failure = done.error();
      // One failure does not stop the loop. The child stays tracked for a later attempt, and the
      // first error is the one reported.
      kept.push_back(child);
    }
  }
  if (!kept.empty()) {
    std::lock_guard lock(mutex_);
    // Appended rather than assigned, because show may have added terminals while the lock was
    // released.
    terminals_.insert(terminals_.end(), kept.begin(), kept.end());
  }
  if (failure) return std::unexpected("Failed to close console: " + *failure);
  return std::string(kConsoleClosed);
}

bool Console::is_open() {
  std::lock_guard lock(mutex_);
  // The query also prunes: ended terminals are reaped by is_running and must leave the list in the
  // same step.
  std::erase_if(terminals_, [this](pid_t child) { return !launcher_->is_running(child); });
  return !terminals_.empty();
}

// is_open releases the mutex before hide or show locks it again; holding it across the call would
// deadlock, as std::mutex is not recursive.
std::expected<std::string, std::string> Console::toggle() { return is_open() ? hide() : show(); }

// --- Settings ------------------------------------------------------------------

std::expected<void, std::string> open_system_settings(Launcher& launcher, std::string_view pane) {
  std::span<const SettingsTool> tools;
  if (pane == kScreenCapturePane) {
    tools = kScreenCaptureTools;
  } else if (pane == kMicrophonePane) {
    tools = kMicrophoneTools;
  } else {
    return std::unexpected(std::format("Unknown settings pane: {}", common::Capped{pane}));
  }
  for (const auto& tool : tools) {
    auto program = launcher.find_program(tool.program);
    // Only a missing program moves on to the next entry. One that is found but fails to start ends
    // the search with its error.
    if (!program) continue;
    auto started = launcher.spawn_detached({program->string(), std::string(tool.argument)});
    if (!started) return std::unexpected("Failed to open system settings: " + started.error());
    return {};
  }
  return std::unexpected(std::string(
      "Failed to open system settings: no settings program found (gnome-control-center, systemsettings, pavucontrol)"));
}

}  // namespace app_lib::console_utils
