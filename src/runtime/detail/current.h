#pragma once

namespace app_lib::runtime::detail {

class BlockingPool;

// The pool of the runtime driving the calling thread, or a process-wide
// pool (started on first use) on threads no runtime drives.
BlockingPool& current_blocking_pool();

}  // namespace app_lib::runtime::detail
