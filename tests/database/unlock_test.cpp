// Unlocking (and creating) the notebook end to end on real encrypted files:
// the command's texts, the opening's refusals, defaults and clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <functional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "database/migrations.h"
#include "database/unlock.h"
#include "support.h"

namespace app_lib::database {
namespace {

using notebook_test::block_on;
using notebook_test::bytes_of;
using notebook_test::read_file;
using notebook_test::TempDir;
using notebook_test::write_file;

// Plays the life of the app over one data directory. Each slot in slots stands for one process,
// and the last one is current. unlock_now() runs the real command against it, restart() closes the
// notebook and moves on to an empty slot, and inspect() looks into the file with a connection
// outside the pool. The counters show how far the command went.
class UnlockTest : public ::testing::Test {
 protected:
  // Not created by the fixture: the command has to make the directory itself.
  std::filesystem::path data_dir() const { return dir / "app-data"; }
  std::filesystem::path notebook() const { return data_dir() / "confidential-vault.sqlite"; }

  // Bound to the slot that is current now, so a context made before restart() would still point at
  // the old one.
  UnlockContext fresh_context() {
    UnlockContext c;
    c.app_state = &current();
    c.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return data_dir(); };
    // Stands in for the real protection and counts its calls. A call means the command did not
    // stop at the check for an open notebook.
    c.disable_dumps = [this]() -> std::expected<void, std::string> {
      ++protected_calls;
      return {};
    };
    c.recommend_notes_model = [this] {
      ++recommendations;
      // Read at call time, so a test can change the recommendation before unlocking.
      return recommendation;
    };
    return c;
  }

  // Each call builds a new context and runs the command to its end on a fresh runtime.
  std::expected<void, std::string> unlock_now(std::string passphrase) {
    return block_on(confidential_unlock_vault(fresh_context(), std::move(passphrase)));
  }

  // The registered state of the current "process".
  LocalAppStateSlot& current() { return *slots.back(); }

  // As a new process would start: the open notebook (if any) is closed and
  // a new, empty state slot takes over.
  void restart() {
    // The notebook is closed first, so the next unlock does not share the file with the old pool.
    if (auto state = current().try_get()) state->db_manager.cleanup();
    slots.push_back(std::make_unique<LocalAppStateSlot>());
  }

  // A direct keyed connection to the notebook, for looking inside.
  std::unique_ptr<Connection> inspect(std::string_view key = "pw") {
    // The default key is the passphrase most tests create the notebook with; a test that uses
    // another must pass it.
    auto c = Connection::open_keyed(notebook(), bytes_of(key));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // For queries that yield one number. Only the first column of the first row is read, and a
  // count(*) has that row even when nothing matches.
  static std::int64_t count(Connection& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_EQ(stmt->step(), true);
    return stmt->column_int64(0);
  }

  // current() takes the last slot, so one must exist before a test body runs.
  void SetUp() override { slots.push_back(std::make_unique<LocalAppStateSlot>()); }
  void TearDown() override {
    for (auto& s : slots) {
      // Closes what a test left open while the directory still exists. Pools already closed are
      // passed over, as after the clean-up test.
      if (auto state = s->try_get(); state && !state->db_manager.pool()->is_closed()) state->db_manager.cleanup();
    }
  }

  // Declared first and so destroyed last, after the slots.
  TempDir dir;
  // Contexts hold raw pointers to the slots. Through unique_ptr each slot keeps its address when
  // the vector grows.
  std::vector<std::unique_ptr<LocalAppStateSlot>> slots;
  int protected_calls = 0;
  int recommendations = 0;
  std::optional<std::string> recommendation = "qwen3.5:4b";
};

TEST_F(UnlockTest, CreatesANotebookThenOpensItOnlyWithTheSamePassphrase) {
  ASSERT_FALSE(std::filesystem::exists(data_dir()));
  ASSERT_EQ(unlock_now("pw"), (std::expected<void, std::string>{}));
  ASSERT_TRUE(current().try_get());
  EXPECT_EQ(protected_calls, 1);

  const std::string content = read_file(notebook());
  ASSERT_GE(content.size(), 16u);
  EXPECT_NE(content.substr(0, 16), std::string("SQLite format 3\0", 16));
  {
    auto db = inspect();
    // As many successful rows as there are known migrations: a new notebook has gone through the
    // whole list.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM _sqlx_migrations WHERE success = TRUE AND execution_time >= 0"),
              static_cast<std::int64_t>(notebook_migrations().size()));
  }

  restart();
  EXPECT_EQ(unlock_now("px"), std::unexpected(std::string("wrong-passphrase")));
  EXPECT_FALSE(current().try_get());
  // No restart in between: a wrong passphrase leaves the slot empty, so the user can try again in
  // the same process.
  EXPECT_EQ(unlock_now("pw"), (std::expected<void, std::string>{}));
  EXPECT_TRUE(current().try_get());
}

TEST_F(UnlockTest, QuotesArePartOfThePassphrase) {
  // Each passphrase is paired with a variant whose quotes are missing or which is different text
  // altogether. If quotes were stripped or read as SQL on the way, the variant might open the
  // notebook too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it's", "its"}, {"''", "x"}, {"'; DROP TABLE x; --", "; DROP TABLE x; --"}};
  for (const auto& [passphrase, without_quotes] : cases) {
    SCOPED_TRACE(passphrase);
    // A notebook left from the previous case would still be keyed with that case's passphrase.
    std::filesystem::remove_all(data_dir());
    restart();
    ASSERT_EQ(unlock_now(passphrase), (std::expected<void, std::string>{}));
    // Needed before the wrong passphrase is tried, because an open notebook answers success to
    // any.
    restart();
    EXPECT_EQ(unlock_now(without_quotes), std::unexpected(std::string("wrong-passphrase")));
    EXPECT_EQ(unlock_now(passphrase), (std::expected<void, std::string>{}));
  }
}

TEST_F(UnlockTest, PassphraseLengthIsCountedInBytes) {
  std::string longest;
  for (int i = 0; i < 2048; ++i) longest += "é";  // 2,048 characters, 4,096 bytes
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_EQ(unlock_now(""), std::unexpected(std::string("Enter a passphrase.")));
  // 4,096 bytes are accepted and 4,097 are not. A count of characters would see 2,049 here and let
  // it pass.
  EXPECT_EQ(unlock_now(longest + "a"), std::unexpected(std::string("Invalid passphrase length")));
  // The refused lengths have not created a file.
  EXPECT_FALSE(std::filesystem::exists(notebook()));
  EXPECT_EQ(unlock_now(longest), (std::expected<void, std::string>{}));
}

TEST_F(UnlockTest, APlaintextDatabaseIsRefusedAndLeftAsItWas) {
  std::filesystem::create_directories(data_dir());
  {
    auto plain = Connection::open_plain(notebook());
    ASSERT_TRUE(plain);
    ASSERT_TRUE((*plain)->execute("CREATE TABLE meetings (id TEXT); INSERT INTO meetings VALUES ('m');"));
  }
  const std::string before = read_file(notebook());
  ASSERT_EQ(before.substr(0, 16), std::string("SQLite format 3\0", 16));

  // The user gets the general text; the exact reason is checked below by calling the manager
  // directly.
  EXPECT_EQ(unlock_now("pw"),
            std::unexpected(std::string("Could not open your notebook. It may be damaged or unavailable.")));
  EXPECT_FALSE(current().try_get());
  // Compared byte for byte: keying the file or running migrations on it would have changed it.
  EXPECT_EQ(read_file(notebook()), before);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "confidential-vault.sqlite-journal"));

  auto direct = DatabaseManager::open_encrypted(notebook(), bytes_of("pw"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text, kPlaintextRefused);
}

TEST_F(UnlockTest, ShortFilesPassThePlaintextCheck) {
  std::filesystem::create_directories(data_dir());
  write_file(notebook(), "");
  EXPECT_EQ(unlock_now("pw"), (std::expected<void, std::string>{}));  // an empty file becomes the notebook
  restart();

  TempDir other;
  write_file(other / "ten.sqlite", "0123456789");
  // The check needs the whole 16-byte header, so ten bytes cannot match it.
  EXPECT_FALSE(is_plaintext_sqlite_file(other / "ten.sqlite"));
  // Past that check, ten bytes cannot be a notebook of any passphrase: a
  // damaged file, not a wrong key.
  auto ten = DatabaseManager::open_encrypted(other / "ten.sqlite", bytes_of("pw"));
  ASSERT_FALSE(ten);
  EXPECT_FALSE(ten.error().is_wrong_key());
  EXPECT_EQ(ten.error().text, (other / "ten.sqlite").string() + " is 10 bytes long, shorter than one notebook page");
  write_file(other / "header.sqlite", std::string("SQLite format 3\0", 16));
  // The 16 header bytes alone are enough; no valid page has to follow.
  EXPECT_TRUE(is_plaintext_sqlite_file(other / "header.sqlite"));
  // A missing file counts as not plaintext, since a new notebook starts from exactly that state.
  EXPECT_FALSE(is_plaintext_sqlite_file(other / "absent.sqlite"));
}

TEST_F(UnlockTest, AFileNoPassphraseCanOpenIsDamagedNotLocked) {
  const std::string damaged = "Could not open your notebook. It may be damaged or unavailable.";
  // One way to harm a good notebook and the answer expected afterwards.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::expected<void, std::string> answer;
    // The notebook is created with "pw", so damage is tested with the right passphrase unless a
    // case names another.
    std::string passphrase = "pw";
  };
  // Returns a function that cuts the file to the given size, so the size can stand in the table.
  const auto cut_to = [](std::uintmax_t size) {
    return [size](const std::filesystem::path& p) { std::filesystem::resize_file(p, size); };
  };
  // Sizes are chosen around the 4096-byte page: 4095 is one byte short of the first page, and 4196
  // is one whole page and 100 bytes of the second. The last case leaves the file intact and shows
  // that only a real key mismatch gets the passphrase answer.
  const std::vector<Case> cases = {
      {"cut to 100 bytes", cut_to(100), std::unexpected(damaged)},
      {"cut to one byte", cut_to(1), std::unexpected(damaged)},
      {"cut inside its first page", cut_to(4095), std::unexpected(damaged)},
      {"cut inside its second page", cut_to(4096 + 100), std::unexpected(damaged)},
      // Sparse: a hole reads as zeros and takes no space.
      {"2 GiB of zeros",
       [](const std::filesystem::path& p) {
         // Cutting to zero first drops the old content; growing the file alone would keep the real
         // pages at its start.
         std::filesystem::resize_file(p, 0);
         std::filesystem::resize_file(p, 2ull << 30);
       },
       std::unexpected(damaged)},
      {"first page zeroed",
       [](const std::filesystem::path& p) {
         std::string content = read_file(p);
         // Only the first page is overwritten. The later pages keep their encrypted content, so
         // the file is not zeros throughout.
         std::fill_n(content.begin(), 4096, '\0');
         write_file(p, content);
       },
       std::unexpected(damaged)},
      // Random bytes look like any notebook under another key.
      {"a real notebook, wrong passphrase", [](const std::filesystem::path&) {},
       std::unexpected(std::string(kWrongPassphrase)), "px"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    restart();
    // Each case damages a properly created notebook, closed by the restart that follows.
    ASSERT_TRUE(unlock_now("pw"));
    restart();
    c.damage(notebook());
    const auto size = std::filesystem::file_size(notebook());
    // The 2 GiB case is above this 1 MiB bound, so its content is never read into memory. Its size
    // is still compared below.
    const bool small = size < (1u << 20);
    const std::string before = small ? read_file(notebook()) : std::string();

    EXPECT_EQ(unlock_now(c.passphrase), c.answer);
    EXPECT_FALSE(current().try_get());
    EXPECT_EQ(std::filesystem::file_size(notebook()), size);
    if (small) {
      // The comparison is made inside EXPECT_TRUE, so a mismatch does not print two binary files.
      EXPECT_TRUE(read_file(notebook()) == before);
    }
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "confidential-vault.sqlite-journal"));
  }
}

TEST_F(UnlockTest, PassphraseBytesMustBeUtf8) {
  // The byte E9 opens a three-byte UTF-8 sequence, and nothing follows it here.
  EXPECT_EQ(unlock_now("caf\xe9"),
            std::unexpected(std::string("Could not open your notebook. It may be damaged or unavailable.")));
  EXPECT_FALSE(std::filesystem::exists(notebook()));
  auto direct = DatabaseManager::open_encrypted(notebook(), bytes_of("caf\xe9"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text, kInvalidCredentials);
  // Called directly, the manager has its own refusal for an empty passphrase, apart from the
  // command's text.
  auto empty = DatabaseManager::open_encrypted(notebook(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, kPassphraseRequired);
}

TEST_F(UnlockTest, Utf8ValidationIsStrict) {
  // The overlong entries spell '/' in two and three bytes. ED A0 80 would be U+D800, and F4 90 80
  // 80 would be U+110000, one past the last code point. E2 82 breaks off early and 80 is a
  // continuation without a start. A NUL inside the text is valid, hence the explicit length.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain ascii", true},     {"\xc3\xa9", true},          {"\xf0\x9f\x94\x92", true},  // é, 🔒
      {"\xc0\xaf", false},       {"\xe0\x80\xaf", false},     // overlong
      {"\xed\xa0\x80", false},   // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},       {"\x80", false},             {std::string("a\0b", 3), true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes_of(text)), valid) << text;
}

TEST_F(UnlockTest, AnOpenNotebookAnswersSuccessWhateverThePassphrase) {
  ASSERT_TRUE(unlock_now("pw"));
  EXPECT_EQ(unlock_now("anything else"), (std::expected<void, std::string>{}));
  // Even the empty passphrase succeeds, so the check for an open notebook comes before the length
  // check.
  EXPECT_EQ(unlock_now(""), (std::expected<void, std::string>{}));
  EXPECT_EQ(protected_calls, 1);  // nothing past the check ran again
}

// The context is taken by value because the task runs on after the spawning statement ends. The
// result is a reference and must outlive the task.
boost::asio::awaitable<void> unlock_into(UnlockContext context, std::expected<void, std::string>& out) {
  out = co_await confidential_unlock_vault(std::move(context), "pw");
}

// Finishes when both tasks have, whichever ends first.
boost::asio::awaitable<void> both_finished(runtime::TaskHandle a, runtime::TaskHandle b) {
  co_await a.finished();
  co_await b.finished();
}

TEST_F(UnlockTest, ConcurrentUnlocksRunOneAfterTheOther) {
  // Both results start as errors, so a task that never ran would fail the test. They are declared
  // before the runtime and so outlive it.
  std::expected<void, std::string> first = std::unexpected(std::string("not run"));
  std::expected<void, std::string> second = std::unexpected(std::string("not run"));
  // More than one thread, so the two unlocks can really meet.
  auto runtime = runtime::Runtime::multi_thread();
  auto a = runtime.spawn(unlock_into(fresh_context(), first));
  auto b = runtime.spawn(unlock_into(fresh_context(), second));
  runtime.block_on(both_finished(a, b));
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  // The one that came second found the notebook open and stopped there with success, so dumps were
  // disabled once.
  EXPECT_EQ(protected_calls, 1);
  EXPECT_TRUE(current().try_get());
}

// The failures are raised step by step: disabling dumps, finding the data directory, creating it.
// Each starts from a fresh context, so only the step under test is broken.
TEST_F(UnlockTest, EarlyFailuresHaveTheirOwnTexts) {
  UnlockContext c = fresh_context();
  c.disable_dumps = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("Cannot disable process core dumps"));
  };
  EXPECT_EQ(block_on(confidential_unlock_vault(c, "pw")),
            std::unexpected(std::string("Cannot disable process core dumps")));

  c = fresh_context();
  c.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("no home"));
  };
  EXPECT_EQ(block_on(confidential_unlock_vault(c, "pw")), std::unexpected(std::string("Cannot locate your notebook")));

  // A regular file stands where a parent directory is needed, so creating the directory below it
  // must fail.
  write_file(dir / "a-file", "x");
  c = fresh_context();
  c.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return dir / "a-file" / "sub"; };
  EXPECT_EQ(block_on(confidential_unlock_vault(c, "pw")),
            std::unexpected(std::string("Cannot create the notebook directory")));
  EXPECT_FALSE(current().try_get());
}

TEST_F(UnlockTest, DefaultsAreWrittenOnceAndNeverOverwritten) {
  ASSERT_TRUE(unlock_now("pw"));
  EXPECT_EQ(recommendations, 1);
  {
    auto db = inspect();
    // The whole default row is matched in one condition, including that each key column is NULL,
    // so one differing column makes the count 0.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM settings WHERE id = '1' AND provider = 'builtin-ai' AND "
                         "model = 'qwen3.5:4b' AND whisperModel = 'large-v3' AND ollamaEndpoint IS NULL AND "
                         "groqApiKey IS NULL AND openaiApiKey IS NULL AND customOpenAIConfig IS NULL AND "
                         "nearaiApiKey IS NULL"),
              1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM transcript_settings WHERE id = '1' AND provider = 'parakeet' AND "
                         "model = 'parakeet-tdt-0.6b-v3-int8' AND whisperApiKey IS NULL AND openaiApiKey IS NULL"),
              1);
    // One table gets the user's own values and the other is emptied, to show that the defaults are
    // decided for each table by itself.
    ASSERT_TRUE(db->execute("UPDATE settings SET provider = 'openai', model = 'gpt-4o', openaiApiKey = 'k';"
                            "DELETE FROM transcript_settings;"));
  }
  restart();
  ASSERT_TRUE(unlock_now("pw"));
  EXPECT_EQ(recommendations, 1);  // a settings row exists: no recommendation asked
  auto db = inspect();
  EXPECT_EQ(count(*db, "SELECT count(*) FROM settings WHERE provider = 'openai' AND model = 'gpt-4o' AND "
                       "openaiApiKey = 'k'"),
            1);
  // The missing row was written again although the settings row beside it was left alone.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM transcript_settings WHERE provider = 'parakeet'"), 1);
}

TEST_F(UnlockTest, WithoutARecommendationTheSmallModelIsTheDefault) {
  // nullopt means that the recommender has no suggestion, which is not an error.
  recommendation = std::nullopt;
  ASSERT_TRUE(unlock_now("pw"));
  auto db = inspect();
  EXPECT_EQ(count(*db, "SELECT count(*) FROM settings WHERE model = 'qwen3.5:2b'"), 1);
}

TEST_F(UnlockTest, UnreadableSettingsFailTheUnlockAndCloseTheNotebook) {
  ASSERT_TRUE(unlock_now("pw"));
  {
    auto db = inspect();
    // A blob stands where text is expected, so reading the settings fails. The emptied second
    // table serves as a marker: its default row would be back if the unlock had gone past the
    // failure.
    ASSERT_TRUE(db->execute("UPDATE settings SET provider = X'00'; DELETE FROM transcript_settings;"));
  }
  restart();
  EXPECT_EQ(unlock_now("pw"), std::unexpected(std::string("Cannot read notebook settings")));
  EXPECT_FALSE(current().try_get());
  auto db = inspect();
  EXPECT_EQ(count(*db, "SELECT count(*) FROM transcript_settings"), 0);  // never reached
}

TEST_F(UnlockTest, AnUntrustworthySchemaHistoryRefusesTheOpen) {
  // Three ways for the history to disagree with the known migrations: a changed checksum, a
  // version that is not in the list, and a migration recorded as not finished.
  const std::vector<std::string> tampering = {
      "UPDATE _sqlx_migrations SET checksum = X'00' WHERE version = 20250916100000",
      "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
      "VALUES (20990101000000, 'newer', TRUE, X'00', 1)",
      "UPDATE _sqlx_migrations SET success = FALSE WHERE version = 20261020000000",
  };
  for (const std::string& tamper : tampering) {
    SCOPED_TRACE(tamper);
    std::filesystem::remove_all(data_dir());
    restart();
    ASSERT_TRUE(unlock_now("pw"));
    restart();
    {
      auto db = inspect();
      ASSERT_TRUE(db->execute(tamper));
    }
    // Read after the tampering connection is closed, so the comparison covers only what the
    // refused unlock does.
    const std::string before = read_file(notebook());
    EXPECT_EQ(unlock_now("pw"),
              std::unexpected(std::string("Could not open your notebook. It may be damaged or unavailable.")));
    EXPECT_FALSE(current().try_get());
    // The history is judged before anything is written: no missing migration is applied and no row
    // is repaired.
    EXPECT_EQ(read_file(notebook()), before);
  }
}

TEST_F(UnlockTest, TheOpenNotebookUsesItsPoolLimitsAndConnectionSettings) {
  ASSERT_TRUE(unlock_now("pw"));
  auto pool = current().try_get()->db_manager.pool();
  const PoolOptions& o = pool->options();
  // These limits explain the pool's behaviour under load: two loans at once, 30 s of waiting, 10
  // minutes idle and 30 minutes of life in all.
  EXPECT_EQ(o.max_connections, 2u);
  EXPECT_EQ(o.acquire_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(600));
  EXPECT_EQ(o.max_lifetime, std::chrono::seconds(1800));
  EXPECT_TRUE(o.test_before_acquire);
  EXPECT_EQ(pool->size(), 1u);  // only the connection the opening needed

  // Asked through the pool, because settings such as foreign_keys belong to a connection and not
  // to the file.
  auto settings = pool->with_connection([](Connection& db) -> std::expected<std::string, std::string> {
    std::string out;
    for (const char* pragma : {"foreign_keys", "cipher_memory_security", "temp_store", "secure_delete", "journal_mode"}) {
      auto stmt = db.prepare(std::format("PRAGMA {}", pragma));
      if (!stmt) return std::unexpected(stmt.error());
      // A failed step and a missing row both end the function with an error, so the comparison
      // below cannot pass by accident.
      if (auto row = stmt->step(); !row || !*row) return std::unexpected(std::string("no row"));
      out += stmt->column_text(0).value_or("?") + " ";
    }
    return out;
  });
  // The values come in the order of the list, each followed by a space, including the last. The 2
  // is temp_store in memory.
  EXPECT_EQ(settings, "1 1 2 1 delete ");
}

TEST_F(UnlockTest, CleanupCheckpointsAndClosesThePool) {
  ASSERT_TRUE(unlock_now("pw"));
  auto state = current().try_get();
  // Created after the unlock, so the exact list below holds the messages of the clean-up alone.
  common::log::CaptureSink capture;
  state->db_manager.cleanup();
  EXPECT_EQ(capture.messages("app_lib::database::manager"),
            (std::vector<std::string>{"Starting database cleanup...", "WAL checkpoint completed successfully",
                                      "Database connection pool closed"}));
  EXPECT_TRUE(state->db_manager.pool()->is_closed());
  EXPECT_EQ(state->db_manager.pool()->size(), 0u);

  // Emptied so that the warning can only come from the second clean-up.
  capture.clear();
  state->db_manager.cleanup();  // a second clean-up finds the pool closed and goes on
  EXPECT_TRUE(capture.contains(common::log::Level::warn, "app_lib::database::manager",
                               "WAL checkpoint failed (non-fatal): attempted to acquire a connection on a closed pool"));
}

}  // namespace
}  // namespace app_lib::database
