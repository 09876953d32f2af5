/*
 * Handles window requests on a thread that uses its own X connection. The constructor opens the
 * display, claims the root window's redirected requests and starts the loop; from then until the
 * join in the destructor the loop's thread is the one that uses the display. An eventfd wakes the
 * loop to end it, and the iconify count is atomic because it is read from other threads.
 */
#include "shell_gtk/tiny_window_manager.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace app_lib::shell::testing {

struct TinyWindowManager::Impl {
  Display* display = nullptr;
  Atom change_state = None;
  Atom wm_state = None;
  int stop = -1;
  std::atomic<int> iconified{0};
  std::thread thread;

  void set_state(::Window window, long state) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits.
    long data[2] = {state, None};
    XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data),
                    2);
  }

  void handle(XEvent& e) {
    switch (e.type) {
      case MapRequest:
        set_state(e.xmaprequest.window, NormalState);
        XMapWindow(display, e.xmaprequest.window);
        break;
      case ConfigureRequest: {
        const XConfigureRequestEvent& r = e.xconfigurerequest;
        XWindowChanges changes{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
        XConfigureWindow(display, r.window, static_cast<unsigned>(r.value_mask), &changes);
        break;
      }
      case ClientMessage:
        if (e.xclient.message_type == change_state && e.xclient.data.l[0] == IconicState) {
          set_state(e.xclient.window, IconicState);
          XUnmapWindow(display, e.xclient.window);
          iconified.fetch_add(1);
        }
        break;
      default:
        break;
    }
    XFlush(display);
  }

  void loop() {
    for (;;) {
      // Xlib may already hold events it has read from the socket, and poll would not wake for
      // those, so its queue is emptied first.
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        handle(e);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }
};

TinyWindowManager::TinyWindowManager() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.display = XOpenDisplay(nullptr);
  if (m.display == nullptr) return;
  m.change_state = XInternAtom(m.display, "WM_CHANGE_STATE", False);
  m.wm_state = XInternAtom(m.display, "WM_STATE", False);
  XSelectInput(m.display, DefaultRootWindow(m.display), SubstructureRedirectMask | SubstructureNotifyMask);
  // Waits until the server has taken the selection, so windows mapped after the constructor
  // returns are redirected.
  XSync(m.display, False);
  m.stop = ::eventfd(0, EFD_CLOEXEC);
  if (m.stop < 0) return;
  m.thread = std::thread([&m] { m.loop(); });
}

TinyWindowManager::~TinyWindowManager() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m.stop, &one, sizeof one);
    m.thread.join();
  }
  // Closed after the join, because the loop polls both descriptors until it ends.
  if (m.stop >= 0) ::close(m.stop);
  if (m.display != nullptr) XCloseDisplay(m.display);
}

bool TinyWindowManager::running() const { return impl_->display != nullptr && impl_->thread.joinable(); }

int TinyWindowManager::iconified() const { return impl_->iconified.load(); }

}  // namespace app_lib::shell::testing
