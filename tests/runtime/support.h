#pragma once
// Small coroutine helpers for the runtime tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>

#include "runtime/aborted.h"

namespace app_lib::runtime::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using runtime::is_cancellation;

inline awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Lets every handler queued before it run first.
inline awaitable<void> yield(int times = 1) {
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class Pred>
awaitable<void> yield_until(Pred ready) {
  while (!ready()) co_await yield();
}


// Runs `op`, recording an exception it ends with instead of letting it out.
template <class T>
awaitable<void> capture(awaitable<T> op, std::exception_ptr& error) {
  try {
    co_await std::move(op);
  } catch (...) {
    error = std::current_exception();
  }
}

}  // namespace app_lib::runtime::testing
