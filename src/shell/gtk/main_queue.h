#pragma once
// Work handed to the GTK main thread from any thread, run one function per
// turn of the GLib default main context, in the order it was pushed.
// Functions pushed before start() wait for it; after stop() they are dropped
// (and so are those still waiting), on the thread that dropped them.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace app_lib::shell::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // false when the queue has stopped and fn was dropped.
  bool push(std::function<void()> fn);
  // Main thread: functions run from now on.
  void start();
  // Main thread: drops what is waiting; later pushes are dropped too.
  void stop();

 private:
  void schedule();  // caller holds mutex_
  bool run_one();   // false when nothing is left

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
  bool stopped_ = false;
  bool scheduled_ = false;
};

}  // namespace app_lib::shell::gtk
