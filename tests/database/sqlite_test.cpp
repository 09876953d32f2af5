// The keyed connection and statement layer on real SQLCipher files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "database/sqlite.h"
#include "support.h"

namespace app_lib::database {
namespace {

using notebook_test::bytes_of;
using notebook_test::read_file;
using notebook_test::TempDir;

// Returns null after recording a failure, so callers check the pointer before use. A non-null
// result does not prove the key right: a wrong one shows only when the file is first read.
std::unique_ptr<Connection> keyed(const std::filesystem::path& path, std::string_view key) {
  auto connection = Connection::open_keyed(path, bytes_of(key));
  EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().text());
  return connection ? std::move(*connection) : nullptr;
}

// A failed prepare, a failed step, an empty result and a NULL value all give nullopt, so a
// comparison with a text fails in each of these cases.
std::optional<std::string> scalar_text(Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

// Escapes text for a single-quoted SQL literal by doubling each quote: it's becomes it''s. The
// surrounding quotes are left to the caller.
std::string doubled_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// Keeps what is written to fd 2 while it lives.
class StderrCapture {
 public:
  // Redirects the descriptor itself, not a C++ stream, so output that a C library writes to stderr
  // is caught too. The copy in saved_ is what restore() needs to undo it.
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts stderr back even when a test returns early through a failed assertion.
  ~StderrCapture() { restore(); }
  // Ends the capture before reading the file. The destructor then finds nothing left to restore.
  std::string finish() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      // Marks the work as done. A second call would otherwise close a descriptor number that may
      // by then belong to another file.
      saved_ = -1;
    }
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(KeyedConnection, EncryptsTheFileAndAppliesTheConnectionSettings) {
  TempDir dir;
  const auto path = dir / "notebook.sqlite";
  auto db = keyed(path, "correct horse");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (note) VALUES ('x');"));

  EXPECT_EQ(scalar_text(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar_text(*db, "PRAGMA cipher_memory_security"), "1");
  EXPECT_EQ(scalar_text(*db, "PRAGMA temp_store"), "2");  // MEMORY
  EXPECT_EQ(scalar_text(*db, "PRAGMA secure_delete"), "1");
  // Never set: a new notebook keeps SQLite's rollback journal.
  EXPECT_EQ(scalar_text(*db, "PRAGMA journal_mode"), "delete");
  EXPECT_TRUE(scalar_text(*db, "PRAGMA cipher_version").value_or("").size() > 0);
  // The connection is closed before the raw bytes of the file are examined.
  db.reset();

  const std::string content = read_file(path);
  ASSERT_GE(content.size(), 4096u);
  // A plain database begins with these 16 bytes. The explicit length keeps the closing NUL, which
  // a string made from the bare literal would lose.
  EXPECT_NE(content.substr(0, 16), std::string("SQLite format 3\0", 16));
  // SQLite stores the schema as SQL text, so in an unencrypted file this statement would be found.
  EXPECT_EQ(content.find("CREATE TABLE"), std::string::npos);
}

TEST(KeyedConnection, WrongKeyFailsWithNotADatabaseAndSqlcipherStaysQuiet) {
  TempDir dir;
  const auto path = dir / "notebook.sqlite";
  {
    auto db = keyed(path, "right");
    // Creating a table forces a write; without it there would be no encrypted page for the wrong
    // key to fail on.
    ASSERT_TRUE(db->execute("CREATE TABLE t (x)"));
  }
  StderrCapture capture(dir / "stderr.txt");
  auto db = keyed(path, "wrong");  // keying itself reads nothing
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT count(*) FROM sqlite_master");
  // The wrong key may surface while the statement is prepared or when it is stepped, so either
  // error is taken as the result.
  std::expected<bool, std::string> row = stmt ? stmt->step() : std::unexpected(stmt.error());
  // Stderr is restored before the assertions, so it is back in place whatever they find.
  const std::string written = capture.finish();

  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error(), "error returned from database: (code: 26) file is not a database");
  ASSERT_TRUE(db->last_error().has_value());
  EXPECT_EQ(db->last_error()->primary_code(), kSqliteNotADatabase);
  EXPECT_EQ(written, "");
}

// sqlite3_key with the raw passphrase bytes keys exactly as the quoted
// PRAGMA form does, quotes included; the quotes are part of the secret.
TEST(KeyedConnection, KeyingMatchesTheQuotedPragmaLiteral) {
  // The last case resembles SQLCipher's raw key form but has far too few hex digits for it, so it
  // too is an ordinary passphrase.
  const std::string cases[] = {"it's", "''", "'; DROP TABLE x; --", "pässwörd ✓", "x'00112233'"};
  for (const std::string& passphrase : cases) {
    SCOPED_TRACE(passphrase);
    TempDir dir;
    const auto by_api = dir / "api.sqlite";
    const auto by_pragma = dir / "pragma.sqlite";
    {
      auto db = keyed(by_api, passphrase);
      ASSERT_TRUE(db->execute("CREATE TABLE made_by_api (x)"));
    }
    {
      auto db = Connection::open_plain(by_pragma);
      ASSERT_TRUE(db);
      // The key has to be set before anything reads or writes the file, so this is the first
      // statement on the connection.
      ASSERT_TRUE((*db)->execute("PRAGMA key = '" + doubled_quotes(passphrase) + "'"));
      ASSERT_TRUE((*db)->execute("CREATE TABLE made_by_pragma (x)"));
    }
    {
      auto db = Connection::open_plain(by_api);
      ASSERT_TRUE((*db)->execute("PRAGMA key = '" + doubled_quotes(passphrase) + "'"));
      EXPECT_EQ(scalar_text(**db, "SELECT name FROM sqlite_master"), "made_by_api");
    }
    {
      auto db = keyed(by_pragma, passphrase);
      EXPECT_EQ(scalar_text(*db, "SELECT name FROM sqlite_master"), "made_by_pragma");
    }
  }
}

TEST(KeyedConnection, RefusesAnEmptyKeyWithoutCreatingTheFile) {
  TempDir dir;
  const auto path = dir / "notebook.sqlite";
  auto db = Connection::open_keyed(path, {});
  ASSERT_FALSE(db.has_value());
  // The refusal comes before a file is created, so no unencrypted notebook can be left behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Statement, BindsAndReadsEveryStorageClass) {
  auto opened = Connection::open_plain(":memory:");
  ASSERT_TRUE(opened);
  Connection& db = **opened;
  ASSERT_TRUE(db.execute("CREATE TABLE t (a, b, c, d, e, f, g, h)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  const std::byte blob[] = {std::byte{0}, std::byte{0xff}};
  // Parameters count from 1 and columns from 0, so what is bound at 1 is read back from column 0.
  // The value 2^40 does not fit in 32 bits, and the text is 4 + 1 + 8 = 13 bytes with a NUL
  // inside, so a narrowed integer or a text cut at the NUL would show.
  insert->bind(1, std::int64_t{1} << 40)
      .bind(2, 2.5)
      .bind(3, std::string_view("text\0with nul", 13))
      .bind(4, std::optional<std::string>())
      .bind(5, std::optional<std::int64_t>(7))
      .bind(6, std::optional<double>())
      .bind_blob(7, blob)
      .bind(8, nullptr);
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  auto select = db.prepare("SELECT a, b, c, d, e, f, g, h FROM t");
  ASSERT_TRUE(select);
  // Compares the whole result with true, so both an error and a missing row fail here.
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_count(), 8);
  EXPECT_EQ(select->column_int64(0), std::int64_t{1} << 40);
  EXPECT_EQ(select->column_type(0), ColumnType::integer);
  EXPECT_EQ(select->column_double(1), 2.5);
  EXPECT_EQ(select->column_type(1), ColumnType::real);
  EXPECT_EQ(select->column_text(2), std::string("text\0with nul", 13));
  EXPECT_TRUE(select->column_is_null(3));
  // NULL reads as nullopt, which keeps it apart from an empty text.
  EXPECT_EQ(select->column_text(3), std::nullopt);
  EXPECT_EQ(select->column_int64(4), 7);
  EXPECT_EQ(select->column_type(5), ColumnType::null);
  EXPECT_EQ(select->column_type(6), ColumnType::blob);
  EXPECT_EQ(select->column_blob(6), std::vector<std::byte>(std::begin(blob), std::end(blob)));
  EXPECT_EQ(select->column_index("g"), 6);
  EXPECT_EQ(select->column_index("zz"), std::nullopt);
  // The end of the rows is a successful false, not an error.
  EXPECT_EQ(select->step(), false);
}

TEST(Statement, ErrorsReadAsTheStorageLayerShowsThem) {
  auto opened = Connection::open_plain(":memory:");
  Connection& db = **opened;
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "error returned from database: (code: 1) near \"SELEC\": syntax error");

  ASSERT_TRUE(db.execute("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(insert->bind(1, "a").run());
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  insert->reset();
  auto again = insert->bind(1, "a").run();
  ASSERT_FALSE(again);
  // 1555 is the extended code for a primary key conflict: 19 for a constraint plus 6 * 256. The
  // message still says UNIQUE.
  EXPECT_EQ(again.error(), "error returned from database: (code: 1555) UNIQUE constraint failed: t.id");

  auto out_of_range = db.prepare("SELECT ?");
  // The statement has one parameter, so index 2 is out of range. bind() returns the statement for
  // chaining, and the error comes out at step().
  auto stepped = out_of_range->bind(2, 1).step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error(), "error returned from database: (code: 25) column index out of range");

  // An error found in the data rather than by SQLite has its own prefix and no code.
  EXPECT_EQ(protocol_error("Invalid provider: x"), "encountered unexpected or invalid data: Invalid provider: x");
}

}  // namespace
}  // namespace app_lib::database
