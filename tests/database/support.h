#pragma once
// Shared helpers of the notebook tests: a temporary directory, file bytes,
// and a one-thread runtime to drive coroutines to completion.
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace notebook_test {

using TempDir = fennelstow_test::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Runs a coroutine on a fresh one-thread runtime and returns its result.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  auto runtime = app_lib::runtime::Runtime::current_thread();
  return runtime.block_on(std::move(task));
}

}  // namespace notebook_test
