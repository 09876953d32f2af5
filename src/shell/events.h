#pragma once
// Events the shell hands to the application's handlers, all on the main
// thread.
#include <optional>
#include <string>

namespace app_lib::shell {

enum class RunEventKind {
  exit_requested,  // preventable; carries the requested status when one was given
  exit,            // the loop has ended; nothing can stop the exit any more
  reopen,          // the application was activated again while running
};

struct RunEvent {
  explicit RunEvent(RunEventKind k, std::optional<int> code = std::nullopt) : kind(k), exit_code(code) {}

  RunEventKind kind;
  std::optional<int> exit_code;  // exit_requested only

  void prevent_exit() noexcept { prevented_ = true; }
  bool exit_prevented() const noexcept { return prevented_; }

 private:
  bool prevented_ = false;
};

enum class WindowEventKind {
  close_requested,  // preventable
};

struct WindowEvent {
  explicit WindowEvent(WindowEventKind k) : kind(k) {}

  WindowEventKind kind;

  void prevent_close() noexcept { prevented_ = true; }
  bool close_prevented() const noexcept { return prevented_; }

 private:
  bool prevented_ = false;
};

struct MenuEvent {
  std::string id;
};

}  // namespace app_lib::shell
