// A journal beside the notebook ("-wal" with its "-shm" index, or
// "-journal"), left by an outside SQLCipher client that was killed while it
// held the notebook: the notebook's own is played back and the notebook is
// in its rollback-journal mode afterwards; another notebook's journal, or
// garbage, is kept aside and never reaches the notebook, whose file stays
// byte for byte as it was; a garbage index changes nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "database/unlock.h"
#include "support.h"
#include "support/child_process.h"

namespace app_lib::database {
namespace {

namespace fs = std::filesystem;
using notebook_test::block_on;
using notebook_test::bytes_of;
using notebook_test::read_file;
using notebook_test::TempDir;
using notebook_test::write_file;

const std::string kNotebook = "confidential-vault.sqlite";

// File contents are compared without printing them: they are binary.
bool same_bytes(const fs::path& path, const std::string& bytes) { return read_file(path) == bytes; }

// The files in `folder` whose names start with `prefix`.
std::vector<fs::path> named(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  std::ranges::sort(out);
  return out;
}

// The unlock command on the notebook in `folder`, then the clean-up the
// application runs on the way out.
std::expected<void, std::string> unlock(const fs::path& folder, std::string passphrase) {
  LocalAppStateSlot slot;
  UnlockContext context;
  context.app_state = &slot;
  context.app_data_dir = [folder]() -> std::expected<fs::path, std::string> { return folder; };
  context.disable_dumps = []() -> std::expected<void, std::string> { return {}; };
  context.recommend_notes_model = [] { return std::optional<std::string>(); };
  auto result = block_on(confidential_unlock_vault(std::move(context), std::move(passphrase)));
  if (auto state = slot.try_get()) state->db_manager.cleanup();
  return result;
}

// A notebook made by the application, with a table of its own rows.
void make_notebook(const fs::path& folder, const std::string& passphrase, std::string_view row) {
  ASSERT_EQ(unlock(folder, passphrase), (std::expected<void, std::string>{}));
  auto db = Connection::open_keyed(folder / kNotebook, bytes_of(passphrase));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->execute(std::format("CREATE TABLE probe(x TEXT); INSERT INTO probe VALUES ('{}')", row)));
}

// How the outside client leaves its writes: in a write-ahead log, or in the
// file with the old pages in a rollback journal.
struct Mode {
  std::string name;     // the writer's argument
  std::string journal;  // the suffix of the journal it leaves
  std::string index;    // and of that journal's index, if any
};
const Mode kWal{"wal", "-wal", "-shm"};
const Mode kRollback{"rollback", "-journal", ""};

// Enough changed pages to overflow the writer's page cache.
const std::string kManyRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO probe SELECT hex(randomblob(600)) FROM n";

// The outside client writes `sql` into the notebook in `folder` and is
// killed with SIGKILL while its journal is beside the notebook.
void write_and_kill(const fs::path& folder, const std::string& passphrase, const std::string& sql,
                    const Mode& mode = kWal) {
  fennelstow_test::ChildProcess writer(
      {OUTSIDE_WRITER_PATH, (folder / kNotebook).string(), passphrase, sql, mode.name});
  ASSERT_EQ(writer.read_line(), "written");
  ASSERT_EQ(::kill(writer.pid(), SIGKILL), 0);
  ASSERT_EQ(writer.exit_code(), -SIGKILL);
  ASSERT_GT(fs::file_size(folder / (kNotebook + mode.journal)), 0u);
}

struct Inside {
  std::vector<std::string> rows;  // of the probe table, in order
  std::string journal_mode;
  std::string integrity;
};

// A look inside, on a notebook with no journal beside it.
Inside look_inside(const fs::path& notebook, std::string_view passphrase) {
  Inside inside;
  auto db = Connection::open_keyed(notebook, bytes_of(passphrase));
  EXPECT_TRUE(db);
  if (!db) return inside;
  const auto each = [&](std::string_view sql, auto&& take) {
    auto stmt = (*db)->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return;
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << row.error();
      if (!row || !*row) return;
      take(stmt->column_text(0).value_or(""));
    }
  };
  each("SELECT x FROM probe ORDER BY rowid", [&](std::string x) { inside.rows.push_back(std::move(x)); });
  each("PRAGMA journal_mode", [&](std::string x) { inside.journal_mode = std::move(x); });
  each("PRAGMA integrity_check", [&](std::string x) { inside.integrity += x; });
  return inside;
}

const std::expected<void, std::string> kOpened{};
const std::expected<void, std::string> kWrongPassphrase = std::unexpected(std::string("wrong-passphrase"));

TEST(NotebookJournalTest, ItsOwnLogAfterAKillIsReplayedAndTheRollbackJournalComesBack) {
  struct Case {
    std::string name;
    std::string sql;  // what the outside client wrote
    std::optional<std::string> shm;  // a garbage index put over the one it left
    std::vector<std::string> rows;
    Mode mode = kWal;
  };
  const std::vector<Case> cases = {
      {"a row", "INSERT INTO probe VALUES ('outside')", std::nullopt, {"b", "outside"}},
      {"a new table", "CREATE TABLE more(y); INSERT INTO probe VALUES ('outside')", std::nullopt, {"b", "outside"}},
      {"garbage index", "INSERT INTO probe VALUES ('outside')", std::string(32768, '\x5a'), {"b", "outside"}},
      // The transaction never committed: played back, the notebook is as before it.
      {"a transaction cut short", kManyRows, std::nullopt, {"b"}, kRollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path journal = data / (kNotebook + c.mode.journal);
    make_notebook(data, "pw", "b");
    write_and_kill(data, "pw", c.sql, c.mode);
    if (c.shm) write_file(data / (kNotebook + "-shm"), *c.shm);
    const std::string written = read_file(journal);

    EXPECT_EQ(unlock(data, "px"), kWrongPassphrase);
    EXPECT_TRUE(same_bytes(journal, written));  // a wrong key moves nothing
    EXPECT_EQ(unlock(data, "pw"), kOpened);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(named(data, kNotebook + c.mode.journal + ".corrupt-").empty());
    EXPECT_TRUE(named(data, ".notebook-journal-check-").empty());
    const Inside inside = look_inside(data / kNotebook, "pw");
    EXPECT_EQ(inside.rows, c.rows);
    EXPECT_EQ(inside.journal_mode, "delete");
    EXPECT_EQ(inside.integrity, "ok");
  }
}

TEST(NotebookJournalTest, ALogOfAnotherNotebookIsKeptAsideAndNeverReachesThisOne) {
  struct Case {
    std::string name;
    std::string other_passphrase;
    std::string sql;  // what the outside client wrote into the other notebook
    Mode mode = kWal;
  };
  const std::vector<Case> cases = {
      // Only a data page in the log: the first page the opening reads is this
      // notebook's own, so only the page check tells.
      {"same passphrase, a row", "pw", "INSERT INTO probe VALUES ('c2')"},
      {"same passphrase, a new table", "pw", "CREATE TABLE more(y); INSERT INTO probe VALUES ('c2')"},
      {"another passphrase, a row", "other", "INSERT INTO probe VALUES ('c2')"},
      {"same passphrase, a rollback journal", "pw", kManyRows, kRollback},
      {"another passphrase, a rollback journal", "other", kManyRows, kRollback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path other = dir / "other";
    const fs::path journal = data / (kNotebook + c.mode.journal);
    make_notebook(data, "pw", "b");
    make_notebook(other, c.other_passphrase, "c");
    write_and_kill(other, c.other_passphrase, c.sql, c.mode);
    const std::string written = read_file(other / (kNotebook + c.mode.journal));
    write_file(journal, written);
    std::string index;
    if (!c.mode.index.empty()) {
      index = read_file(other / (kNotebook + c.mode.index));
      write_file(data / (kNotebook + c.mode.index), index);
    }
    const std::string before = read_file(data / kNotebook);

    // A wrong passphrase cannot tell whose the journal is: it is left alone.
    EXPECT_EQ(unlock(data, "px"), kWrongPassphrase);
    EXPECT_TRUE(same_bytes(data / kNotebook, before));
    EXPECT_TRUE(same_bytes(journal, written));

    common::log::CaptureSink capture;
    EXPECT_EQ(unlock(data, "pw"), kOpened);
    EXPECT_TRUE(same_bytes(data / kNotebook, before));
    EXPECT_FALSE(fs::exists(journal));
    const auto kept = named(data, kNotebook + c.mode.journal + ".corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(same_bytes(kept.front(), written));
    if (!c.mode.index.empty()) {
      EXPECT_FALSE(fs::exists(data / (kNotebook + c.mode.index)));
      const auto kept_index = named(data, kNotebook + c.mode.index + ".corrupt-");
      ASSERT_EQ(kept_index.size(), 1u);
      EXPECT_TRUE(same_bytes(kept_index.front(), index));
    }
    EXPECT_TRUE(capture.contains(common::log::Level::warn, "app_lib::database::manager",
                                 std::format("{} is not this notebook's journal; kept it as {}, and the notebook "
                                             "opens without it",
                                             journal.string(), kept.front().string())));
    EXPECT_TRUE(named(data, ".notebook-journal-check-").empty());

    const Inside inside = look_inside(data / kNotebook, "pw");
    EXPECT_EQ(inside.rows, std::vector<std::string>{"b"});
    EXPECT_EQ(inside.journal_mode, "delete");
    EXPECT_EQ(inside.integrity, "ok");
    // The next unlock finds nothing more to judge.
    EXPECT_EQ(unlock(data, "pw"), kOpened);
  }
}

TEST(NotebookJournalTest, GarbageBesideTheNotebookChangesNothingInIt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // suffix, content
    std::optional<std::string> kept;  // the suffix of the file set aside as no journal at all
  };
  const std::string zeros(32, '\0');  // a log header's size, but no log header
  const std::vector<Case> cases = {
      {"garbage index alone", {{"-shm", std::string(32768, '\xa5')}}, std::nullopt},
      {"short index alone", {{"-shm", "x"}}, std::nullopt},
      {"garbage log", {{"-wal", std::string(8192, '\x33')}}, "-wal"},
      {"zeros as log", {{"-wal", zeros}, {"-shm", std::string(32768, '\0')}}, "-wal"},
      {"empty log", {{"-wal", ""}}, std::nullopt},
      // SQLite plays back a rollback journal that starts with anything but a
      // zero byte; without a journal header it deletes it unread.
      {"garbage rollback journal", {{"-journal", std::string(8192, '\x77')}}, "-journal"},
      // One that starts with a zero byte is no hot journal: left alone.
      {"zeroed rollback journal", {{"-journal", std::string(512, '\0')}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    make_notebook(data, "pw", "b");
    for (const auto& [suffix, content] : c.files) write_file(data / (kNotebook + suffix), content);
    const std::string before = read_file(data / kNotebook);

    EXPECT_EQ(unlock(data, "pw"), kOpened);
    EXPECT_TRUE(same_bytes(data / kNotebook, before));
    for (const auto& [suffix, content] : c.files) {
      const auto kept = named(data, kNotebook + suffix + ".corrupt-");
      if (c.kept == suffix) {
        ASSERT_EQ(kept.size(), 1u) << suffix;
        EXPECT_TRUE(same_bytes(kept.front(), content));
      } else if (suffix != "-shm") {
        EXPECT_TRUE(kept.empty()) << suffix;
      }
    }
    const Inside inside = look_inside(data / kNotebook, "pw");
    EXPECT_EQ(inside.rows, std::vector<std::string>{"b"});
    EXPECT_EQ(inside.journal_mode, "delete");
    EXPECT_EQ(inside.integrity, "ok");
  }
}

TEST(NotebookJournalTest, ACheckCutShortLeavesNoCopyOfTheNotebookBehind) {
  TempDir dir;
  const fs::path data = dir / "data";
  make_notebook(data, "pw", "b");
  // As a kill during a check leaves it: a scratch folder with a copy inside.
  fs::create_directories(data / ".notebook-journal-check-a1b2c3");
  write_file(data / ".notebook-journal-check-a1b2c3" / "notebook", read_file(data / kNotebook));
  // Things of that name that no check makes are not touched.
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "keep", "k");
  fs::create_directory_symlink(dir / "elsewhere", data / ".notebook-journal-check-link");
  write_file(data / ".notebook-journal-check-file", "f");

  EXPECT_EQ(unlock(data, "pw"), kOpened);
  EXPECT_FALSE(fs::exists(data / ".notebook-journal-check-a1b2c3"));
  EXPECT_TRUE(fs::is_symlink(data / ".notebook-journal-check-link"));
  EXPECT_EQ(read_file(dir / "elsewhere" / "keep"), "k");
  EXPECT_EQ(read_file(data / ".notebook-journal-check-file"), "f");
}

}  // namespace
}  // namespace app_lib::database
