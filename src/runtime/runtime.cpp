/*
 * Runs coroutines as tasks on an io_context, driven by worker threads or by the thread that calls
 * in. spawn() gives a task its own strand, lists it and attaches a TaskEnd, which reports the
 * result, unlists the task and marks it finished, in that order. shutdown() refuses new tasks,
 * cancels the listed ones, waits up to the grace period, then stops the context and the blocking
 * pool and destroys what is left. While listed, a task and its runtime own each other; unlisting
 * breaks that cycle.
 */
#include "runtime/runtime.h"

#include "common/log.h"
#include "runtime/blocking.h"
#include "runtime/aborted.h"
#include "runtime/cancellation.h"
#include "runtime/detail/blocking_pool.h"
#include "runtime/detail/context_anchor.h"
#include "runtime/detail/current.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace app_lib::runtime {

namespace asio = boost::asio;

namespace detail {

namespace {

constexpr std::string_view kTarget = "app_lib::runtime";

thread_local RuntimeImpl* t_current = nullptr;

// An io_context whose pending handlers can be destroyed while it lives on,
// so that executors handed out stay valid after shutdown.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void discard_pending() { asio::execution_context::shutdown(); }
};

// Restores the previous value rather than null because scopes can nest: a task of one runtime may
// drive a current-thread runtime, and its thread must belong to the first again afterwards.
class CurrentScope {
 public:
  explicit CurrentScope(RuntimeImpl* impl) : previous_(std::exchange(t_current, impl)) {}
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
  ~CurrentScope() { t_current = previous_; }

 private:
  RuntimeImpl* previous_;
};

}  // namespace

using Strand = asio::strand<asio::io_context::executor_type>;
// Called once when a task ends: completed is false when it never ran to its
// end (dropped at shutdown, or refused because the runtime was closing).
using EndFn = std::move_only_function<void(std::exception_ptr error, bool completed)>;

struct TaskState {
  TaskState(std::shared_ptr<void> owner, Strand s) : anchor(std::move(owner)), strand(std::move(s)) {}

  // A handle may outlive the runtime; its strand must not outlive the context.
  std::shared_ptr<void> anchor;
  // Declared after anchor: members are destroyed in reverse order, so the strand goes while the
  // context still exists.
  Strand strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  // Used as a latch: being sticky, it also completes a finished() that starts after the end.
  CancellationToken done;
  std::list<std::shared_ptr<TaskState>>::iterator position;
  bool registered = false;
};

struct RuntimeImpl : std::enable_shared_from_this<RuntimeImpl> {
  RuntimeImpl(bool multi_threaded, RuntimeOptions opts, int concurrency_hint)
      : multi(multi_threaded),
        options(std::move(opts)),
        blocking(options.max_blocking_threads),
        context(concurrency_hint) {}

  TaskHandle spawn(asio::awaitable<void> task, EndFn on_end);
  void forget(TaskState& task);
  void report(const std::exception_ptr& error);
  // Current-thread flavour: runs handlers on the calling thread until
  // `done` holds, the deadline passes or the context stops.
  void drive(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline);
  void shutdown(std::chrono::milliseconds grace);

  const bool multi;
  const RuntimeOptions options;
  BlockingPool blocking;

  std::mutex mutex;
  std::condition_variable all_ended;
  std::list<std::shared_ptr<TaskState>> tasks;
  // Guarded by mutex together with tasks, so a spawn either lands in the list that shutdown()
  // cancels or is refused.
  bool closing = false;

  std::mutex shutdown_mutex;
  bool stopped = false;
  std::atomic<bool> driving{false};

  Context context;
  // Set only by the multi-threaded flavour: without it run() would return whenever no work is
  // outstanding, and the worker would end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  std::size_t thread_count = 0;
};

namespace {

// The completion handler of a spawned task. Also fires when destroyed
// uninvoked, which is how a task that never finished ends at shutdown.
class TaskEnd {
 public:
  TaskEnd(std::shared_ptr<RuntimeImpl> impl, std::shared_ptr<TaskState> task, EndFn on_end)
      : impl_(std::move(impl)), task_(std::move(task)), on_end_(std::move(on_end)) {}
  // Asio moves handlers around; a moved-from object has a null task_, so its destructor ends
  // nothing.
  TaskEnd(TaskEnd&& other) noexcept
      : impl_(std::move(other.impl_)), task_(std::move(other.task_)), on_end_(std::move(other.on_end_)) {}
  TaskEnd& operator=(TaskEnd&&) = delete;
  ~TaskEnd() { finish(nullptr, false); }

  void operator()(std::exception_ptr error) { finish(std::move(error), true); }

 private:
  // The body takes effect once per task, whether the handler is invoked or just destroyed.
  // forget() comes before done, so whoever sees the task finished no longer finds it among the
  // runtime's tasks.
  void finish(std::exception_ptr error, bool completed) {
    auto task = std::move(task_);
    if (!task) return;
    auto impl = std::move(impl_);
    auto on_end = std::move(on_end_);
    // Reported before anyone can see the task as finished.
    if (on_end) {
      on_end(std::move(error), completed);
    } else if (error && !is_cancellation(error)) {
      impl->report(error);
    }
    impl->forget(*task);
    task->done.cancel();
  }

  std::shared_ptr<RuntimeImpl> impl_;
  std::shared_ptr<TaskState> task_;
  EndFn on_end_;
};

}  // namespace

TaskHandle RuntimeImpl::spawn(asio::awaitable<void> task, EndFn on_end) {
  auto state = std::make_shared<TaskState>(shared_from_this(), asio::make_strand(context));
  // Built before the lock and destroyed after it: for a refused task the destructor reaches
  // forget(), which takes the same mutex.
  TaskEnd end(shared_from_this(), state, std::move(on_end));
  bool accepted = false;
  {
    std::lock_guard lock(mutex);
    if (!closing) {
      // Listed before co_spawn, since a worker may run the task to its end before spawn() returns,
      // and forget() must find the entry.
      tasks.push_front(state);
      state->position = tasks.begin();
      state->registered = true;
      accepted = true;
    }
  }
  // A refused task is dropped unstarted; `end` reports it as not completed.
  if (accepted) {
    asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(end)));
  }
  return TaskHandle(std::move(state));
}

void RuntimeImpl::forget(TaskState& task) {
  std::lock_guard lock(mutex);
  // A refused task was never listed, so its position is not a usable iterator.
  if (!task.registered) return;
  task.registered = false;
  tasks.erase(task.position);
  if (tasks.empty()) all_ended.notify_all();
}

void RuntimeImpl::report(const std::exception_ptr& error) {
  if (options.on_task_failure) {
    options.on_task_failure(error);
  } else {
    common::log::error(kTarget, "a task ended with an exception: {}", describe_exception(error));
  }
}

// Tests done and the deadline only between handlers, so a handler is never cut short: with 50 ms
// left and a handler that takes 200 ms, the call returns after about 200 ms. One thread drives at
// a time; a second gets std::logic_error.
void RuntimeImpl::drive(const std::function<bool()>& done,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (driving.exchange(true)) throw std::logic_error("the runtime is already being driven");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{driving};
  CurrentScope scope(this);
  // A context that was stopped or ran out of work stays stopped, and run_one() would return 0 at
  // once until it is restarted.
  context.restart();
  while (!done()) {
    const std::size_t ran = deadline ? context.run_one_until(*deadline) : context.run_one();
    if (ran == 0 && (context.stopped() || (deadline && std::chrono::steady_clock::now() >= *deadline))) break;
  }
}

void RuntimeImpl::shutdown(std::chrono::milliseconds grace) {
  if (t_current == this) throw std::logic_error("a runtime cannot shut down from its own threads");
  std::lock_guard serial(shutdown_mutex);
  if (stopped) return;

  std::vector<std::shared_ptr<TaskState>> running;
  {
    std::lock_guard lock(mutex);
    closing = true;
    running.assign(tasks.begin(), tasks.end());
  }
  for (auto& task : running) {
    // The signal is not thread-safe, so it is emitted on the strand where the task's coroutine
    // runs. Cancellation is a request: a task that outlasts the grace period is dropped further
    // down, unfinished.
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
  running.clear();

  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (multi) {
    std::unique_lock lock(mutex);
    all_ended.wait_until(lock, deadline, [this] { return tasks.empty(); });
  } else {
    drive(
        [this] {
          std::lock_guard lock(mutex);
          return tasks.empty();
        },
        deadline);
  }

  // The order matters. Workers are joined first so that no coroutine is running; then the pool
  // finishes its running jobs, which may write into suspended frames as spawn_blocking() does;
  // only then are those frames destroyed.
  keep_running.reset();
  context.stop();
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Finished jobs post their results into the stopped context; queued ones are dropped.
  blocking.shutdown();
  // Frames of tasks that never finished are destroyed here, releasing what they hold.
  context.discard_pending();
  stopped = true;
}

namespace {
// The anchor needs a weak pointer to the finished object, so it cannot be made in the constructor.
// A strong one, held by the runtime's own context, would keep the runtime alive for good.
std::shared_ptr<RuntimeImpl> make_runtime_impl(bool multi_threaded, RuntimeOptions options, int concurrency_hint) {
  auto impl = std::make_shared<RuntimeImpl>(multi_threaded, std::move(options), concurrency_hint);
  asio::make_service<ContextAnchor>(impl->context, std::weak_ptr<void>(impl));
  return impl;
}
}  // namespace

void block_on_task(RuntimeImpl& impl, asio::awaitable<void> task) {
  if (t_current == &impl) throw std::logic_error("block_on called from a task of the same runtime");
  struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool completed = false;
    std::exception_ptr error;
  };
  // Shared, because the waiting thread may see ended and return while the callback is still about
  // to call notify_all().
  auto outcome = std::make_shared<Outcome>();
  impl.spawn(std::move(task), [outcome](std::exception_ptr error, bool completed) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->ended = true;
      outcome->completed = completed;
      outcome->error = std::move(error);
    }
    outcome->changed.notify_all();
  });
  auto ended = [&outcome] {
    std::lock_guard lock(outcome->mutex);
    return outcome->ended;
  };
  if (impl.multi) {
    std::unique_lock lock(outcome->mutex);
    outcome->changed.wait(lock, [&outcome] { return outcome->ended; });
  } else {
    impl.drive(ended, std::nullopt);
  }
  std::lock_guard lock(outcome->mutex);
  // Also reached when spawn() refused the task: its callback has then already run with completed
  // false.
  if (!outcome->ended || !outcome->completed) {
    throw std::runtime_error("the runtime shut down before the task finished");
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
}

BlockingPool& current_blocking_pool() {
  if (t_current != nullptr) return t_current->blocking;
  // Never destroyed: its threads may still be finishing jobs at exit.
  static auto* fallback = new BlockingPool(64);
  return *fallback;
}

}  // namespace detail

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_finished() const { return !state_ || state_->done.is_cancelled(); }

asio::awaitable<void> TaskHandle::finished() const {
  if (!state_) return []() -> asio::awaitable<void> { co_return; }();
  return state_->done.cancelled();
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
  if (detail::t_current == nullptr) return std::nullopt;
  return RuntimeHandle(detail::t_current->shared_from_this());
}

asio::any_io_executor RuntimeHandle::executor() const { return impl_->context.get_executor(); }

TaskHandle RuntimeHandle::spawn(asio::awaitable<void> task) const { return impl_->spawn(std::move(task), nullptr); }

Runtime Runtime::multi_thread(RuntimeOptions options) {
  std::size_t count = options.worker_threads;
  // hardware_concurrency() may return 0, so a count of 0 gives at least 2 threads; a machine
  // reporting 8 gives 8.
  if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
  auto impl = detail::make_runtime_impl(true, std::move(options), static_cast<int>(count));
  impl->keep_running.emplace(impl->context.get_executor());
  impl->thread_count = count;
  detail::RuntimeImpl* raw = impl.get();
  for (std::size_t i = 0; i < count; ++i) {
    impl->threads.emplace_back([raw] {
      detail::CurrentScope scope(raw);
      for (;;) {
        try {
          raw->context.run();
          return;
        } catch (...) {
          // A handler posted straight to the executor threw; keep serving.
          raw->report(std::current_exception());
        }
      }
    });
  }
  return Runtime(std::move(impl));
}

// Starts no threads: tasks make progress only while some thread is inside drive(), and
// worker_threads() gives 0.
Runtime Runtime::current_thread(RuntimeOptions options) {
  return Runtime(detail::make_runtime_impl(false, std::move(options), 1));
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->shutdown(std::chrono::seconds(5));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Must not run on one of the runtime's own threads: shutdown() throws there, and an exception
// leaving a destructor ends the process.
Runtime::~Runtime() {
  if (impl_) impl_->shutdown(std::chrono::seconds(5));
}

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }

RuntimeHandle Runtime::handle() const { return RuntimeHandle(impl_); }

TaskHandle Runtime::spawn(asio::awaitable<void> task) const { return impl_->spawn(std::move(task), nullptr); }

void Runtime::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

std::size_t Runtime::worker_threads() const { return impl_->thread_count; }

}  // namespace app_lib::runtime
