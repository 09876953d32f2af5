/*
 * Brings a notebook's schema up to date by comparing the versions and digests recorded in it with
 * a list of migrations. run_migrations looks for reasons to refuse the recorded history, then
 * walks the list and hands each unrecorded version to apply, which commits the text and its record
 * together. Unknown versions are caught before any migration runs, but digests are compared during
 * the walk, so a changed text late in the list is found after earlier unrecorded ones were
 * committed. Refusals carry no SQLite code; failures of SQLite get theirs from sql_failure.
 */
#include "database/migrations.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <format>
#include <utility>
#include <vector>

namespace app_lib::database {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS _sqlx_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

MigrationError sql_failure(const Connection& connection, std::string text) {
  MigrationError error{std::move(text), std::nullopt};
  if (connection.last_error()) error.sqlite_code = connection.last_error()->code;
  return error;
}

// The checksum is a vector, not a MigrationChecksum, so a stored blob of any length can be held
// and found unequal.
struct Applied {
  std::int64_t version;
  std::vector<std::byte> checksum;
};

// Applies one migration: its text, then its record, in one transaction.
std::expected<void, MigrationError> apply(Connection& connection, const Migration& migration) {
  // The error is built before the rollback, so that it describes the statement that failed. SQLite
  // may already have rolled back by itself, and after a failed BEGIN there is nothing to undo,
  // hence the check; the rollback's own result is dropped in favour of the first cause.
  const auto fail = [&](const std::string& cause) {
    MigrationError error = sql_failure(connection, std::format("while executing migration {}: {}", migration.version, cause));
    if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
    return std::unexpected(std::move(error));
  };

  if (auto begun = connection.execute("BEGIN"); !begun) return fail(begun.error());
  const auto started = std::chrono::steady_clock::now();
  // The text runs inside the transaction opened above, so it must not hold a BEGIN or COMMIT of
  // its own.
  if (auto done = connection.execute(migration.sql); !done) return fail(done.error());

  // The record can say TRUE up front because it becomes visible only if the migration commits with
  // it. The -1 stands until the time is known, which is after COMMIT.
  auto insert = connection.prepare(
      "INSERT INTO _sqlx_migrations ( version, description, success, checksum, execution_time ) "
      "VALUES ( ?1, ?2, TRUE, ?3, -1 )");
  if (!insert) return fail(insert.error());
  const MigrationChecksum checksum = migration_checksum(migration.sql);
  insert->bind(1, migration.version).bind(2, migration.description).bind_blob(3, checksum);
  if (auto done = insert->run(); !done) return fail(done.error());
  if (auto committed = connection.execute("COMMIT"); !committed) return fail(committed.error());
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Runs after the commit, so there is nothing to roll back and fail is not used. If it fails, the
  // caller gets an error although the migration stays applied; the next run finds its record with
  // a matching digest and moves on.
  auto update = connection.prepare("UPDATE _sqlx_migrations SET execution_time = ?1 WHERE version = ?2");
  if (!update) return std::unexpected(sql_failure(connection, update.error()));
  update->bind(1, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()))
      .bind(2, migration.version);
  if (auto done = update->run(); !done) return std::unexpected(sql_failure(connection, done.error()));
  return {};
}

}  // namespace

MigrationChecksum migration_checksum(std::string_view sql) {
  MigrationChecksum digest{};
  unsigned int length = 0;
  EVP_Digest(sql.data(), sql.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha384(), nullptr);
  return digest;
}

std::expected<void, MigrationError> run_migrations(Connection& connection, std::span<const Migration> migrations) {
  if (auto created = connection.execute(kCreateTable); !created) {
    return std::unexpected(sql_failure(connection, created.error()));
  }

  {
    auto dirty = connection.prepare("SELECT version FROM _sqlx_migrations WHERE success = false ORDER BY version LIMIT 1");
    if (!dirty) return std::unexpected(sql_failure(connection, dirty.error()));
    // Two layers: no value means the step failed, while a value of false means that there is no
    // such row.
    auto row = dirty->step();
    if (!row) return std::unexpected(sql_failure(connection, row.error()));
    if (*row) {
      return std::unexpected(MigrationError{
          std::format("migration {} is partially applied; fix and remove row from `{}` table", dirty->column_int64(0),
                      kMigrationsTable),
          std::nullopt});
    }
  }

  std::vector<Applied> applied;
  {
    auto list = connection.prepare("SELECT version, checksum FROM _sqlx_migrations ORDER BY version");
    if (!list) return std::unexpected(sql_failure(connection, list.error()));
    while (true) {
      auto row = list->step();
      if (!row) return std::unexpected(sql_failure(connection, row.error()));
      if (!*row) break;
      applied.push_back({list->column_int64(0), list->column_blob(1)});
    }
  }

  const auto find = [&](std::int64_t version) -> const Migration* {
    auto it = std::ranges::find(migrations, version, &Migration::version);
    return it == migrations.end() ? nullptr : &*it;
  };
  for (const Applied& row : applied) {
    if (find(row.version) == nullptr) {
      return std::unexpected(MigrationError{
          std::format("migration {} was previously applied but is missing in the resolved migrations", row.version),
          std::nullopt});
    }
  }

  // Applies in list order, not sorted by version. A gap is filled late: with 1 and 3 recorded and
  // 1, 2, 3 listed, 2 runs now, after 3.
  for (const Migration& migration : migrations) {
    auto done = std::ranges::find(applied, migration.version, &Applied::version);
    if (done != applied.end()) {
      const MigrationChecksum expected = migration_checksum(migration.sql);
      if (!std::ranges::equal(done->checksum, expected)) {
        return std::unexpected(MigrationError{
            std::format("migration {} was previously applied but has been modified", migration.version), std::nullopt});
      }
      continue;
    }
    if (auto result = apply(connection, migration); !result) return result;
  }
  return {};
}

}  // namespace app_lib::database
