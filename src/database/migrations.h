#pragma once
// The notebook's numbered schema migrations and their runner. Every unlock
// runs the runner on the keyed notebook before any other statement; a
// migration runs at most once per notebook, inside its own transaction, and
// is recorded with the SHA-384 digest of its exact text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/sqlite.h"

namespace app_lib::database {

struct Migration {
  std::int64_t version;  // creation time as YYYYMMDDhhmmss
  std::string_view description;
  std::string_view sql;  // one or more statements
};

// The bookkeeping table, under the name notebooks have always carried.
inline constexpr std::string_view kMigrationsTable = "_sqlx_migrations";

// All migrations of this build, in ascending version order.
std::span<const Migration> notebook_migrations();

using MigrationChecksum = std::array<std::byte, 48>;
MigrationChecksum migration_checksum(std::string_view sql);

struct MigrationError {
  std::string text;
  std::optional<int> sqlite_code;  // extended result code when SQLite failed
};

// Brings the notebook up to date with `migrations`. Refuses a notebook with a
// partly applied migration, with an applied version not in the list (written
// by a newer build) or with a changed text. Migrations committed before a
// failure stay applied.
std::expected<void, MigrationError> run_migrations(Connection& connection,
                                                   std::span<const Migration> migrations = notebook_migrations());

}  // namespace app_lib::database
