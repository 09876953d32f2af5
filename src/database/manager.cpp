#include "database/manager.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <format>
#include <fstream>
#include <utility>

#include "common/codecs.h"
#include "common/data_file.h"
#include "common/log.h"
#include "common/private_files.h"
#include "database/foreign_journal.h"
#include "database/migrations.h"
#include "database/notebook_file.h"

namespace app_lib::database {

namespace {

constexpr std::string_view kTarget = "app_lib::database::manager";
constexpr std::array<char, 16> kSqliteHeader{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

OpenError sqlite_error(const Connection& connection, const std::string& text) {
  std::optional<int> code;
  if (connection.last_error()) code = connection.last_error()->code;
  return OpenError(OpenError::Kind::sqlite, text, code);
}

// Proves that the library is SQLCipher and that the key decrypts the file.
std::expected<void, OpenError> verify(Connection& connection) {
  auto version = connection.prepare("PRAGMA cipher_version");
  if (!version) return std::unexpected(sqlite_error(connection, version.error()));
  auto row = version->step();
  if (!row) return std::unexpected(sqlite_error(connection, row.error()));
  const std::optional<std::string> text = *row ? version->column_text(0) : std::nullopt;
  if (!text || text->empty()) return std::unexpected(OpenError(OpenError::Kind::refused, std::string(kCipherUnavailable)));

  // The first statement that reads the file: a wrong key fails here with
  // "file is not a database"; a new empty file is created under this key.
  auto count = connection.prepare("SELECT count(*) FROM sqlite_master");
  if (!count) return std::unexpected(sqlite_error(connection, count.error()));
  if (auto done = count->run(); !done) return std::unexpected(sqlite_error(connection, done.error()));
  return {};
}

// The checkpoint reports a blocked run in its row (busy, log frames,
// checkpointed frames) rather than as an error, so the row decides whether
// it really completed. Outside WAL mode it answers 0, -1, -1.
std::expected<void, std::string> checkpoint_wal(Connection& connection) {
  auto stmt = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  const std::int64_t busy = stmt->column_int64(0);
  const std::int64_t log = stmt->column_int64(1);
  const std::int64_t done = stmt->column_int64(2);
  if (busy != 0 || log != done) {
    return std::unexpected(std::format("checkpoint incomplete: busy {}, {} of {} log frames checkpointed", busy,
                                       done < 0 ? 0 : done, log < 0 ? 0 : log));
  }
  return {};
}

// The application keeps the notebook in SQLite's rollback-journal mode; a
// log left by an outside tool has been replayed by now, and the file is put
// back in that mode so that no later open depends on a "-wal" again.
std::expected<void, OpenError> leave_wal_mode(Connection& connection) {
  const auto mode = [&connection](std::string_view sql) -> std::expected<std::string, OpenError> {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(sqlite_error(connection, stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite_error(connection, row.error()));
    return *row ? stmt->column_text(0).value_or("") : std::string();
  };
  auto current = mode("PRAGMA journal_mode");
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current != "wal") return {};
  auto changed = mode("PRAGMA journal_mode = DELETE");
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != "delete") {
    return std::unexpected(OpenError(OpenError::Kind::sqlite, "the notebook stayed in write-ahead-log mode"));
  }
  return {};
}

bool nonempty_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

bool is_plaintext_sqlite_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::array<char, 16> head{};
  if (!file.read(head.data(), head.size())) return false;
  return head == kSqliteHeader;
}

bool is_valid_utf8(std::span<const std::byte> bytes) {
  return common::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<DatabaseManager, OpenError> DatabaseManager::open_encrypted(const std::filesystem::path& path,
                                                                          std::span<const std::byte> passphrase,
                                                                          PoolOptions options) {
  if (passphrase.empty()) return std::unexpected(OpenError(OpenError::Kind::refused, std::string(kPassphraseRequired)));
  // A link would be followed by SQLite (creating a new notebook wherever a
  // dangling one points) and a pipe would block it: neither is opened.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (auto checked = common::data_file::check_regular_or_absent(std::filesystem::path(path).concat(suffix)); !checked) {
      return std::unexpected(OpenError(OpenError::Kind::refused, std::move(checked.error())));
    }
  }
  if (is_plaintext_sqlite_file(path)) {
    return std::unexpected(OpenError(OpenError::Kind::refused, std::string(kPlaintextRefused)));
  }
  if (!is_valid_utf8(passphrase)) {
    return std::unexpected(OpenError(OpenError::Kind::refused, std::string(kInvalidCredentials)));
  }
  // A file no passphrase can open is damaged, not locked; with a rollback
  // journal beside it, SQLite may still restore its first page.
  const bool rollback_journal = nonempty_file(std::filesystem::path(path).concat("-journal"));
  if (auto problem = notebook_file_problem(path); problem && !rollback_journal) {
    return std::unexpected(OpenError(OpenError::Kind::refused, std::move(*problem)));
  }
  // Before SQLite sees the notebook: a journal beside it is played back into
  // it only when it is the notebook's own.
  if (auto journals = keep_foreign_journals_aside(path, passphrase); !journals) {
    return std::unexpected(std::move(journals.error()));
  }

  // Every new connection keys itself again, so the pool keeps the key for
  // as long as the notebook is open, in locked memory wiped on release.
  auto locked = confidential_security::LockedBytes::create(passphrase);
  if (!locked) return std::unexpected(OpenError(OpenError::Kind::refused, std::move(locked.error())));
  auto key = std::make_shared<const confidential_security::LockedBytes>(std::move(*locked));

  // SQLite would make a new notebook with mode 0644 (less the umask), and
  // gives its journals ("-journal", "-wal", "-shm") the notebook's own mode.
  // Made here with 0600, or tightened when an earlier build left them open
  // to others, the notebook and every journal stay private. Failures show
  // up as the opening's own.
  (void)common::private_files::create_file(path);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    (void)common::private_files::restrict_access(std::filesystem::path(path).concat(suffix));
  }
  Connector connector = [path, key]() { return Connection::open_keyed(path, key->bytes()); };
  auto pool = ConnectionPool::create(std::move(connector), std::move(options));

  const auto fail = [&pool](OpenError error) {
    pool->close();
    return std::unexpected(std::move(error));
  };

  // One connection at once, back to the pool idle: an unreadable file or a
  // failing connection setting shows up here.
  {
    auto first = pool->acquire();
    if (!first) return fail(OpenError(first.error()));
  }
  if (auto verified = pool->with_connection(verify); !verified) return fail(std::move(verified.error()));
  if (auto mode = pool->with_connection(leave_wal_mode); !mode) return fail(std::move(mode.error()));

  auto migrated = pool->with_connection([](Connection& connection) -> std::expected<void, OpenError> {
    if (auto done = run_migrations(connection); !done) {
      return std::unexpected(OpenError(OpenError::Kind::migration, std::move(done.error().text), done.error().sqlite_code));
    }
    return {};
  });
  if (!migrated) return fail(std::move(migrated.error()));

  return DatabaseManager(std::move(pool));
}

void DatabaseManager::cleanup() const {
  common::log::info(kTarget, "Starting database cleanup...");
  auto checkpoint = pool_->with_connection(checkpoint_wal);
  if (checkpoint) {
    common::log::info(kTarget, "WAL checkpoint completed successfully");
  } else {
    common::log::warn(kTarget, "WAL checkpoint failed (non-fatal): {}", checkpoint.error());
  }
  pool_->close();
  common::log::info(kTarget, "Database connection pool closed");
}

boost::asio::awaitable<void> DatabaseManager::cleanup_async() const {
  auto pool = pool_;
  DatabaseManager self(pool);
  (void)co_await runtime::spawn_blocking([self] { self.cleanup(); });
}

}  // namespace app_lib::database
