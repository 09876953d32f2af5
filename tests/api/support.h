#pragma once
// A real encrypted notebook in a temporary folder, opened as the unlock
// opens it, held in an AppState the way the commands receive it; commands
// run to completion on a one-thread runtime.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "runtime/runtime.h"

namespace api_test {

class NotebookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "fennelstow-api-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::string_view passphrase = "correct horse battery";
    auto opened = app_lib::database::DatabaseManager::open_encrypted(
        dir_ / app_lib::database::kNotebookFileName, std::as_bytes(std::span(passphrase.data(), passphrase.size())));
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    state_ = std::make_shared<app_lib::database::AppState>(app_lib::database::AppState{std::move(*opened)});
  }

  void TearDown() override {
    if (state_) state_->db_manager.cleanup();
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs statements that must succeed.
  void exec(std::string_view sql) {
    auto done = state_->db_manager.pool()->with_connection(
        [&](app_lib::database::Connection& db) { return db.execute(sql); });
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << sql;
  }

  // The first column of the first row as text; nullopt for NULL or no row.
  std::optional<std::string> query_text(std::string_view sql) {
    auto value = state_->db_manager.pool()->with_connection(
        [&](app_lib::database::Connection& db) -> std::expected<std::optional<std::string>, std::string> {
          auto statement = db.prepare(sql);
          if (!statement) return std::unexpected(statement.error());
          auto row = statement->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) return std::optional<std::string>();
          return statement->column_text(0);
        });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }

  std::int64_t count(std::string_view sql) { return std::stoll(query_text(sql).value_or("-1")); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto runtime = app_lib::runtime::Runtime::current_thread();
    return runtime.block_on(std::move(task));
  }

  // The notebook closed under the commands: any statement would fail, so an
  // answer proves nothing was read.
  void close_notebook() { state_->db_manager.cleanup(); }

  std::filesystem::path dir_;
  std::shared_ptr<app_lib::database::AppState> state_;
};

// Compact JSON text, members in their order ("error: <text>" for an
// error); records through their to_ordered_json.
template <class R>
std::string text_of(const R& result) {
  if (!result) return "error: " + result.error();
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*result)>, nlohmann::ordered_json>) {
    return app_lib::common::dump_compact(*result);
  } else {
    return app_lib::common::dump_compact(to_ordered_json(*result));
  }
}

}  // namespace api_test
