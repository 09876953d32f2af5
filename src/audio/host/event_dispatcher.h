#pragma once
// Hands a host's change events to its subscribers on a thread of its own,
// so a subscriber may call back into the host and the host never calls out
// while holding its locks. Internal to the host back ends.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/host/host.h"

namespace app_lib::audio::host {

class EventDispatcher : public std::enable_shared_from_this<EventDispatcher> {
 public:
  static std::shared_ptr<EventDispatcher> create() { return std::shared_ptr<EventDispatcher>(new EventDispatcher()); }
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // The subscription removes itself; removal waits for a callback in
  // progress unless it comes from that callback.
  Subscription subscribe(std::function<void(HostEvent)> on_event);
  bool has_subscribers() const;
  // Queued only while someone listens.
  void post(HostEvent event);
  // Waits until every event posted so far has been handed out.
  void flush();
  // Ends the thread; later events are dropped. Owners call it when they go.
  void stop();

 private:
  EventDispatcher() = default;
  void run();
  void unsubscribe(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void(HostEvent)>>> subscribers_;
  std::deque<HostEvent> queue_;
  std::uint64_t next_id_ = 0;
  std::uint64_t delivering_ = 0;
  std::uint64_t posted_ = 0;
  std::uint64_t handed_out_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app_lib::audio::host
