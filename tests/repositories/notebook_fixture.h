#pragma once
// A real encrypted notebook on disk, opened, keyed and migrated the way the
// unlock does it, with one pooled connection on loan for the test; plus a schema-less in-memory connection that proves an operation
// answered without reading (any statement on it would fail).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/manager.h"
#include "database/pool.h"
#include "database/sqlite.h"

namespace app_lib::database::repositories::testing {

class NotebookTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Connection& db() { return lease_->get(); }
  Connection& empty_db() { return *empty_; }

  // Runs statements that must succeed.
  void exec(std::string_view sql);
  // The first column of the first row as text (NULL as nullopt).
  std::optional<std::string> query_text(std::string_view sql);
  std::int64_t query_int(std::string_view sql);

  std::filesystem::path dir_;
  std::optional<DatabaseManager> notebook_;
  std::optional<PooledConnection> lease_;
  std::unique_ptr<Connection> empty_;
};

}  // namespace app_lib::database::repositories::testing
