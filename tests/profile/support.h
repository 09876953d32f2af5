#pragma once
// The profile tests' helpers: the shared loopback servers under their
// familiar names, and a way to drive one awaited call from a test.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "runtime/runtime.h"
#include "support/loopback.h"

namespace app_lib::profile_testing {

using test_support::listen_loopback;
using test_support::LoopbackServer;
using test_support::RawServer;
using test_support::Recorded;
using test_support::RefusingPort;
using test_support::SilentServer;

// Drives one awaited call to its end on a runtime of the calling thread.
template <class T>
T run(boost::asio::awaitable<T> call) {
  auto rt = runtime::Runtime::current_thread();
  return rt.block_on(std::move(call));
}

}  // namespace app_lib::profile_testing
