/*
 * Opens SQLite and SQLCipher connections, runs prepared statements on them and turns result codes
 * into error values. Opening goes through open_handle, which sets up the bare handle; the keyed
 * path then applies the key and the settings before a caller gets the connection. A statement is
 * bound, stepped and read column by column, then reset for another round. Bind failures wait until
 * step(), and step failures are stored in the statement and, through a raw pointer, in its
 * connection, so the connection must outlive the use of its statements.
 */
#include "database/sqlite.h"

// SQLCipher's own header (the plain SQLite one has no sqlite3_key).
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <climits>
#include <cstring>
#include <format>
#include <mutex>
#include <utility>

#include "database/notebook_functions.h"

static_assert(SQLITE_VERSION_NUMBER >= 3035000, "UPSERT and RETURNING need SQLite 3.35 or newer");

namespace app_lib::database {

namespace {

// NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use one connection
// at once. EXRESCODE makes calls return extended codes.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                           SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_EXRESCODE;

// Matches SQLite's own default of the storage layer: wait up to 5 s for a
// lock held by the pool's other connection instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

// The settings every notebook connection gets after its key, in this order.
constexpr const char* kConnectionSettings[] = {
    "PRAGMA foreign_keys = ON",
    "PRAGMA cipher_memory_security = ON",
    "PRAGMA temp_store = MEMORY",
    "PRAGMA secure_delete = ON",
};

// Prefers the handle's extended code, but only if its low byte agrees with rc. With rc 19 and a
// handle code of 2067 (2067 & 0xff = 19) the result is 2067; on a mismatch the handle's code
// belongs to something else and rc is used.
SqlError error_from(sqlite3* db, int rc) {
  SqlError error;
  if (db != nullptr) {
    error.code = sqlite3_extended_errcode(db);
    if ((error.code & 0xff) != (rc & 0xff)) error.code = rc;
    error.message = sqlite3_errmsg(db);
  } else {
    error.code = rc;
    error.message = sqlite3_errstr(rc);
  }
  return error;
}

// The v2 close accepts a handle that still has unfinalized statements and frees it once the last
// one is finalized.
void close_handle(sqlite3* db) {
  if (db != nullptr) sqlite3_close_v2(db);
}

std::expected<sqlite3*, SqlError> open_handle(const std::string& name, int flags = kOpenFlags) {
  quiet_sqlcipher_log();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message lives in it, so it
    // is read before the close.
    SqlError error = error_from(db, rc);
    close_handle(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Before any statement: the notebook's triggers call these functions.
  if (const int registered = register_notebook_functions(db); registered != SQLITE_OK) {
    SqlError error = error_from(db, registered);
    close_handle(db);
    return std::unexpected(std::move(error));
  }
  return db;
}

// "file:<path>?immutable=1", the path's bytes escaped where a URI needs it.
std::string immutable_uri(const std::filesystem::path& path) {
  // Escaping keeps a '?' or '#' in the path from ending it early: "/a b#1.db" becomes
  // "file:/a%20b%231.db?immutable=1".
  std::string uri = "file:";
  for (const unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += std::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  uri += "?immutable=1";
  return uri;
}

std::expected<void, SqlError> exec_on(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db, rc));
  return {};
}

}  // namespace

std::string protocol_error(std::string_view message) {
  std::string text(kProtocolErrorPrefix);
  text.append(message);
  return text;
}

std::string SqlError::text() const { return std::format("{}(code: {}) {}", kDatabaseErrorPrefix, code, message); }

// Opens its scratch database directly, because open_handle calls this function and re-entering the
// same call_once would deadlock. A failure is ignored and not tried again.
void quiet_sqlcipher_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The log level is a library-wide setting; any connection can set it.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, kOpenFlags, nullptr) == SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr);
    }
    close_handle(db);
  });
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      owner_(std::exchange(other.owner_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, 0)),
      last_error_(std::move(other.last_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-assignment would finalize the statement and then keep the dead
  // pointer.
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, 0);
    last_error_ = std::move(other.last_error_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Keeps the first failure only. Neither a later good bind nor reset() clears it, so step() goes on
// reporting it.
void Statement::record_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (stmt_ != nullptr) record_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_ != nullptr) record_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }

Statement& Statement::bind(int index, double value) {
  if (stmt_ != nullptr) record_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (stmt_ != nullptr) {
    // A default string_view has a null pointer, which SQLite would bind as NULL; the "" keeps it
    // an empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go
    // away afterwards.
    record_bind(sqlite3_bind_text64(stmt_, index, text.data() == nullptr ? "" : text.data(), text.size(),
                                    SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return *this;
}

Statement& Statement::bind(int index, const char* text) {
  if (text == nullptr) return bind(index, nullptr);
  return bind(index, std::string_view(text));
}

Statement& Statement::bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // Keeps a missing value (NULL) apart from an empty string.
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(*text));
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
  if (!value) return bind(index, nullptr);
  return bind(index, *value);
}

Statement& Statement::bind(int index, std::optional<double> value) {
  if (!value) return bind(index, nullptr);
  return bind(index, *value);
}

Statement& Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  if (stmt_ != nullptr) {
    static constexpr unsigned char kEmpty = 0;
    // A null pointer would bind NULL, so an empty span borrows the address of a static byte and
    // binds a blob of length zero.
    const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
    record_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

std::expected<bool, std::string> Statement::step() {
  if (stmt_ == nullptr) return false;  // an empty statement text has nothing to do
  sqlite3* db = sqlite3_db_handle(stmt_);
  // A statement with a failed bind is not run at all, since the unbound parameter would count as
  // NULL.
  if (bind_error_ != 0) {
    SqlError error{bind_error_, sqlite3_errstr(bind_error_)};
    last_error_ = error;
    if (owner_ != nullptr) owner_->last_error_ = error;
    return std::unexpected(error.text());
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqlError error = error_from(db, rc);
  last_error_ = error;
  if (owner_ != nullptr) owner_->last_error_ = error;
  // Leave the statement reusable after a failure.
  sqlite3_reset(stmt_);
  return std::unexpected(error.text());
}

// Needed for writes as well: a statement with RETURNING yields rows before it finishes. Stops at
// the first error.
std::expected<void, std::string> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset only repeats the error of the last step, which
  // step() has already returned.
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

// The column readers need a current row, that is, a step() that returned true. SQLite converts
// between types here and reads NULL as 0, so check column_is_null where the difference matters.
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  // The text must be fetched before its size: the fetch may convert the value, and the byte count
  // has to be that of the converted text. Copying by size keeps embedded zero bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string_view> Statement::column_text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  // The bytes belong to SQLite. Reading the same column as another type can also convert the value
  // and invalidate the view.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (text == nullptr) return std::string_view();
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::vector<std::byte> Statement::column_blob(int col) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  // NULL and a zero-length blob both come back as an empty vector; column_type tells them apart.
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::byte>(data, data + size);
}

// The cast relies on the ColumnType values being equal to SQLite's own type codes, 1 to 5.
ColumnType Statement::column_type(int col) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, col)); }

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int Statement::column_count() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int col) const {
  const char* name = stmt_ == nullptr ? nullptr : sqlite3_column_name(stmt_, col);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// Compares case-sensitively, and the first match wins when two columns share a name.
std::optional<int> Statement::column_index(std::string_view name) const {
  const int count = column_count();
  for (int i = 0; i < count; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

// --------------------------------------------------------------- Connection

std::expected<std::unique_ptr<Connection>, SqlError> Connection::open_keyed(const std::filesystem::path& path,
                                                                            std::span<const std::byte> key) {
  return open_keyed_handle(path.string(), kOpenFlags, key);
}

std::expected<std::unique_ptr<Connection>, SqlError> Connection::open_keyed_as_is(const std::filesystem::path& path,
                                                                                  std::span<const std::byte> key) {
  // Immutable: SQLite treats the file like a temporary one that nobody else
  // can change, so it looks for no journal and writes nothing.
  constexpr int kAsIsFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                             SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_EXRESCODE;
  // The path has to go in as a URI because immutable is a query parameter, which SQLite reads only
  // with SQLITE_OPEN_URI.
  return open_keyed_handle(immutable_uri(path), kAsIsFlags, key);
}

std::expected<std::unique_ptr<Connection>, SqlError> Connection::open_keyed_handle(const std::string& name, int flags,
                                                                                   std::span<const std::byte> key) {
  // An empty key would silently open the file unencrypted.
  if (key.empty() || key.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SqlError{SQLITE_MISUSE, "a notebook key is required"});
  }
  auto db = open_handle(name, flags);
  if (!db) return std::unexpected(std::move(db.error()));
  // Takes ownership at once, so the error returns below close the handle.
  std::unique_ptr<Connection> connection(new Connection(*db));
  // The key must come before anything that reads the file. This call does not test it; a wrong key
  // shows only when the database is first read.
  const int rc = sqlite3_key(*db, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) return std::unexpected(error_from(*db, rc));
  for (const char* setting : kConnectionSettings) {
    // One failed setting fails the whole open, so no caller gets a half-configured connection.
    if (auto done = exec_on(*db, setting); !done) return std::unexpected(std::move(done.error()));
  }
  return connection;
}

std::expected<std::unique_ptr<Connection>, SqlError> Connection::open_plain(const std::filesystem::path& path) {
  auto db = open_handle(path.string());
  if (!db) return std::unexpected(std::move(db.error()));
  std::unique_ptr<Connection> connection(new Connection(*db));
  // SQLite keeps foreign key enforcement per connection, so it is switched on at each open.
  if (auto done = exec_on(*db, "PRAGMA foreign_keys = ON"); !done) return std::unexpected(std::move(done.error()));
  return connection;
}

Connection::~Connection() { close_handle(db_); }

// Stores the error for last_error() and also returns it, so callers can build their text from it.
SqlError Connection::capture_error(int rc) {
  SqlError error = error_from(db_, rc);
  last_error_ = error;
  return error;
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed to SQLite as an int, so a larger text is refused before the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(capture_error(SQLITE_TOOBIG).text());
  }
  // With the length given, sql needs no terminator. No tail pointer is passed, so only the first
  // statement in the text is compiled; use execute() for several.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(capture_error(rc).text());
  }
  // Empty or comment-only text succeeds with a null stmt, which is why Statement checks stmt_ for
  // null.
  return Statement(stmt, this);
}

std::expected<void, std::string> Connection::execute(std::string_view sql) {
  // sqlite3_exec wants a terminated string; copy only when needed.
  std::string owned(sql);
  // Stops at the first failing statement. Those before it stay applied unless a surrounding
  // transaction is rolled back.
  const int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(capture_error(rc).text());
  return {};
}

// Counts the rows of the latest INSERT, UPDATE or DELETE, without those changed by triggers. Other
// statements leave the number as it was, so read it straight after the write.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off between BEGIN and the commit or rollback. Asking SQLite also covers the errors
// after which it rolls back by itself.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace app_lib::database
