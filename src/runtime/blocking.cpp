/*
 * Bridges coroutines to the blocking pool: run_blocking() suspends its caller, hands the job to
 * the pool and resumes the caller on its own executor with a flag saying whether the job ran.
 * describe_exception() turns a captured exception into plain text.
 */
#include "runtime/blocking.h"

#include "runtime/detail/blocking_pool.h"
#include "runtime/detail/current.h"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app_lib::runtime::detail {

namespace asio = boost::asio;

boost::asio::awaitable<bool> run_blocking(std::move_only_function<void() noexcept> job) {
  // Looked up before suspending, while still on the coroutine's own thread: the answer depends on
  // which runtime drives the calling thread.
  BlockingPool& pool = current_blocking_pool();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&pool](auto handler, std::move_only_function<void() noexcept> job) {
        // Even a refused job resumes the coroutine through its executor:
        // dropping the handler here would destroy the suspended frame.
        pool.submit([job = std::move(job), handler = std::move(handler)](bool run) mutable {
          if (run) job();
          asio::post(asio::append(std::move(handler), run));
        });
      },
      asio::use_awaitable, std::move(job));
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace app_lib::runtime::detail
