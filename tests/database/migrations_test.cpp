// The schema history on real encrypted notebooks: a fresh notebook, an
// upgrade from an older one, refusals, rollback of a failing migration.
#include <gtest/gtest.h>

#include <format>
#include <string>
#include <tuple>
#include <vector>

#include "database/migrations.h"
#include "support.h"

namespace app_lib::database {
namespace {

using notebook_test::bytes_of;
using notebook_test::TempDir;

// Applies the migration list to encrypted notebooks in temporary folders and judges the outcome by
// the bookkeeping table, the schema SQLite reports and the rows that remain. Tests that need an
// older notebook apply a prefix of the list with first(), change the data or the bookkeeping
// through exec(), then run the full list on top. Bookkeeping is read before and after such a run,
// and comparing the two shows whether old entries were kept and new ones added. A connection must
// be opened with the key the notebook was created with, because a wrong one shows up only when the
// migrations run.
std::unique_ptr<Connection> open_notebook(const std::filesystem::path& path, std::string_view key = "pw") {
  auto connection = Connection::open_keyed(path, bytes_of(key));
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

// Takes several statements in one string. It returns void because ASSERT_TRUE needs that, and a
// failure ends this helper but not the calling test.
void exec(Connection& db, std::string_view sql) {
  auto done = db.execute(sql);
  ASSERT_TRUE(done) << done.error();
}

// Reads the first column of the first row, so it suits queries that yield a single integer, such
// as count(*).
std::int64_t count(Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  EXPECT_EQ(stmt->step(), true);
  return stmt->column_int64(0);
}

// One bookkeeping row without installed_on. Comparison covers each field here, including the
// checksum and the measured time, so a rewritten entry is likely to differ even if its version and
// description are the same.
struct BookRow {
  std::int64_t version;
  std::string description;
  std::int64_t success;
  std::vector<std::byte> checksum;
  std::int64_t execution_time;
  bool operator==(const BookRow&) const = default;
};

std::vector<BookRow> bookkeeping(Connection& db) {
  std::vector<BookRow> rows;
  // Sorting by version lets callers match row i with migration i of the list.
  auto stmt = db.prepare(
      "SELECT version, description, success, checksum, execution_time FROM _sqlx_migrations ORDER BY version");
  EXPECT_TRUE(stmt) << stmt.error();
  // An error while stepping ends the loop just like the last row does, so callers check the number
  // of rows as well.
  while (stmt && stmt->step().value_or(false)) {
    rows.push_back({stmt->column_int64(0), stmt->column_text(1).value_or(""), stmt->column_int64(2),
                    stmt->column_blob(3), stmt->column_int64(4)});
  }
  return rows;
}

// name|type|notnull|default|pk for each column, in table order.
std::vector<std::string> columns(Connection& db, std::string_view table) {
  std::vector<std::string> out;
  auto stmt = db.prepare(std::format("PRAGMA table_info({})", table));
  while (stmt && stmt->step().value_or(false)) {
    // Result column 0, the position, is skipped because the order of the list already carries it.
    // A missing default is NULL and becomes an empty field: "id|TEXT|0||1" is a nullable TEXT
    // primary key with no default, while "chunk_count|INTEGER|0|0|0" has the default 0.
    out.push_back(std::format("{}|{}|{}|{}|{}", stmt->column_text(1).value_or(""), stmt->column_text(2).value_or(""),
                              stmt->column_int64(3), stmt->column_text(4).value_or(""), stmt->column_int64(5)));
  }
  return out;
}

// The n oldest migrations, as a view and not a copy. n must not exceed the length of the list.
std::span<const Migration> first(std::size_t n) { return notebook_migrations().first(n); }

std::string hex(std::span<const std::byte> bytes) {
  std::string out;
  // Two digits per byte, zero-padded, so 0a stays "0a" and the digest keeps a fixed length. The
  // cast is there because std::byte has no formatter of its own.
  for (std::byte b : bytes) out += std::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

TEST(Migrations, AFreshNotebookReceivesAllEighteenInOrder) {
  TempDir dir;
  auto db = open_notebook(dir / "n.sqlite");
  auto done = run_migrations(*db);
  ASSERT_TRUE(done) << done.error().text;

  const auto rows = bookkeeping(*db);
  const auto list = notebook_migrations();
  // Both sizes must hold before the loop indexes the two lists with the same i. A new migration
  // means raising these numbers and the other totals of 19 in this suite.
  ASSERT_EQ(rows.size(), 19u);
  ASSERT_EQ(list.size(), 19u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].version);
    EXPECT_EQ(rows[i].version, list[i].version);
    EXPECT_EQ(rows[i].description, list[i].description);
    EXPECT_EQ(rows[i].success, 1);
    EXPECT_GE(rows[i].execution_time, 0);
    // The stored checksum has to be the digest of the very SQL text in the list, since later runs
    // compare the two to detect a changed migration.
    const auto digest = migration_checksum(list[i].sql);
    EXPECT_EQ(rows[i].checksum, std::vector<std::byte>(digest.begin(), digest.end()));
    // Versions must rise strictly. The rows come back sorted by version, so a list in another
    // order would no longer line up with them.
    if (i > 0) {
      EXPECT_LT(list[i - 1].version, list[i].version);
    }
  }
  EXPECT_EQ(count(*db, "SELECT count(*) FROM _sqlx_migrations WHERE installed_on IS NOT NULL"), 19);
}

TEST(Migrations, TheFinalSchemaHasEveryColumnInOrder) {
  TempDir dir;
  auto db = open_notebook(dir / "n.sqlite");
  ASSERT_TRUE(run_migrations(*db));

  // Column order is part of the expectation, so a column that is added, moved or retyped has to be
  // entered here too. SQLite lets a TEXT primary key be NULL unless told otherwise, which is why
  // most id columns show notnull 0 while meeting_notes.meeting_id shows 1.
  const std::vector<std::tuple<std::string, std::vector<std::string>>> expected = {
      {"meetings",
       {"id|TEXT|0||1", "title|TEXT|1||0", "created_at|TEXT|1||0", "updated_at|TEXT|1||0", "folder_path|TEXT|0||0",
        "summary_language|TEXT|0||0", "detected_summary_language|TEXT|0||0", "duration_seconds|REAL|0||0",
        "list_preview|TEXT|0||0"}},
      {"transcripts",
       {"id|TEXT|0||1", "meeting_id|TEXT|1||0", "transcript|TEXT|1||0", "timestamp|TEXT|1||0", "summary|TEXT|0||0",
        "action_items|TEXT|0||0", "key_points|TEXT|0||0", "audio_start_time|REAL|0||0", "audio_end_time|REAL|0||0",
        "duration|REAL|0||0", "speaker|TEXT|0||0"}},
      {"transcript_chunks",
       {"meeting_id|TEXT|0||1", "meeting_name|TEXT|0||0", "transcript_text|TEXT|1||0", "model|TEXT|1||0",
        "model_name|TEXT|1||0", "chunk_size|INTEGER|0||0", "overlap|INTEGER|0||0", "created_at|TEXT|1||0"}},
      {"summary_processes",
       {"meeting_id|TEXT|0||1", "status|TEXT|1||0", "created_at|TEXT|1||0", "updated_at|TEXT|1||0",
        "error|TEXT|0||0", "result|TEXT|0||0", "start_time|TEXT|0||0", "end_time|TEXT|0||0",
        "chunk_count|INTEGER|0|0|0", "processing_time|REAL|0|0.0|0", "metadata|TEXT|0||0",
        "result_backup|TEXT|0||0", "result_backup_timestamp|TEXT|0||0", "notes_provider|TEXT|0||0"}},
      {"settings",
       {"id|TEXT|0||1", "provider|TEXT|1||0", "model|TEXT|1||0", "whisperModel|TEXT|1||0", "groqApiKey|TEXT|0||0",
        "openaiApiKey|TEXT|0||0", "anthropicApiKey|TEXT|0||0", "ollamaApiKey|TEXT|0||0",
        "openRouterApiKey|TEXT|0||0", "ollamaEndpoint|TEXT|0||0", "customOpenAIConfig|TEXT|0||0",
        "geminiApiKey|TEXT|0||0", "nearaiApiKey|TEXT|0||0"}},
      {"transcript_settings",
       {"id|TEXT|0||1", "provider|TEXT|1||0", "model|TEXT|1||0", "whisperApiKey|TEXT|0||0",
        "deepgramApiKey|TEXT|0||0", "elevenLabsApiKey|TEXT|0||0", "groqApiKey|TEXT|0||0", "openaiApiKey|TEXT|0||0"}},
      {"meeting_notes",
       {"meeting_id|TEXT|1||1", "notes_markdown|TEXT|0||0", "notes_json|TEXT|0||0", "created_at|TEXT|1||0",
        "updated_at|TEXT|1||0"}},
      {"_sqlx_migrations",
       {"version|BIGINT|0||1", "description|TEXT|1||0", "installed_on|TIMESTAMP|1|CURRENT_TIMESTAMP|0",
        "success|BOOLEAN|1||0", "checksum|BLOB|1||0", "execution_time|BIGINT|1||0"}},
  };
  for (const auto& [table, cols] : expected) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columns(*db, table), cols);
  }
  // Comparing the total with the list above makes a table that nobody listed fail the test.
  // SQLite's own tables are left out, and so are those starting with meeting_search, because an
  // FTS5 table brings several shadow tables with it.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                       "AND name NOT LIKE 'meeting_search%'"),
            static_cast<std::int64_t>(expected.size()));
  // The search index and the triggers that keep it.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meeting_search' "
                       "AND sql LIKE 'CREATE VIRTUAL TABLE meeting_search USING fts5(%'"),
            1);
  // The filter on type matters, since the shadow tables of the search index share this name
  // prefix.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'meeting_search_%'"),
            6);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = "
                       "'idx_meeting_notes_meeting_id' AND tbl_name = 'meeting_notes'"),
            1);
}

// A released text is part of the file format: any edit, even of white space,
// makes every notebook that applied it unopenable.
TEST(Migrations, ReleasedTextsKeepTheirDigests) {
  // Each included entry pairs a version with its digest in lower-case hex, in the order of the
  // migration list.
  const std::vector<std::pair<std::int64_t, std::string>> pinned = {
#include "migration_digests.inc"
  };
  const auto list = notebook_migrations();
  ASSERT_EQ(pinned.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, pinned[i].first);
    EXPECT_EQ(hex(migration_checksum(list[i].sql)), pinned[i].second) << "migration " << list[i].version;
  }
}

TEST(Migrations, AnOlderNotebookIsUpgradedAndLosesItsStoredTranscripts) {
  TempDir dir;
  const auto path = dir / "n.sqlite";
  {
    // The inner block closes this connection before the file is opened again, so the upgrade
    // starts from what is on disk.
    auto db = open_notebook(path);
    ASSERT_TRUE(run_migrations(*db, first(10)));
    // The rows with a parent meeting go in first. Foreign keys are then switched off, because the
    // last row names a meeting that does not exist and would otherwise be refused. The switch
    // belongs to this connection and does not carry over to the next one.
    exec(*db, R"(
      INSERT INTO meetings (id, title, created_at, updated_at, folder_path)
        VALUES ('meeting-1', 'Budget review', '2025-01-02T03:04:05+00:00', '2025-01-02T04:00:00+00:00', '/rec/1');
      INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker)
        VALUES ('t-1', 'meeting-1', 'secret words', '2025-01-02T03:04:06+00:00', 'mic');
      INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at)
        VALUES ('meeting-1', 'secret words', 'whisper', 'large-v3', '2025-01-02T03:04:07+00:00');
      INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result)
        VALUES ('meeting-1', 'completed', '2025-01-02T03:05:00+00:00', '2025-01-02T03:06:00+00:00', '{"markdown":"# Notes"}');
      INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at)
        VALUES ('meeting-1', '# Notes', '2025-01-02T03:05:00+00:00', '2025-01-02T03:06:00+00:00');
      INSERT INTO settings (id, provider, model, whisperModel, customOpenAIConfig) VALUES ('1', 'ollama', 'llama', 'large-v3', '');
      PRAGMA foreign_keys = OFF;
      INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('gone', 'completed', 'c', 'u');
    )");
  }
  auto db = open_notebook(path);
  const auto before = bookkeeping(*db);
  ASSERT_EQ(before.size(), 10u);
  auto done = run_migrations(*db);
  ASSERT_TRUE(done) << done.error().text;

  const auto after = bookkeeping(*db);
  ASSERT_EQ(after.size(), 19u);
  // The ten old entries must come back unchanged, checksum and execution time included: the
  // upgrade adds nine rows and neither repeats nor rewrites the earlier ones.
  EXPECT_EQ(std::vector<BookRow>(after.begin(), after.begin() + 10), before);
  // The upgrade removes transcript text from both tables that held it, while the meeting, its
  // summary and its notes stay.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM transcripts"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM transcript_chunks"), 0);
  auto meeting = db->prepare("SELECT title, created_at, updated_at, folder_path FROM meetings WHERE id = 'meeting-1'");
  ASSERT_EQ(meeting->step(), true);
  EXPECT_EQ(meeting->column_text(0), "Budget review");
  EXPECT_EQ(meeting->column_text(1), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(meeting->column_text(2), "2025-01-02T04:00:00+00:00");
  // The folder was '/rec/1' before the upgrade and is cleared, although the title and both dates
  // are kept.
  EXPECT_TRUE(meeting->column_is_null(3));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM summary_processes WHERE result = '{\"markdown\":\"# Notes\"}'"), 1);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM meeting_notes"), 1);
  // The empty string stored as customOpenAIConfig has become NULL, and the rest of the settings
  // row is still there.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM settings WHERE provider = 'ollama' AND customOpenAIConfig IS NULL"), 1);
  // The row without a meeting is dropped during the upgrade.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM summary_processes WHERE meeting_id = 'gone'"), 0);
  // The upgrade does not compute a preview for a meeting that was already there.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM meetings WHERE id = 'meeting-1' AND list_preview IS NULL"), 1);
}

TEST(Migrations, ASecondRunAppliesNothing) {
  TempDir dir;
  auto db = open_notebook(dir / "n.sqlite");
  ASSERT_TRUE(run_migrations(*db));
  const auto once = bookkeeping(*db);
  ASSERT_TRUE(run_migrations(*db));
  // Equal rows, execution times included, show that the second run left the bookkeeping alone.
  EXPECT_EQ(bookkeeping(*db), once);
}

TEST(Migrations, RefusesNotebooksItCannotTrust) {
  struct Case {
    std::string name;
    std::string tamper;
    std::string error;
  };
  // Each case spoils one thing the runner compares: a version absent from its list, a checksum
  // that no longer matches the text, and a success flag that is not set. The two updates name
  // versions within the sixteen applied below, as otherwise they would change no row.
  const std::vector<Case> cases = {
      {"unknown version", "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
                          "VALUES (20990101000000, 'from a newer build', TRUE, X'00', 1)",
       "migration 20990101000000 was previously applied but is missing in the resolved migrations"},
      {"changed text", "UPDATE _sqlx_migrations SET checksum = X'00' WHERE version = 20251101000000",
       "migration 20251101000000 was previously applied but has been modified"},
      {"partly applied", "UPDATE _sqlx_migrations SET success = FALSE WHERE version = 20261018000000",
       "migration 20261018000000 is partially applied; fix and remove row from `_sqlx_migrations` table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_notebook(dir / "n.sqlite");
    // Sixteen of nineteen leaves three pending. Only with work left to do can the unchanged
    // bookkeeping show that the refusal comes before anything is applied.
    ASSERT_TRUE(run_migrations(*db, first(16)));
    exec(*db, c.tamper);
    // Read after the tampering, so the comparison also shows that the runner did not repair or
    // remove the spoiled row.
    const auto before = bookkeeping(*db);
    auto done = run_migrations(*db);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, c.error);
    EXPECT_EQ(bookkeeping(*db), before);  // no later migration was applied
  }
}

TEST(Migrations, AFailingMigrationRollsBackOnlyItself) {
  TempDir dir;
  auto db = open_notebook(dir / "n.sqlite");
  // A copy, because the shared list cannot be extended. Its first two migrations are valid and
  // must survive the failure of the third.
  std::vector<Migration> list(notebook_migrations().begin(), notebook_migrations().begin() + 2);
  // The first statement succeeds and the second fails, so the table "partial" exists for a moment
  // and disappears only if the whole migration is rolled back. The version is higher than the
  // others, which keeps the list in rising order.
  list.push_back({30000101000000, "broken", "CREATE TABLE partial (x);\nINSERT INTO missing VALUES (1);\n"});
  auto done = run_migrations(*db, list);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text,
            "while executing migration 30000101000000: error returned from database: (code: 1) no such table: missing");
  EXPECT_EQ(done.error().sqlite_code, 1);
  // An open transaction left behind would swallow later work on this connection.
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'partial'"), 0);
  // Two entries remain because each migration commits separately, so the failure undoes only its
  // own changes.
  EXPECT_EQ(bookkeeping(*db).size(), 2u);
}

TEST(Migrations, AWrongKeyFailsWithNotADatabase) {
  TempDir dir;
  const auto path = dir / "n.sqlite";
  // The temporary connection lives until the end of this statement, so the notebook is written and
  // closed before the next line opens it with another key.
  ASSERT_TRUE(run_migrations(*open_notebook(path, "right")));
  // Opening with the wrong key succeeds. SQLCipher notices it only when a page is first read, so
  // the error comes from the migration run.
  auto done = run_migrations(*open_notebook(path, "wrong"));
  ASSERT_FALSE(done);
  ASSERT_TRUE(done.error().sqlite_code.has_value());
  // SQLite may report an extended code, which keeps the primary code in its low byte: 266, a read
  // error, masks to 10, the general I/O error. The mask makes the comparison hold for either form.
  EXPECT_EQ(*done.error().sqlite_code & 0xff, kSqliteNotADatabase);
}

TEST(Migrations, DeletingAMeetingCascadesToItsRows) {
  TempDir dir;
  auto db = open_notebook(dir / "n.sqlite");
  ASSERT_TRUE(run_migrations(*db));
  // Only the meeting is deleted explicitly. The rest depends on foreign keys being enforced on
  // this connection, which the test does not switch on itself. Meeting m2 is the control that must
  // keep its transcript.
  exec(*db, R"(
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 't', 'c', 'u'), ('m2', 't', 'c', 'u');
    INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'm1', 'x', 'c'), ('t2', 'm2', 'x', 'c');
    INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) VALUES ('m1', 'x', 'm', 'n', 'c');
    INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'PENDING', 'c', 'u');
    INSERT INTO meeting_notes (meeting_id, created_at, updated_at) VALUES ('m1', 'c', 'u');
    DELETE FROM meetings WHERE id = 'm1';
  )");
  for (const char* table : {"transcripts", "transcript_chunks", "summary_processes", "meeting_notes"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(*db, std::format("SELECT count(*) FROM {} WHERE meeting_id = 'm1'", table)), 0);
  }
  // Two transcripts went in and one went with m1, so the one left is t2. A delete that emptied the
  // whole table would pass the loop above but fail here.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM transcripts"), 1);
}

}  // namespace
}  // namespace app_lib::database
