#pragma once
// Threads for blocking work. Starts none until the first job arrives (the
// worker process builds its runtime before its sandbox, which covers only
// threads created afterwards), then adds one whenever every thread is busy,
// up to a bound, so that blocking jobs which wait on one another do not
// starve. Threads idle for `keep_alive` end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace app_lib::runtime::detail {

class BlockingPool {
 public:
  // Called once: with true on a pool thread, or with false when the pool
  // refuses or drops the job (after shutdown()).
  using Job = std::move_only_function<void(bool run)>;

  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  void submit(Job job);
  // Drops queued jobs, waits for running ones, joins every thread.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void work();
  void reap_locked(std::vector<std::thread>& finished);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace app_lib::runtime::detail
