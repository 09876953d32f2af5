/*
 * Gives each test its own temporary directory and database, and takes them down in reverse order.
 * SetUp stops at its first failed ASSERT, so TearDown has to cope with members that were never
 * filled. The helpers run SQL on the leased connection and report failures through GoogleTest.
 */
#include "repositories/notebook_fixture.h"

#include <stdlib.h>

#include <cstddef>
#include <span>

namespace app_lib::database::repositories::testing {

void NotebookTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fennelstow-repo-XXXXXX").string();
  // mkdtemp replaces the six X characters inside the string itself, so pattern holds the real
  // directory name afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  const std::string_view passphrase = "correct horse";
  auto opened = DatabaseManager::open_encrypted(dir_ / kNotebookFileName,
                                                std::as_bytes(std::span(passphrase.data(), passphrase.size())));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  notebook_.emplace(std::move(*opened));
  auto lease = notebook_->pool()->acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error().text;
  lease_.emplace(std::move(*lease));
  auto empty = Connection::open_plain(":memory:");
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  empty_ = std::move(*empty);
}

void NotebookTest::TearDown() {
  // The lease goes back before cleanup and before the manager that owns its pool is destroyed.
  lease_.reset();
  if (notebook_) notebook_->cleanup();
  notebook_.reset();
  empty_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void NotebookTest::exec(std::string_view sql) {
  auto done = db().execute(sql);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(done.has_value()) << done.error();
}

std::optional<std::string> NotebookTest::query_text(std::string_view sql) {
  auto statement = db().prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error();
  if (!statement) return std::nullopt;
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  if (!row || !*row) return std::nullopt;
  return statement->column_text(0);
}

std::int64_t NotebookTest::query_int(std::string_view sql) {
  auto statement = db().prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error();
  if (!statement) return -1;
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  // Failure also yields -1, so the recorded EXPECT failure is what tells it from a stored -1.
  if (!row || !*row) return -1;
  return statement->column_int64(0);
}

}  // namespace app_lib::database::repositories::testing
