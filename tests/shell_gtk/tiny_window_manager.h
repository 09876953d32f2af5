#pragma once
// The smallest window manager, on an X connection of its own: it maps and
// configures windows as they ask and iconifies one that asks for it
// (WM_CHANGE_STATE), as a desktop's window manager does; a bare X server
// ignores iconify requests. Start it after the toolkit has opened its
// display: the toolkit's error handler then ignores errors on this
// connection (a window gone meanwhile).
#include <memory>

namespace app_lib::shell::testing {

class TinyWindowManager {
 public:
  TinyWindowManager();
  ~TinyWindowManager();
  TinyWindowManager(const TinyWindowManager&) = delete;
  TinyWindowManager& operator=(const TinyWindowManager&) = delete;

  // Connected and serving.
  bool running() const;
  // How many iconify requests it carried out.
  int iconified() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib::shell::testing
