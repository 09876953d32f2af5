#pragma once
// Parking and waking of suspended coroutines, shared by every primitive here.
// A primitive keeps its state in a WaitCore; a waiting coroutine parks a node
// in one of the core's queues under the core's mutex, and whoever satisfies
// it takes the node off under the same mutex and wakes it after unlocking.
// Waiters always resume through their own executor (posted, never inline),
// and a waiter whose operation is cancelled leaves its queue.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace app_lib::runtime::detail {

struct WaitNode;
using WaitNodePtr = std::shared_ptr<WaitNode>;

// Base of each primitive's shared state: the mutex guards the derived
// state and every WaitQueue the derived state holds.
struct WaitCore {
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore() = default;

  mutable std::mutex mutex;
};

// Parked waiters in arrival order; guarded by the owning core's mutex.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  void push_back(const WaitNodePtr& node);
  // Null when empty.
  WaitNodePtr pop_front();
  std::vector<WaitNodePtr> take_all();
  void erase(WaitNode& node);

 private:
  std::list<WaitNodePtr> nodes_;
};

// Resume a node taken off a queue: normally, or failing with
// operation_aborted. Never call these with a core's mutex held.
void wake(WaitNodePtr node);
void abort(WaitNodePtr node);

// Runs with the core's mutex held. Returns true after parking the node in
// one of the core's queues, false when the awaited condition already holds
// (the caller then owns whatever the condition hands over, as after a wake).
using ParkFn = std::move_only_function<bool(const WaitNodePtr&)>;
// Hands back what a wake handed over, for a waiter cancelled after it was
// woken but before it resumed (a mutex unlocks, a notify passes its permit on).
using GiveBackFn = std::move_only_function<void()>;

enum class WaitResult { ready, timed_out };

// Suspends until woken. Throws boost::system::system_error with
// operation_aborted when the operation is cancelled, or when the waiter is
// aborted; a cancellation that lands between the wake and the resumption
// still counts, and `give_back` then runs first.
boost::asio::awaitable<void> wait(std::shared_ptr<WaitCore> core, ParkFn park, GiveBackFn give_back = {});

// As wait(), but gives up after `timeout` (on the steady clock) with
// WaitResult::timed_out.
boost::asio::awaitable<WaitResult> wait_for(std::shared_ptr<WaitCore> core, ParkFn park,
                                            std::chrono::nanoseconds timeout, GiveBackFn give_back = {});

}  // namespace app_lib::runtime::detail
