#pragma once
// The process-wide lock that keeps a recording start (which brings the speech
// engine up) from overlapping the two operations that restart the process:
// locking the notebook and installing an update. One holder at a time, FIFO.
//
//   runtime::MutexGuard guard = co_await acquire_engine_lifecycle_lock();
//
// The guard can move into another task; releasing it (also when its task is
// cancelled) hands the lock to the next waiter. No time limit, no try form.
// Where it nests with the vault operation and summary start locks it is
// taken last.
#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.h"

namespace app_lib::audio::engine_lock {

// Created on first use and kept for the life of the process.
runtime::AsyncMutex& ENGINE_LIFECYCLE_LOCK();

boost::asio::awaitable<runtime::MutexGuard> acquire_engine_lifecycle_lock();

}  // namespace app_lib::audio::engine_lock
