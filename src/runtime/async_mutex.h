#pragma once
// FIFO asynchronous mutex with owned guards.
//
//   MutexGuard guard = co_await ENGINE_LIFECYCLE_LOCK.lock();
//
// Waiters get the lock strictly in arrival order: unlocking hands it to the
// first waiter directly, so neither try_lock() nor a later lock() can slip
// in between. A guard is movable (into another task, onto another thread)
// and shares ownership of the mutex state, so it stays valid even if the
// AsyncMutex object is destroyed first. A waiter whose coroutine is
// cancelled leaves the queue; one cancelled just after being handed the
// lock passes it on.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace app_lib::runtime {

namespace detail {
struct MutexCore;
}

class MutexGuard {
 public:
  // Owns nothing (what a lock() ended by an exception leaves behind).
  MutexGuard() noexcept = default;
  MutexGuard(MutexGuard&& other) noexcept = default;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard();

  // Releases early; the destructor then does nothing.
  void unlock() noexcept;
  bool owns_lock() const noexcept { return core_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(std::shared_ptr<detail::MutexCore> core) noexcept : core_(std::move(core)) {}

  std::shared_ptr<detail::MutexCore> core_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  boost::asio::awaitable<MutexGuard> lock();
  // Fails whenever the mutex is held, even if its holder is about to hand it on.
  std::optional<MutexGuard> try_lock();

  bool is_locked() const;
  // Waiters currently queued.
  std::size_t waiting() const;

 private:
  static boost::asio::awaitable<MutexGuard> lock_core(std::shared_ptr<detail::MutexCore> core);

  std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace app_lib::runtime
