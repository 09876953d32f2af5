#pragma once
// Read first by every C++ translation unit that may use Asio (see
// src/CMakeLists.txt). A coroutine frame is allocated by Asio's allocator and
// freed through the frame's own operator delete; once one side of that pair is
// inlined at -O2, GCC reports a mismatched new and delete inside Asio. The
// warning is off only for the lines of these headers: our own code keeps it,
// since the program replaces the global operators itself. The other direction,
// reported at the coroutine itself, is avoided by the Boost.Align allocation
// chosen in src/CMakeLists.txt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/align/aligned_alloc.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#pragma GCC diagnostic pop
