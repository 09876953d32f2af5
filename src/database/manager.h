#pragma once
// The open notebook: DatabaseManager owns the connection pool over the
// encrypted notebook file. It exists only as the result of open_encrypted,
// which keys, verifies and migrates the notebook before handing it out.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "confidential_security/locked_bytes.h"
#include "database/pool.h"

namespace app_lib::database {

inline constexpr std::string_view kNotebookFileName = "confidential-vault.sqlite";

inline constexpr std::string_view kPassphraseRequired = "A notebook passphrase is required";
inline constexpr std::string_view kPlaintextRefused = "Plaintext databases cannot be opened as a notebook";
inline constexpr std::string_view kInvalidCredentials = "Invalid notebook credentials";
inline constexpr std::string_view kCipherUnavailable = "Encrypted SQLite support is unavailable";

// Why an opening failed. Only `is_wrong_key` matters to the user; the text
// is for logs and tests.
struct OpenError {
  enum class Kind { refused, pool, sqlite, migration };
  Kind kind;
  std::string text;
  std::optional<int> sqlite_code;  // extended result code when SQLite failed

  OpenError(Kind k, std::string t, std::optional<int> code = std::nullopt)
      : kind(k), text(std::move(t)), sqlite_code(code) {}
  OpenError(const PoolError& error)  // NOLINT: implicit on purpose, for ConnectionPool::with_connection
      : kind(error.sqlite_code ? Kind::sqlite : Kind::pool), text(error.text), sqlite_code(error.sqlite_code) {}

  // SQLCipher reports an undecryptable file (a wrong key) as "file is not a
  // database", wherever in the opening it shows up.
  bool is_wrong_key() const { return sqlite_code && (*sqlite_code & 0xff) == kSqliteNotADatabase; }
};

class DatabaseManager {
 public:
  // Blocking (key derivation, migrations): call it on a blocking thread.
  // Refuses an empty passphrase, a plaintext SQLite file at `path` (left
  // untouched), anything but a regular file at `path` or its journals' paths
  // (a link, a pipe), passphrase bytes that are not UTF-8 and a file that
  // cannot be a notebook (notebook_file.h). A journal that is not the
  // notebook's own is kept aside first (foreign_journal.h); one that is has
  // been played back, and the notebook is in rollback-journal mode when it
  // opens. Creates the file when missing. The passphrase is keyed exactly as given (sqlite3_key with its
  // bytes), and the pool keeps it in locked memory for new connections.
  // On failure after the pool was created the pool has been closed.
  static std::expected<DatabaseManager, OpenError> open_encrypted(const std::filesystem::path& path,
                                                                  std::span<const std::byte> passphrase,
                                                                  PoolOptions options = {});

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

  // Checkpoints the write-ahead log if there is one (a failure, or a
  // checkpoint left incomplete by another connection, is logged as a warning
  // and ignored), then closes the pool, waiting for loaned connections to
  // come back. Blocking; cleanup_async runs it on the blocking pool.
  void cleanup() const;
  boost::asio::awaitable<void> cleanup_async() const;

 private:
  explicit DatabaseManager(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<ConnectionPool> pool_;
};

// Whether the first 16 bytes of the file are SQLite's plaintext header. A
// missing, unreadable or shorter file is not plaintext.
bool is_plaintext_sqlite_file(const std::filesystem::path& path);

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::span<const std::byte> bytes);

}  // namespace app_lib::database
