#pragma once
// Shared helpers of the vault tests: a temporary data folder, file bytes,
// real encrypted notebooks, and coroutines driven to completion.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "database/app_state.h"
#include "database/manager.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace vault_test {

namespace fs = std::filesystem;

using TempDir = fennelstow_test::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names directly inside a folder.
inline std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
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

// A real notebook at `path`, opened (created when missing) with `passphrase`.
inline std::shared_ptr<app_lib::database::AppState> open_notebook(const fs::path& path,
                                                                   std::string_view passphrase = "pw") {
  app_lib::database::PoolOptions options;
  options.background_reaper = false;
  auto manager = app_lib::database::DatabaseManager::open_encrypted(path, bytes_of(passphrase), options);
  if (!manager) throw std::runtime_error("cannot open the test notebook: " + manager.error().text);
  return std::make_shared<app_lib::database::AppState>(app_lib::database::AppState{std::move(*manager)});
}

// Runs SQL on a pooled connection of the notebook.
inline void execute(const app_lib::database::AppState& state, std::string_view sql) {
  auto done = state.db_manager.pool()->with_connection(
      [&](app_lib::database::Connection& db) -> std::expected<void, std::string> { return db.execute(sql); });
  ASSERT_TRUE(done) << done.error();
}

}  // namespace vault_test
