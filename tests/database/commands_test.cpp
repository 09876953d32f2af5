// The database module's small commands: folder, first-launch check and the
// fresh-database defaults, with the notebook locked and open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "database/commands.h"
#include "database/unlock.h"
#include "support.h"

namespace app_lib::database {
namespace {

using notebook_test::block_on;
using notebook_test::bytes_of;
using notebook_test::TempDir;
using notebook_test::write_file;

// Runs the small database commands against temporary folders, with callables standing in for the
// data-directory resolver, the folder opener and the event emitter, so each failure can be
// produced on demand. The free tests hand a resolver straight to the command and compare the whole
// result, error text included. The fixture tests share one state slot: it starts locked, and
// unlock() has to fill it before initialize() can succeed. Log lines are compared as exact lists,
// so a capture begins just before the call it judges.
constexpr std::string_view kTarget = "app_lib::database::commands";

// The lambda holds its own copy of the path, so the resolver stays usable after the argument is
// gone.
AppDataDir fixed(std::filesystem::path dir) {
  return [dir]() -> std::expected<std::filesystem::path, std::string> { return dir; };
}
AppDataDir unresolvable() {
  return []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("No home directory"));
  };
}

TEST(DatabaseDirectory, IsTheDataDirectoryAsText) {
  TempDir dir;
  EXPECT_EQ(get_database_directory(fixed(dir.path())), dir.path().string());
  // The byte e9 opens a three-byte UTF-8 sequence, but "/" follows instead of a continuation byte.
  // Only e9 is replaced, by ef bf bd, and the slash survives.
  EXPECT_EQ(get_database_directory(fixed("/data/caf\xe9/x")), "/data/caf\xef\xbf\xbd/x");
  EXPECT_EQ(get_database_directory(unresolvable()),
            std::unexpected(std::string("Failed to get app data dir: No home directory")));
}

TEST(DatabaseDirectory, LossyTextReplacesEachMaximalInvalidSequence) {
  // A valid but unfinished prefix counts as one error: e2 82 and f0 9f 94 each give one
  // replacement. After ed only 80 to 9f may follow, so in ed a0 80 the ed fails alone and a0 and
  // 80 are then stray bytes, which gives three.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok é", "ok é"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82" "x", "\xef\xbf\xbd" "x"},            // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: one per byte
      {"\xf0\x9f\x94", "\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

TEST(FirstLaunch, DependsOnlyOnWhetherTheNotebookFileExists) {
  TempDir dir;
  EXPECT_EQ(check_first_launch(fixed(dir.path())), true);
  // An empty file is enough to end the first launch, since the check does not ask whether it is a
  // usable notebook.
  write_file(dir / "confidential-vault.sqlite", "");
  EXPECT_EQ(check_first_launch(fixed(dir.path())), false);
  // Here the resolver's own reason is dropped and the text starts in lower case, unlike the other
  // commands' message for the same failure.
  EXPECT_EQ(check_first_launch(unresolvable()), std::unexpected(std::string("failed to get app data dir")));
}

TEST(OpenDatabaseFolder, CreatesTheFolderAndHandsItToTheOpener) {
  TempDir dir;
  // Two levels are missing, so creating only the last one would fail.
  const auto target = dir / "nested" / "data";
  std::vector<std::string> opened;
  OpenFolder recorder = [&](const std::string& path) -> std::expected<void, std::string> {
    opened.push_back(path);
    return {};
  };
  common::log::CaptureSink capture;
  ASSERT_TRUE(open_database_folder(fixed(target), recorder));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(opened, (std::vector<std::string>{target.string()}));
  EXPECT_EQ(capture.messages(kTarget), (std::vector<std::string>{"Opened database folder: " + target.string()}));
}

TEST(OpenDatabaseFolder, ReportsEachFailureWithItsPrefix) {
  TempDir dir;
  OpenFolder ok = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  OpenFolder broken = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  };
  EXPECT_EQ(open_database_folder(unresolvable(), ok),
            std::unexpected(std::string("Failed to get app data dir: No home directory")));
  // A regular file as parent makes directory creation fail with ENOTDIR, number 20, before the
  // opener is reached.
  write_file(dir / "file", "x");
  EXPECT_EQ(open_database_folder(fixed(dir / "file" / "sub"), ok),
            std::unexpected(std::string("Failed to create directory: Not a directory (os error 20)")));
  // The folder already exists, which is no error for the creation step, so the failure comes from
  // the opener.
  EXPECT_EQ(open_database_folder(fixed(dir.path()), broken),
            std::unexpected(std::string("Failed to open folder: No such file or directory (os error 2)")));
}

class FreshDatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that never unlocked has an empty slot and nothing to clean up.
    if (auto state = slot.try_get()) state->db_manager.cleanup();
  }

  std::expected<void, std::string> initialize() {
    return block_on(initialize_fresh_database(slot, [] { return std::optional<std::string>("qwen3.5:4b"); },
                                              [this](std::string_view event) -> std::expected<void, std::string> {
                                                // The event is recorded before the failure is
                                                // returned, so emitted also lists events whose
                                                // delivery failed.
                                                emitted.emplace_back(event);
                                                if (emit_fails) return std::unexpected(std::string("window gone"));
                                                return {};
                                              }));
  }

  void unlock() {
    UnlockContext c;
    c.app_state = &slot;
    c.app_data_dir = fixed(dir.path());
    c.disable_dumps = []() -> std::expected<void, std::string> { return {}; };
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(block_on(confidential_unlock_vault(std::move(c), "pw")));
  }

  TempDir dir;
  LocalAppStateSlot slot;
  std::vector<std::string> emitted;
  bool emit_fails = false;
};

TEST_F(FreshDatabaseTest, RefusesWhileLockedAndEmitsNothing) {
  common::log::CaptureSink capture;
  // The caller and the log get the same cause under different prefixes: the log's says "fresh
  // database".
  EXPECT_EQ(initialize(), std::unexpected(std::string("Failed to initialize database: encountered unexpected or "
                                                      "invalid data: Unlock your notebook first.")));
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(capture.messages(kTarget),
            (std::vector<std::string>{"Initializing fresh database",
                                      "Failed to initialize fresh database: encountered unexpected or invalid data: "
                                      "Unlock your notebook first."}));
}

TEST_F(FreshDatabaseTest, RestoresMissingDefaultsAndAnnouncesIt) {
  unlock();
  auto pool = slot.try_get()->db_manager.pool();
  // Emptying the table first makes the count of one below proof that initialize() put the row
  // back.
  ASSERT_TRUE(pool->with_connection([](Connection& db) { return db.execute("DELETE FROM transcript_settings"); }));

  common::log::CaptureSink capture;
  EXPECT_EQ(initialize(), (std::expected<void, std::string>{}));
  EXPECT_EQ(emitted, (std::vector<std::string>{"database-initialized"}));
  EXPECT_EQ(capture.messages(kTarget), (std::vector<std::string>{"Initializing fresh database",
                                                                 "Fresh database initialized successfully with "
                                                                 "default models"}));
  auto rows = pool->with_connection([](Connection& db) -> std::expected<std::int64_t, std::string> {
    auto stmt = db.prepare("SELECT count(*) FROM transcript_settings WHERE provider = 'parakeet'");
    if (!stmt) return std::unexpected(stmt.error());
    (void)stmt->step();
    return stmt->column_int64(0);
  });
  EXPECT_EQ(rows, 1);

  // With the defaults already present, a second run still emits, and a failed emit becomes the
  // command's error.
  emit_fails = true;
  EXPECT_EQ(initialize(), std::unexpected(std::string("Failed to emit database-initialized event: window gone")));
}

}  // namespace
}  // namespace app_lib::database
