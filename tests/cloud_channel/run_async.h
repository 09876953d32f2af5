#pragma once
// Runs one coroutine to its end on an io_context driven by the calling
// thread. Objects bound to the context's executor (a channel's socket) must
// not outlive it, so tests holding them pass a context of their own.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace cloud_test {

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  io.restart();
  std::optional<T> out;
  std::exception_ptr thrown;
  // Through a void task: T need not be default-constructible.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr error) { thrown = error; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_async(io, std::move(task));
}

}  // namespace cloud_test
