/*
 * Runs jobs on threads that are started on demand and retire when idle. submit() queues a job and
 * starts or wakes a worker, work() is the loop of each thread, and shutdown() refuses whatever has
 * not started. One mutex guards the changing state; jobs are called and threads joined outside it.
 */
#include "runtime/detail/blocking_pool.h"

#include <algorithm>
#include <utility>

namespace app_lib::runtime::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      job(false);
      return;
    }
    queue_.push_back(std::move(job));
    reap_locked(finished);
    // Compares with the whole queue, since a notified thread may not have taken its job yet: with
    // one thread idle and one job already queued, another job makes 2 > 1 and starts a thread.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    } else {
      ready_.notify_one();
    }
  }
  for (auto& thread : finished) thread.join();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    exited_.clear();
  }
  ready_.notify_all();
  // Dropped jobs are answered before the joins, so their waiters need not sit out the running
  // ones.
  for (auto& job : dropped) job(false);
  dropped.clear();
  for (auto& thread : threads) thread.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - exited_.size();
}

void BlockingPool::reap_locked(std::vector<std::thread>& finished) {
  for (auto id : exited_) {
    auto it = std::ranges::find_if(threads_, [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      finished.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  exited_.clear();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke = ready_.wait_for(lock, keep_alive_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    if (!woke) {
      // Joined by whoever next submits; shutdown() joins it otherwise.
      exited_.push_back(std::this_thread::get_id());
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job(true);
    // Destroys what the job captured before the mutex is taken again.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace app_lib::runtime::detail
