/*
 * Delivers queued events in order from one worker thread, which the first subscription starts and
 * stop ends. post fills the queue, run calls each subscriber with the mutex released, and flush
 * and unsubscribe wait on the same condition variable for run's progress. The running worker holds
 * a reference to the dispatcher, so dropping the owner's pointer does not end it; stop does.
 */
#include "audio/host/event_dispatcher.h"

#include <utility>
#include <vector>

namespace app_lib::audio::host {

EventDispatcher::~EventDispatcher() { stop(); }

void EventDispatcher::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Moving the handle out under the lock means that only one caller of stop can join it.
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the last owner let go from inside a callback
  } else {
    thread.join();
  }
}

Subscription EventDispatcher::subscribe(std::function<void(HostEvent)> on_event) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1, which leaves 0 in delivering_ to mean that no callback is running.
    id = ++next_id_;
    subscribers_.emplace(id, std::make_shared<std::function<void(HostEvent)>>(std::move(on_event)));
    // The thread keeps the dispatcher alive: its owner may go from inside a callback.
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }
  std::weak_ptr<EventDispatcher> weak = weak_from_this();
  return Subscription([weak, id] {
    if (auto self = weak.lock()) self->unsubscribe(id);
  });
}

bool EventDispatcher::has_subscribers() const {
  std::lock_guard lock(mutex_);
  return !subscribers_.empty();
}

void EventDispatcher::post(HostEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (subscribers_.empty() || stopping_) return;
    queue_.push_back(event);
    ++posted_;
  }
  cv_.notify_all();
}

void EventDispatcher::flush() {
  std::unique_lock lock(mutex_);
  // A callback waiting here would wait for its own event to finish.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
  // Fixed on entry, so events posted during the wait do not prolong it.
  const std::uint64_t target = posted_;
  cv_.wait(lock, [&] { return stopping_ || handed_out_ >= target; });
}

void EventDispatcher::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Events still queued at this point are not delivered.
    if (stopping_) return;
    const HostEvent event = queue_.front();
    queue_.pop_front();
    // The map may change while the mutex is released, so the loop walks a copy. Its shared
    // pointers keep a callback alive even if it unsubscribes itself while running.
    const std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void(HostEvent)>>>> targets(
        subscribers_.begin(), subscribers_.end());
    for (const auto& [id, callback] : targets) {
      if (stopping_) return;
      // Skips a subscriber removed since the copy was made.
      if (!subscribers_.contains(id)) continue;
      delivering_ = id;
      lock.unlock();
      (*callback)(event);
      lock.lock();
      delivering_ = 0;
      cv_.notify_all();
    }
    ++handed_out_;
    cv_.notify_all();
  }
}

void EventDispatcher::unsubscribe(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  subscribers_.erase(id);
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return delivering_ != id; });
}

}  // namespace app_lib::audio::host
