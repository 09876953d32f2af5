#pragma once
// A thin owning layer over one keyed SQLCipher connection and its prepared
// statements. Error texts read as the storage layer shows them:
//   "error returned from database: (code: N) <SQLite's message>"  (SQLite errors)
//   "encountered unexpected or invalid data: <message>"            (our own decoding errors)
//   "no rows returned by a query that expected to return at least one row"
// Nothing here ever traces or logs statement text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace app_lib::database {

inline constexpr std::string_view kDatabaseErrorPrefix = "error returned from database: ";
inline constexpr std::string_view kProtocolErrorPrefix = "encountered unexpected or invalid data: ";
inline constexpr std::string_view kRowNotFound = "no rows returned by a query that expected to return at least one row";

// SQLite's primary result code for "file is not a database": what SQLCipher
// answers when the key does not decrypt the file.
inline constexpr int kSqliteNotADatabase = 26;

// "encountered unexpected or invalid data: " + message.
std::string protocol_error(std::string_view message);

// An error that came out of SQLite, with its (extended) result code.
struct SqlError {
  int code = 0;         // extended result code; the primary code is code & 0xff
  std::string message;  // SQLite's own message
  int primary_code() const { return code & 0xff; }
  // "error returned from database: (code: N) message"
  std::string text() const;
};

// The storage classes SQLite reports for a column value.
enum class ColumnType { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

class Connection;

// A prepared statement. Move-only; finalized on destruction. Binding indices
// are 1-based; column indices 0-based. Text and blobs are copied at bind time.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // std::nullopt and nullptr bind NULL. (Bind errors only come from an index
  // out of range, a programming error; they surface at the next step().)
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text);  // null pointer binds NULL
  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, std::optional<std::int64_t> value);
  Statement& bind(int index, std::optional<double> value);
  Statement& bind_blob(int index, std::span<const std::byte> bytes);

  // true: a row is ready to read; false: the statement has finished.
  std::expected<bool, std::string> step();
  // Steps until the statement has finished, ignoring any rows.
  std::expected<void, std::string> run();
  // Back to the start, bindings kept.
  void reset();

  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::optional<std::string> column_text(int col) const;  // nullopt for NULL
  // The same text without a copy, valid until the next step or reset: for
  // large values that are only looked at.
  std::optional<std::string_view> column_text_view(int col) const;
  std::vector<std::byte> column_blob(int col) const;
  ColumnType column_type(int col) const;
  bool column_is_null(int col) const;
  int column_count() const;
  std::string_view column_name(int col) const;
  // The index of the result column with this exact name, or nullopt.
  std::optional<int> column_index(std::string_view name) const;

  // The SQLite error of the last failed step, if the last step failed.
  const std::optional<SqlError>& last_error() const { return last_error_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* owner) : stmt_(stmt), owner_(owner) {}
  void record_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  Connection* owner_ = nullptr;
  int bind_error_ = 0;
  std::optional<SqlError> last_error_;
};

// One SQLCipher connection, used from one thread at a time. Not movable:
// statements refer back to it. Closed on destruction.
class Connection {
 public:
  // Opens (creating when missing) and keys the notebook file, then applies
  // the connection settings in their fixed order: key, foreign_keys ON,
  // cipher_memory_security ON, temp_store MEMORY, secure_delete ON.
  // The key is the passphrase bytes exactly as the user typed them, handed
  // to SQLCipher through sqlite3_key, so no statement text ever holds it.
  // The journal mode is left as the file has it. Both opens register the
  // notebook's SQL functions (notebook_functions.h) first.
  static std::expected<std::unique_ptr<Connection>, SqlError> open_keyed(const std::filesystem::path& path,
                                                                          std::span<const std::byte> key);
  // The same keyed connection on the file alone, read-only and as it lies on
  // disk: journals beside it are neither read, replayed nor removed, and no
  // lock is taken. For looking at a notebook before it is opened for real.
  static std::expected<std::unique_ptr<Connection>, SqlError> open_keyed_as_is(const std::filesystem::path& path,
                                                                                std::span<const std::byte> key);
  // An unkeyed connection (plain SQLite file, or an in-memory database for
  // ":memory:"); foreign keys on. For tools and tests.
  static std::expected<std::unique_ptr<Connection>, SqlError> open_plain(const std::filesystem::path& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  std::expected<Statement, std::string> prepare(std::string_view sql);
  // Runs one or more statements without parameters (the whole text).
  std::expected<void, std::string> execute(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

  // The SQLite error of the most recent failed operation on this connection
  // or any of its statements; cleared by nothing but the next failure.
  const std::optional<SqlError>& last_error() const { return last_error_; }

  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  static std::expected<std::unique_ptr<Connection>, SqlError> open_keyed_handle(const std::string& name, int flags,
                                                                                 std::span<const std::byte> key);
  SqlError capture_error(int rc);

  sqlite3* db_ = nullptr;
  std::optional<SqlError> last_error_;
};

// Process-wide: silences SQLCipher's own log output (it would otherwise
// write HMAC failures of wrong-key attempts to stderr). Runs once.
void quiet_sqlcipher_log();

}  // namespace app_lib::database
