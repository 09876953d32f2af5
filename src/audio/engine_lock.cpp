#include "audio/engine_lock.h"

namespace app_lib::audio::engine_lock {

runtime::AsyncMutex& ENGINE_LIFECYCLE_LOCK() {
  // Guards and waiters share the lock's state, so tasks still holding it
  // while the process exits stay valid after this object is gone.
  static runtime::AsyncMutex lock;
  return lock;
}

boost::asio::awaitable<runtime::MutexGuard> acquire_engine_lifecycle_lock() {
  co_return co_await ENGINE_LIFECYCLE_LOCK().lock();
}

}  // namespace app_lib::audio::engine_lock
