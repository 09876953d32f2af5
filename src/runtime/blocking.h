#pragma once
// Blocking work off the async threads.
//
//   std::expected<Rows, std::string> rows = co_await spawn_blocking([&db] { return db.query(); });
//
// fn runs on the blocking pool of the runtime the calling coroutine runs on
// (a process-wide pool when it runs on none) and the coroutine resumes on
// its own executor. The result is std::expected<R, std::string>; an fn that
// already returns std::expected<V, std::string> gives exactly that type. An
// exception escaping fn becomes the error (its what() text), so nothing
// thrown crosses from the pool into the task. The wait is not cancellable:
// fn always runs to its end. After the runtime has shut down, the error is
// "the blocking pool is shut down".
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace app_lib::runtime {

namespace detail {

// Runs `job` on the current blocking pool; false when the pool refused it.
boost::asio::awaitable<bool> run_blocking(std::move_only_function<void() noexcept> job);

// The what() of a std::exception, otherwise "unknown exception".
std::string describe_exception(const std::exception_ptr& error);

template <class R>
struct BlockingResult {
  using type = std::expected<R, std::string>;
};
template <class V>
struct BlockingResult<std::expected<V, std::string>> {
  using type = std::expected<V, std::string>;
};

}  // namespace detail

template <class F>
using blocking_result_t = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;

template <class F>
  requires std::invocable<F&> && (!std::is_reference_v<std::invoke_result_t<F&>>)
boost::asio::awaitable<blocking_result_t<F>> spawn_blocking(F fn) {
  using Result = blocking_result_t<F>;
  std::optional<Result> out;
  // The frame outlives the job: the wait cannot be cancelled.
  const bool ran = co_await detail::run_blocking([&fn, &out]() noexcept {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        std::invoke(fn);
        out.emplace();
      } else {
        out.emplace(std::invoke(fn));
      }
    } catch (...) {
      out.emplace(std::unexpect, detail::describe_exception(std::current_exception()));
    }
  });
  if (!ran) co_return Result(std::unexpect, "the blocking pool is shut down");
  co_return std::move(*out);
}

}  // namespace app_lib::runtime
