#include "shell/gtk/main_queue.h"

#include <glib.h>

#include <utility>

namespace app_lib::shell::gtk {

bool MainQueue::push(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    return false;  // fn is destroyed here, outside the lock
  }
  queue_.push_back(std::move(fn));
  schedule();
  return true;
}

void MainQueue::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
  schedule();
}

void MainQueue::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
}

void MainQueue::schedule() {
  if (!started_ || stopped_ || scheduled_ || queue_.empty()) return;
  scheduled_ = true;
  // Idle priority: input, layout and drawing go first, so that a burst of
  // work from other threads cannot freeze the window. The source holds the
  // queue alive until it has run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
        return self->run_one() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new std::shared_ptr<MainQueue>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

bool MainQueue::run_one() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || queue_.empty()) {
      scheduled_ = false;
      return false;
    }
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  fn();
  return true;
}

}  // namespace app_lib::shell::gtk
