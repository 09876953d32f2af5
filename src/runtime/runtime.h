#pragma once
// The asynchronous runtime: an io_context and the threads that drive it.
//
// - Runtime::multi_thread(): the application's runtime, run by N threads
//   (hardware concurrency, at least 2).
// - Runtime::current_thread(): driven only by the thread inside block_on()
//   (the worker process, dedicated threads). Building it starts no thread;
//   its blocking pool starts threads only when first used.
//
// spawn() runs a detached task on a strand of its own, so the operations a
// task combines (`||`, parallel groups) never race each other. Code that
// co_spawns on executor() directly with several threads should use a strand
// likewise. An exception escaping a spawned task is logged and goes no
// further; operation_aborted from a cancelled task is not logged.
//
// shutdown() cancels every spawned task, gives them `grace` to finish,
// stops the threads, waits for running blocking jobs and destroys whatever
// never ran. It must not be called from the runtime's own threads; the
// destructor calls it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace app_lib::runtime {

namespace detail {
struct RuntimeImpl;
struct TaskState;

void block_on_task(RuntimeImpl& impl, boost::asio::awaitable<void> task);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Refers to a spawned task; dropping it leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Cancels the task (terminal cancellation) at its next cancellable wait.
  void abort() const;
  bool is_finished() const;
  // Completes when the task has ended, however it ended.
  boost::asio::awaitable<void> finished() const;

 private:
  friend struct detail::RuntimeImpl;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

struct RuntimeOptions {
  // Multi-threaded flavour only; 0 means hardware concurrency, at least 2.
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = 64;
  // Receives exceptions escaping spawned tasks; by default they are logged.
  std::function<void(std::exception_ptr)> on_task_failure = {};
};

// A cheap copyable reference to a runtime, for spawning from anywhere.
class RuntimeHandle {
 public:
  // The runtime driving the calling thread, if any.
  static std::optional<RuntimeHandle> current();

  boost::asio::any_io_executor executor() const;
  TaskHandle spawn(boost::asio::awaitable<void> task) const;

 private:
  friend class Runtime;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeImpl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<detail::RuntimeImpl> impl_;
};

class Runtime {
 public:
  static Runtime multi_thread(RuntimeOptions options = {});
  static Runtime current_thread(RuntimeOptions options = {});

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  RuntimeHandle handle() const;
  TaskHandle spawn(boost::asio::awaitable<void> task) const;

  // Runs `task` to completion and returns its result; an exception it
  // throws is rethrown here. On the current-thread flavour the calling
  // thread drives the runtime (spawned tasks progress only meanwhile); on
  // the multi-threaded one it waits. Never call it from a task of the same
  // runtime. Throws std::runtime_error when the runtime shuts down first.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      detail::block_on_task(*impl_, std::move(task));
    } else {
      std::optional<T> out;
      detail::block_on_task(*impl_, detail::store_result(std::move(task), out));
      return std::move(*out);
    }
  }

  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Threads driving the runtime: 0 for the current-thread flavour.
  std::size_t worker_threads() const;

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeImpl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<detail::RuntimeImpl> impl_;
};

}  // namespace app_lib::runtime
