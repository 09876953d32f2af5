// The vault's notebook operations on real encrypted notebooks in a temporary
// data folder: status and policy, setting an old notebook aside, the
// new-notebook command, the unfinished-work check, the restart guard, the
// lock, and the clean-up the lock runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine_lock.h"
#include "audio/recording/statics.h"
#include "common/json.h"
#include "common/log_capture.h"
#include "confidential/lock_restart_window.h"
#include "confidential/session_store.h"
#include "confidential/vault.h"
#include "database/repositories/meeting.h"
#include "database/repositories/summary.h"
#include "database/unlock.h"
#include "shell/application.h"
#include "shell/config.h"
#include "shell/headless.h"
#include "shell/paths.h"
#include "summary/commands.h"
#include "summary/quit_guard.h"
#include "summary/service.h"
#include "support.h"

namespace app_lib::confidential::vault {
namespace {

namespace fs = std::filesystem;
using database::AppState;
using database::LocalAppStateSlot;
using vault_test::block_on;
using vault_test::entries;
using vault_test::open_notebook;
using vault_test::read_file;
using vault_test::TempDir;
using vault_test::write_file;

// Log target under which the clean-up's messages are captured. Tests compare the full list of
// messages for this target, so one more line logged there fails them.
constexpr std::string_view kManagerTarget = "app_lib::database::manager";

runtime::AsyncMutex& engine_lock() { return audio::engine_lock::ENGINE_LIFECYCLE_LOCK(); }

// Whether none of the three process-wide locks is held.
bool all_locks_free() {
  // Each try_lock answers at once, so a lock left behind gives false instead of hanging the test.
  // The guards that were obtained are dropped on return, which leaves the locks as they were
  // found.
  auto a = database::VAULT_OPERATION.try_lock();
  auto b = summary::commands::SUMMARY_START_LOCK.try_lock();
  auto c = engine_lock().try_lock();
  return a && b && c;
}
// This shows only that each lock is held, not by whom. It is meaningful here because a test runs
// one command at a time and nothing else competes for the locks.
bool all_locks_held() {
  return database::VAULT_OPERATION.is_locked() && summary::commands::SUMMARY_START_LOCK.is_locked() &&
         engine_lock().is_locked();
}

// Gives each test its own data folder and closes the notebooks it opened. The restart flags and
// the three locks belong to the whole process, so a test that leaves one set or held disturbs the
// tests after it.
class VaultTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path(); }
  fs::path notebook() const { return data() / "confidential-vault.sqlite"; }
  // The callback keeps `this` and asks for the folder at each call, so it must not be used after
  // the fixture is gone.
  AppDataDir data_dir() const {
    return [this]() -> std::expected<fs::path, std::string> { return data(); };
  }
  // The error text differs on purpose from the message the commands answer with, so a test can
  // tell that the inner reason is replaced and not passed on.
  static AppDataDir no_data_dir() {
    return []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no home")); };
  }

  // A notebook created and closed again, as a locked process finds it.
  void create_locked_notebook(std::string_view passphrase = "old secret") {
    // The state is closed here and then let go, so it needs no entry in `opened`. What remains is
    // the encrypted file alone, with no connection to it.
    auto state = open_notebook(notebook(), passphrase);
    state->db_manager.cleanup();
  }

  // Some tests close a notebook themselves, through the lock or a direct clean-up, so only pools
  // that are still open are cleaned up here. The two flags go back to false for the next test in
  // the process.
  void TearDown() override {
    for (auto& state : opened) {
      if (!state->db_manager.pool()->is_closed()) state->db_manager.cleanup();
    }
    RESTARTED_BY_LOCK.store(false);
    RESTARTING.store(false);
  }

  // Opens (creating) the notebook and registers it in `slot`.
  std::shared_ptr<AppState> unlock_into(LocalAppStateSlot& slot) {
    auto state = open_notebook(notebook());
    // Registered before the test makes its first check, so TearDown closes the notebook even when
    // an ASSERT ends the test early.
    opened.push_back(state);
    slot.manage(state);
    return state;
  }

  // Declared before `opened`, so it is destroyed after it: the fixture lets go of its notebooks
  // before the folder that holds their files.
  TempDir dir;
  std::vector<std::shared_ptr<AppState>> opened;
};

// --- Status and policy ---------------------------------------------------

TEST_F(VaultTest, StatusReadsOnlyTheFilesMetadata) {
  // Files to write as name and content, then the two answers that depend on them. The other three
  // status values are the same in every case.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    bool exists;
    bool legacy;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{{"confidential-vault.sqlite", ""}}, false, false},  // a zero-length file is no notebook
      {{{"confidential-vault.sqlite", "0123456789"}}, true, false},
      {{{"fennelstow.db", "x"}}, false, true},
      {{{"fennelstow.sqlite", ""}}, false, true},  // any size
      {{{"confidential-vault.sqlite", "x"}, {"fennelstow.db", ""}}, true, true},
  };
  // A slot with no state in it is what a locked process has. All cases can share it because asking
  // for the status puts nothing into it.
  LocalAppStateSlot locked;
  for (const auto& c : cases) {
    // A new folder for each case, so that a file written for one cannot make the next one answer
    // true.
    TempDir folder;
    for (const auto& [name, bytes] : c.files) write_file(folder / name, bytes);
    auto status = confidential_vault_status([&]() -> std::expected<fs::path, std::string> { return folder.path(); },
                                            locked);
    ASSERT_TRUE(status) << status.error();
    // The values stand in the order of the JSON form checked in the next test: exists, unlocked,
    // legacy_plaintext_exists, supported, restarted_by_lock.
    EXPECT_EQ(*status, (VaultStatus{c.exists, false, c.legacy, true, false})) << c.files.size();
  }
}

TEST_F(VaultTest, StatusOfAnOpenNotebookLeavesItsFileAlone) {
  LocalAppStateSlot slot;
  unlock_into(slot);
  // Both the bytes and the modification time are kept: equal bytes alone would not reveal a file
  // that was rewritten with the same content.
  const auto before = read_file(notebook());
  const auto mtime = fs::last_write_time(notebook());

  auto status = confidential_vault_status(data_dir(), slot);
  ASSERT_TRUE(status);
  // Comparing the compact text pins the key names and their order as well as the values.
  EXPECT_EQ(common::dump_compact(status->to_json()),
            R"({"exists":true,"unlocked":true,"legacy_plaintext_exists":false,"supported":true,"restarted_by_lock":false})");
  EXPECT_EQ(read_file(notebook()), before);
  EXPECT_EQ(fs::last_write_time(notebook()), mtime);

  // Raised after the notebook was opened, and the next status shows it, so the flag is read at
  // each call and not remembered from the unlock.
  RESTARTED_BY_LOCK.store(true);
  EXPECT_TRUE(confidential_vault_status(data_dir(), slot)->restarted_by_lock);
}

TEST_F(VaultTest, StatusWithoutADataFolder) {
  LocalAppStateSlot slot;
  EXPECT_EQ(confidential_vault_status(no_data_dir(), slot), std::unexpected(std::string("Cannot locate your notebook")));
}

// The whole policy is compared as text, so a change of wording, key order or list order has to be
// made here too. The neighbouring literals join into one line of JSON without added spaces.
TEST_F(VaultTest, PolicyIsFixed) {
  EXPECT_EQ(common::dump_compact(confidential_get_policy()),
            R"({"audio_written_to_disk":false,"transcript_written_to_disk":false,"transcript_visible_in_ui":false,)"
            R"("telemetry_enabled":false,"transcript_retention":"Held in memory only until you save your notes, )"
            R"(discard the session, lock Fennelstow, or quit. Never stored in your notebook.",)"
            R"("scrubbed_before_llm":["email addresses","web addresses","phone numbers",)"
            R"("government ID and card numbers","long account-style numbers"],)"
            R"("stored_artifacts":["session title and date","generated notes and your edits"]})");
}

// --- Setting an old notebook aside ------------------------------------------

SetAsideOps at_nanos(std::int64_t nanos) {
  // Only the clock is replaced. The rename keeps its default, which really moves files, unless a
  // test sets its own. The number becomes the folder's suffix: 42 gives `vault-set-aside-42`.
  SetAsideOps ops;
  ops.since_epoch = [nanos]() -> std::expected<std::chrono::nanoseconds, std::string> {
    return std::chrono::nanoseconds(nanos);
  };
  return ops;
}

TEST_F(VaultTest, SetAsideMovesOnlyTheNotebookFilesThatExist) {
  // Two of the four possible notebook files exist, so the missing journal and shared-memory files
  // must be passed over without an error. The window file and the models folder lie beside them to
  // show that other entries stay.
  write_file(data() / "confidential-vault.sqlite", "main");
  write_file(data() / "confidential-vault.sqlite-wal", "wal");
  write_file(data() / "lock-restart-window.json", "{}");
  fs::create_directory(data() / "models");

  // The nanoseconds go into the folder name undivided, so all 19 digits appear in it.
  auto moved = set_vault_aside(data(), at_nanos(1700000000123456789));
  ASSERT_TRUE(moved) << moved.error();
  const fs::path folder = data() / "vault-set-aside-1700000000123456789";
  ASSERT_EQ(*moved, folder);
  // Listing the whole folder catches both a file that should have stayed and a notebook file that
  // was left behind.
  EXPECT_EQ(entries(data()), (std::set<std::string>{"vault-set-aside-1700000000123456789", "lock-restart-window.json",
                                                    "models"}));
  EXPECT_EQ(entries(folder), (std::set<std::string>{"confidential-vault.sqlite", "confidential-vault.sqlite-wal"}));
  EXPECT_EQ(read_file(folder / "confidential-vault.sqlite"), "main");
  EXPECT_EQ(read_file(folder / "confidential-vault.sqlite-wal"), "wal");
}

TEST_F(VaultTest, SetAsideWithNothingToMoveCreatesNoFolder) {
  write_file(data() / "fennelstow.db", "legacy stays");
  // Counts the clock reads, to show that the search for files comes first: with none to move,
  // neither a time nor a folder name is needed.
  int clock_reads = 0;
  SetAsideOps ops;
  ops.since_epoch = [&]() -> std::expected<std::chrono::nanoseconds, std::string> {
    ++clock_reads;
    return std::chrono::nanoseconds(1);
  };
  auto moved = set_vault_aside(data(), ops);
  ASSERT_TRUE(moved);
  // A success that holds no path means that nothing was moved, which callers can tell apart from a
  // failure.
  EXPECT_EQ(*moved, std::nullopt);
  EXPECT_EQ(clock_reads, 0);
  EXPECT_EQ(entries(data()), std::set<std::string>{"fennelstow.db"});
}

TEST_F(VaultTest, SetAsideIsAllOrNothing) {
  // The main file and the three companions SQLite may keep beside it. All four are written, so a
  // failure in the middle leaves some moved and some not.
  const std::vector<std::string> names = {"confidential-vault.sqlite", "confidential-vault.sqlite-journal",
                                          "confidential-vault.sqlite-wal", "confidential-vault.sqlite-shm"};
  struct Case {
    std::string name;
    // Counts every call of the replaced rename, including those that move files back.
    int fail_at;          // rename (1-based) that fails, 0 for none
    bool fail_move_back;  // moving back fails too
    bool clock_fails;
    bool folder_exists;
    std::string error;
    // True only where the folder was there before the call. A folder the operation made itself is
    // removed again when it fails, but one it found is left alone.
    bool folder_left;
  };
  // In the first case calls 1 and 2 succeed, call 3 fails, and calls 4 and 5 bring the two moved
  // files back. In the second nothing has moved yet, so only the new folder has to go. The last
  // two stop before the first move.
  const std::vector<Case> cases = {
      {"third move fails", 3, false, false, false,
       "Could not set the old notebook aside. Your notebook was left as it was.", false},
      {"first move fails", 1, false, false, false,
       "Could not set the old notebook aside. Your notebook was left as it was.", false},
      {"clock before the epoch", 0, false, true, false, "Cannot read the system clock", false},
      {"folder already there", 0, false, false, true, "Could not set the old notebook aside", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    // The content names its file, so a file brought back under another file's name would be
    // noticed.
    for (const auto& name : names) write_file(folder / name, "bytes of " + name);
    const fs::path aside = folder / "vault-set-aside-42";
    if (c.folder_exists) fs::create_directory(aside);

    int renames = 0;
    // The fixed 42 is what makes the folder name known in advance, so that the test can create it
    // beforehand or look for it afterwards.
    SetAsideOps ops = at_nanos(42);
    // The callback's own error text does not come out: the expected answer is the general message
    // about the system clock.
    if (c.clock_fails) {
      ops.since_epoch = []() -> std::expected<std::chrono::nanoseconds, std::string> {
        return std::unexpected(std::string("before the epoch"));
      };
    }
    // A failing call returns its error without touching the disk. The others do the real move, so
    // the checks below look at real files.
    ops.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
      ++renames;
      if (renames == c.fail_at) return std::make_error_code(std::errc::io_error);
      // The form of rename that takes an error code does not throw, so a real failure reaches the
      // operation in the same way as an injected one.
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };

    EXPECT_EQ(set_vault_aside(folder.path(), ops), std::unexpected(c.error));
    for (const auto& name : names) EXPECT_EQ(read_file(folder / name), "bytes of " + name) << name;
    EXPECT_EQ(fs::exists(aside), c.folder_left);
  }
}

TEST_F(VaultTest, SetAsideNeverDropsAFileItCannotMoveBack) {
  write_file(data() / "confidential-vault.sqlite", "main");
  write_file(data() / "confidential-vault.sqlite-wal", "wal");
  int renames = 0;
  SetAsideOps ops = at_nanos(7);
  // Call 1 moves the main file, call 2 fails for the write-ahead log, and call 3 fails to bring
  // the main file back. Removing the folder with its content at that point would destroy the only
  // copy of the notebook.
  ops.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    ++renames;
    if (renames >= 2) return std::make_error_code(std::errc::io_error);  // the second move and the way back
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  EXPECT_EQ(set_vault_aside(data(), ops),
            std::unexpected(std::string("Could not set the old notebook aside. Your notebook was left as it was.")));
  // The folder stays with the file that could not come back.
  EXPECT_EQ(read_file(data() / "vault-set-aside-7" / "confidential-vault.sqlite"), "main");
  // The second move failed before it changed anything, so the write-ahead log is still in its
  // first place.
  EXPECT_EQ(read_file(data() / "confidential-vault.sqlite-wal"), "wal");
}

// --- New notebook ---------------------------------------------------------------

TEST_F(VaultTest, NewNotebookSetsTheOldOneAsideAndTheNextUnlockCreatesAnother) {
  create_locked_notebook("old secret");
  // Read after the notebook was closed, so no later write can make these bytes differ from the
  // file that is moved.
  const std::string old_bytes = read_file(notebook());
  auto locked = std::make_shared<LocalAppStateSlot>();

  NewVaultContext context{locked, data_dir(), at_nanos(1234)};
  // An expected<void> without an error is the success value; comparing with it prints the error
  // text when the command fails.
  ASSERT_EQ(block_on(confidential_start_new_vault(context)), (std::expected<void, std::string>{}));
  EXPECT_FALSE(fs::exists(notebook()));
  const fs::path aside = data() / "vault-set-aside-1234" / "confidential-vault.sqlite";
  // The same encrypted bytes under a new path: the file was moved, not written again or given
  // another key.
  EXPECT_EQ(read_file(aside), old_bytes);
  EXPECT_FALSE(confidential_vault_status(data_dir(), *locked)->exists);

  // A new passphrase now creates a new notebook in its place.
  database::UnlockContext unlock;
  // A plain pointer to the slot that `locked` owns, so `locked` has to live until the unlock is
  // finished.
  unlock.app_state = locked.get();
  unlock.app_data_dir = data_dir();
  // Answers success without doing anything, so the unlock changes no setting of the test process.
  unlock.disable_dumps = []() -> std::expected<void, std::string> { return {}; };
  // A fixed answer keeps the result independent of the machine the test runs on.
  unlock.recommend_notes_model = [] { return std::optional<std::string>("qwen3.5:2b"); };
  ASSERT_EQ(block_on(database::confidential_unlock_vault(unlock, "new secret")), (std::expected<void, std::string>{}));
  // The unlock puts its new state into the same slot. It is registered in `opened` at once,
  // because this state was not made by unlock_into.
  ASSERT_TRUE(locked->try_get());
  opened.push_back(locked->try_get());
  EXPECT_NE(read_file(notebook()), old_bytes);

  // The old notebook is intact and still opens with its own passphrase.
  auto old_state = open_notebook(aside, "old secret");
  opened.push_back(old_state);
}

TEST_F(VaultTest, NewNotebookRefusals) {
  // Open: nothing moves.
  auto open_slot = std::make_shared<LocalAppStateSlot>();
  unlock_into(*open_slot);
  // The names are taken while the notebook is open, when companion files may lie beside it, so the
  // comparison does not assume which ones there are.
  const auto before = entries(data());
  EXPECT_EQ(block_on(confidential_start_new_vault(NewVaultContext{open_slot, data_dir(), at_nanos(1)})),
            std::unexpected(std::string("Lock your notebook before starting a new one.")));
  EXPECT_EQ(entries(data()), before);

  // With an empty slot the first refusal no longer applies, so the command gets as far as asking
  // for the data folder and fails there.
  auto locked = std::make_shared<LocalAppStateSlot>();
  EXPECT_EQ(block_on(confidential_start_new_vault(NewVaultContext{locked, no_data_dir(), at_nanos(1)})),
            std::unexpected(std::string("Cannot locate your notebook")));
}

TEST_F(VaultTest, NewNotebookWithNothingThereAnswersNull) {
  auto locked = std::make_shared<LocalAppStateSlot>();
  EXPECT_EQ(block_on(confidential_start_new_vault(NewVaultContext{locked, data_dir(), at_nanos(1)})),
            (std::expected<void, std::string>{}));
  // Success alone would not show it: an empty folder means that no set-aside folder was made for
  // nothing.
  EXPECT_TRUE(entries(data()).empty());
}

TEST_F(VaultTest, NewNotebookPassesTheSetAsideFailureOnAndLeavesTheFiles) {
  create_locked_notebook();
  const std::string old_bytes = read_file(notebook());
  SetAsideOps ops = at_nanos(5);
  // Every rename fails, so the first move already stops the operation and there is nothing to
  // bring back.
  ops.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  auto locked = std::make_shared<LocalAppStateSlot>();
  EXPECT_EQ(block_on(confidential_start_new_vault(NewVaultContext{locked, data_dir(), ops})),
            std::unexpected(std::string("Could not set the old notebook aside. Your notebook was left as it was.")));
  EXPECT_EQ(read_file(notebook()), old_bytes);
  // The folder made for the move is gone again, so a failed attempt leaves no empty folder behind.
  EXPECT_FALSE(fs::exists(data() / "vault-set-aside-5"));
  // The failure path has to release its locks too, or the next lock or unlock would wait for ever.
  EXPECT_TRUE(all_locks_free());
}

// --- Unfinished work ---------------------------------------------------------------

WorkSources sources_with(bool recording, bool active, bool generations, std::vector<std::string> pending,
                         std::vector<std::string> held) {
  // Each callback holds its own copy of its answer, so the result can be stored in a table after
  // the arguments are gone.
  WorkSources s;
  s.is_recording = [recording] { return recording; };
  s.has_active_transcript = [active] { return active; };
  s.has_active_generations = [generations] { return generations; };
  s.pending_meeting_ids = [pending] { return pending; };
  s.held_transcript_ids = [held] { return held; };
  return s;
}

TEST_F(VaultTest, UnfinishedWorkTakesTheFirstThatHolds) {
  using W = UnfinishedWork;
  struct Case {
    WorkSources sources;
    std::optional<W> expected;
  };
  // The order is session, then notes, then unsaved. A queued meeting together with a held
  // transcript gives Notes, and Unsaved comes out only when nothing before it holds. A WorkSources
  // with no callbacks set counts as no work, so each must be tested before it is called.
  const std::vector<Case> cases = {
      {sources_with(false, false, false, {}, {}), std::nullopt},
      {WorkSources{}, std::nullopt},
      {sources_with(true, true, true, {"m"}, {"h"}), W::Session},  // recording and notes together
      {sources_with(false, true, false, {}, {}), W::Session},
      {sources_with(false, false, true, {}, {}), W::Notes},
      {sources_with(false, false, false, {"queued"}, {"h"}), W::Notes},
      {sources_with(false, false, false, {}, {"h"}), W::Unsaved},  // locked: no query can clear it
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The null state stands for a locked notebook, so the held transcripts are judged without a
    // query.
    EXPECT_EQ(block_on(unfinished_work(cases[i].sources, nullptr)), cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(unfinished_work_name(W::Session), "session");
  EXPECT_EQ(unfinished_work_name(W::Notes), "notes");
  EXPECT_EQ(unfinished_work_name(W::Unsaved), "unsaved");
}

TEST_F(VaultTest, UnsavedHeldTranscriptAsksTheNotebook) {
  LocalAppStateSlot slot;
  auto state = unlock_into(slot);
  using database::repositories::MeetingsRepository;
  using database::repositories::SummaryProcessesRepository;
  auto setup = state->db_manager.pool()->with_connection([](database::Connection& db) -> std::expected<void, std::string> {
    // Two start times 100 seconds apart, so the second run of `m-pending` is later than the one it
    // replaces.
    const auto t1 = *common::DateTimeUtc::from_unix(1700000000);
    const auto t2 = *common::DateTimeUtc::from_unix(1700000100);
    // All three meetings exist, but `m-none` never gets a run. It shows that a meeting without
    // notes counts as unsaved even though its row is there.
    for (const char* id : {"m-saved", "m-pending", "m-none"}) {
      if (auto made = MeetingsRepository::create_meeting(db, id, "Meeting", t1); !made) return made;
    }
    for (const char* id : {"m-saved", "m-pending"}) {
      if (auto run = SummaryProcessesRepository::create_or_reset_process(db, id, t1); !run) return run;
      auto done = SummaryProcessesRepository::update_process_completed(db, id, t1, R"({"markdown":"notes"})", 1, 0.5,
                                                                       "builtin-ai");
      // Two things can go wrong: the call itself fails, or it succeeds and answers false. Either
      // would leave a meeting without its finished run and spoil the cases below.
      if (!done || !*done) return std::unexpected(std::string("run not completed"));
    }
    // Regenerating: pending again, the earlier notes kept as the result.
    return SummaryProcessesRepository::create_or_reset_process(db, "m-pending", t2);
  });
  ASSERT_TRUE(setup) << setup.error();

  using Held = std::vector<std::string>;
  // The held ids are tried in their own order and the first unsaved one is the answer. In the last
  // case `m-saved` is passed over and `m-none` is returned before `m-pending` is reached.
  const std::vector<std::pair<Held, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{"m-saved"}, std::nullopt},
      {{"m-pending"}, "m-pending"},
      {{"m-none"}, "m-none"},
      {{"m-saved", "m-none", "m-pending"}, "m-none"},
  };
  for (const auto& [held, expected] : cases) {
    EXPECT_EQ(block_on(unsaved_held_transcript(sources_with(false, false, false, {}, held), state)), expected);
  }
  // With the notebook open, a held transcript whose notes are saved does not stop the lock. With a
  // null state the same kind of list would give Unsaved.
  EXPECT_EQ(block_on(unfinished_work(sources_with(false, false, false, {}, {"m-saved"}), state)), std::nullopt);

  // A query that fails counts as unsaved.
  state->db_manager.cleanup();
  // The same id passed while the pool was open. When the notebook cannot be asked, the answer
  // leans towards keeping the transcript, since a lock would discard it.
  EXPECT_EQ(block_on(unsaved_held_transcript(sources_with(false, false, false, {}, {"m-saved"}), state)), "m-saved");
}

TEST_F(VaultTest, TheDefaultSourcesReadTheSessionStore) {
  // These sources read stores shared by the whole process, so the test starts by checking that
  // they are empty and must empty them again.
  const WorkSources sources = default_work_sources();
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), std::nullopt);

  ASSERT_TRUE(confidential::begin_session());
  // The stored text makes the session count as active work, although no recording is running.
  ASSERT_TRUE(confidential::record_segment(confidential::StoredSegment{"held words", 1, 0.0, 1.5}));
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), UnfinishedWork::Session);

  // The transcript is now held under its meeting id and no longer active, so the answer changes
  // from Session to Unsaved. The null state means that no saved notes can be looked up for it.
  confidential::finalize_active_session("meeting-held");
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), UnfinishedWork::Unsaved);

  // The lock's own discard, as bound to an application, empties the store.
  auto runtime = runtime::Runtime::multi_thread();
  shell::Application app(shell::default_config(), shell::fixed_paths(data(), data() / "config"),
                         std::make_shared<shell::HeadlessBackend>(), runtime.handle());
  LockContext context = app_lock_context(app.handle());
  // Only this one callback is run, not the whole lock, so no restart is started inside the test.
  context.discard_all();
  EXPECT_TRUE(confidential::held_transcript_ids().empty());
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), std::nullopt);
  runtime.shutdown();
}

TEST_F(VaultTest, TheDefaultSourcesAskTheRecordingTheNoteRunsAndTheQueue) {
  const WorkSources sources = default_work_sources();
  // An unset callback counts as no work, so a source that was forgotten would let the lock through
  // unnoticed. The checks below could not show that for every source.
  EXPECT_TRUE(sources.is_recording);
  EXPECT_TRUE(sources.has_active_transcript);
  EXPECT_TRUE(sources.has_active_generations);
  EXPECT_TRUE(sources.pending_meeting_ids);
  EXPECT_TRUE(sources.held_transcript_ids);
  ASSERT_EQ(block_on(unfinished_work(sources, nullptr)), std::nullopt);

  using summary::service::SummaryService;
  // Kept in a variable because the token is registered and later cleaned up with the same id and
  // the same start time.
  const auto start = common::DateTimeUtc::now();
  (void)SummaryService::register_cancellation_token("m-writing", start, "builtin-ai");
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), UnfinishedWork::Notes);
  // A recording decides before the notes, even one that has stored nothing.
  audio::recording::IS_RECORDING.store(true);
  EXPECT_FALSE(confidential::has_active_transcript());
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), UnfinishedWork::Session);
  // Lowered by hand because TearDown does not touch this flag, and it would make later tests see a
  // running recording.
  audio::recording::IS_RECORDING.store(false);
  SummaryService::cleanup_cancellation_token("m-writing", start);
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), std::nullopt);

  // A meeting only queued in the front end still holds the lock back.
  (void)summary::quit_guard::notes_set_queued_jobs({"m-queued"});
  // The queue alone gives Notes here, since the token is gone. The empty list that follows
  // replaces the queue, which clears it.
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), UnfinishedWork::Notes);
  (void)summary::quit_guard::notes_set_queued_jobs({});
  EXPECT_EQ(block_on(unfinished_work(sources, nullptr)), std::nullopt);
}

// --- Restart guard ---------------------------------------------------------------

boost::asio::awaitable<void> take_guards(std::shared_ptr<std::promise<RestartGuards>> out) {
  // The guards travel through the promise to the waiting test thread. The coroutine keeps its own
  // share of the promise, so it stays valid however long the locks take.
  out->set_value(co_await guard_restart());
}

// Asks every 2 ms and gives up after 60 seconds. The long limit costs nothing when all is well and
// only keeps a broken test from hanging.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(VaultTest, GuardRestartTakesTheLocksInOrderAndReleasesThemAnywhere) {
  auto runtime = runtime::Runtime::multi_thread();
  // Taking the middle lock first stops guard_restart halfway, which makes the order visible: the
  // lock before it must be held and the one after it still free.
  auto summary = runtime.block_on(summary::commands::SUMMARY_START_LOCK.lock());

  auto promise = std::make_shared<std::promise<RestartGuards>>();
  auto result = promise->get_future();
  runtime.spawn(take_guards(promise));

  // Holding the vault operation lock, it waits for the summary start lock
  // and has not touched the engine lock.
  ASSERT_TRUE(eventually([] { return summary::commands::SUMMARY_START_LOCK.waiting() == 1; }));
  // If the engine lock were taken first, this pair of checks would come out the other way round.
  // Code that takes several of these locks has to keep one order, or two tasks could wait for each
  // other.
  EXPECT_TRUE(database::VAULT_OPERATION.is_locked());
  EXPECT_FALSE(engine_lock().is_locked());

  // Lets the waiting coroutine take this lock, go on to the engine lock and deliver the guards.
  summary.unlock();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  RestartGuards guards = result.get();
  EXPECT_TRUE(all_locks_held());

  // The guards are moved into another thread and destroyed at the end of its body. join returns
  // after that, so the locks must be free by the next check: releasing them is not tied to the
  // thread that took them.
  std::thread([held = std::move(guards)]() mutable { RestartGuards dropped = std::move(held); }).join();
  EXPECT_TRUE(all_locks_free());
  runtime.shutdown();
}

// --- Lock ---------------------------------------------------------------------------------

struct LockProbe {
  std::vector<std::string> calls;
  // Keeps the guards after the command has returned, so the locks stay held until the test resets
  // this.
  std::optional<RestartGuards> guards;
  bool held_at_restart = false;

  // The callbacks keep `this`, so the probe must live as long as the context is in use.
  LockContext context(std::shared_ptr<const database::AppStateSlot> slot, WorkSources work) {
    LockContext c;
    c.app_state = std::move(slot);
    c.work = std::move(work);
    c.discard_all = [this] { calls.push_back("discard_all"); };
    c.remember_window = [this] { calls.push_back("remember_window"); };
    c.raise_restarting = [this] { calls.push_back("raise_restarting"); };
    c.restart = [this](RestartGuards g) {
      calls.push_back("restart");
      // Looked at while the restart callback runs and before the guards are moved, because that is
      // the moment at which the locks have to be held.
      held_at_restart = all_locks_held();
      guards = std::move(g);
    };
    return c;
  }
};

TEST_F(VaultTest, LockRefusesWhileWorkIsUnfinishedAndChangesNothing) {
  auto slot = std::make_shared<LocalAppStateSlot>();
  auto state = unlock_into(*slot);
  // One source at a time, so each is shown to be enough on its own. The meeting `m-x` has no row
  // in this notebook, so the query finds no notes for it.
  const std::vector<WorkSources> unfinished = {
      sources_with(true, false, false, {}, {}),         // a recording runs
      sources_with(false, true, false, {}, {}),         // the active session holds text
      sources_with(false, false, true, {}, {}),         // notes being written
      sources_with(false, false, false, {"m1"}, {}),    // notes queued
      sources_with(false, false, false, {}, {"m-x"}),   // held transcript without saved notes
  };
  common::log::CaptureSink capture;
  for (std::size_t i = 0; i < unfinished.size(); ++i) {
    LockProbe probe;
    EXPECT_EQ(block_on(confidential_lock_vault(probe.context(slot, unfinished[i]))),
              std::unexpected(std::string("Finish or discard pending meeting notes before locking your notebook.")))
        << "case " << i;
    // The check comes before the first callback: a refused lock has discarded no transcript and
    // saved no window frame.
    EXPECT_TRUE(probe.calls.empty());
    EXPECT_TRUE(all_locks_free());
  }
  // The notebook stays open and usable.
  EXPECT_FALSE(state->db_manager.pool()->is_closed());
  // A real query shows more than the flag: the pool still hands out a working connection.
  vault_test::execute(*state, "SELECT count(*) FROM meetings");
  EXPECT_TRUE(capture.messages(kManagerTarget).empty());
  EXPECT_FALSE(RESTARTING.load());
}

TEST_F(VaultTest, LockClosesTheNotebookThenRestartsHoldingTheLocks) {
  auto slot = std::make_shared<LocalAppStateSlot>();
  auto state = unlock_into(*slot);
  common::log::CaptureSink capture;
  LockProbe probe;
  ASSERT_EQ(block_on(confidential_lock_vault(probe.context(slot, sources_with(false, false, false, {}, {})))),
            (std::expected<void, std::string>{}));

  // Transcripts are discarded first and the restart comes last, when nothing is left to do in this
  // process.
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"discard_all", "remember_window", "raise_restarting", "restart"}));
  EXPECT_TRUE(probe.held_at_restart);
  // The command has returned, but the probe still owns the guards. No unlock or recording can
  // begin between the lock and the restart.
  EXPECT_TRUE(all_locks_held());
  EXPECT_TRUE(state->db_manager.pool()->is_closed());
  EXPECT_EQ(capture.messages(kManagerTarget),
            (std::vector<std::string>{"Starting database cleanup...", "WAL checkpoint completed successfully",
                                      "Database connection pool closed"}));
  // A query after the lock fails rather than reopening the notebook.
  auto after = state->db_manager.pool()->with_connection(
      [](database::Connection& db) -> std::expected<void, std::string> { return db.execute("SELECT 1"); });
  // A closed pool answers with its own fixed error, so work that arrives late cannot bring the
  // notebook back.
  EXPECT_EQ(after, std::unexpected(std::string(database::kPoolClosed)));

  probe.guards.reset();
  EXPECT_TRUE(all_locks_free());
}

TEST_F(VaultTest, LockWhileLockedSkipsTheCleanupAndStillRestarts) {
  auto locked = std::make_shared<LocalAppStateSlot>();
  common::log::CaptureSink capture;
  LockProbe probe;
  // With no callbacks in the work sources nothing counts as unfinished, so the lock goes through.
  LockContext context = probe.context(locked, WorkSources{});
  context.raise_restarting = nullptr;  // the real flag
  ASSERT_EQ(block_on(confidential_lock_vault(std::move(context))), (std::expected<void, std::string>{}));
  // One entry fewer than in the test before, because the callback that records the raise was
  // removed.
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"discard_all", "remember_window", "restart"}));
  EXPECT_TRUE(RESTARTING.load(std::memory_order_acquire));
  // With no state in the slot there is no pool to close, so the clean-up logs nothing.
  EXPECT_TRUE(capture.messages(kManagerTarget).empty());
  probe.guards.reset();
  EXPECT_TRUE(all_locks_free());
}

// --- The clean-up the lock runs ------------------------------------------------------

// A notebook in write-ahead-log mode with frames not yet checkpointed.
std::shared_ptr<AppState> wal_notebook(const fs::path& path) {
  // The state has to stay open for as long as the frames are needed: SQLite normally checkpoints
  // and removes the log when the last connection closes.
  auto state = open_notebook(path);
  vault_test::execute(*state, "PRAGMA journal_mode=WAL");
  vault_test::execute(*state, "CREATE TABLE probe(x); INSERT INTO probe VALUES (1), (2), (3)");
  return state;
}

TEST_F(VaultTest, CleanupEmptiesTheWriteAheadLog) {
  auto state = wal_notebook(notebook());
  opened.push_back(state);
  const fs::path wal = data() / "confidential-vault.sqlite-wal";
  // Makes sure there is something to empty. Without frames in the log the final check would pass
  // even if no checkpoint had run.
  ASSERT_GT(fs::file_size(wal), 0u);

  common::log::CaptureSink capture;
  state->db_manager.cleanup();
  EXPECT_EQ(capture.messages(kManagerTarget),
            (std::vector<std::string>{"Starting database cleanup...", "WAL checkpoint completed successfully",
                                      "Database connection pool closed"}));
  // Both results are right: the checkpoint cuts the log to zero bytes, and closing the last
  // connection may then remove the file.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  EXPECT_TRUE(state->db_manager.pool()->is_closed());
}

TEST_F(VaultTest, CleanupReportsACheckpointBlockedByAReaderAndStillCloses) {
  auto state = wal_notebook(notebook());
  opened.push_back(state);
  // The pool's connections give up on a busy lock at once, so the blocked
  // checkpoint answers without waiting out the usual time-out.
  {
    // Both connections are held at the same time, so they are two different ones; taken one after
    // the other, the same one could come back twice. The block returns them before the clean-up
    // needs them.
    auto first = state->db_manager.pool()->acquire();
    auto second = state->db_manager.pool()->acquire();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->execute("PRAGMA busy_timeout=0"));
    ASSERT_TRUE((*second)->execute("PRAGMA busy_timeout=0"));
  }
  // A reader outside the pool holds a snapshot while more frames are written.
  auto reader = database::Connection::open_keyed(notebook(), vault_test::bytes_of("pw"));
  ASSERT_TRUE(reader);
  // BEGIN alone takes no snapshot in SQLite. The SELECT starts the read, and the open transaction
  // then keeps that view of the log in use.
  ASSERT_TRUE((*reader)->execute("BEGIN; SELECT count(*) FROM probe;"));
  // These frames come after the reader's snapshot, so the checkpoint cannot finish with the whole
  // log while the reader is there.
  vault_test::execute(*state, "INSERT INTO probe VALUES (4), (5)");

  common::log::CaptureSink capture;
  state->db_manager.cleanup();
  const auto messages = capture.messages(kManagerTarget);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Starting database cleanup...");
  // Only the start is compared, since the text after it varies with the number of frames in the
  // log.
  EXPECT_TRUE(messages[1].starts_with("WAL checkpoint failed (non-fatal): checkpoint incomplete: busy 1, ")) << messages[1];
  // A checkpoint that fails is a warning and not an error: the frames stay in the log file, from
  // which SQLite reads them at the next open.
  EXPECT_TRUE(capture.contains(common::log::Level::warn, kManagerTarget, messages[1]));
  EXPECT_EQ(messages[2], "Database connection pool closed");
  EXPECT_TRUE(state->db_manager.pool()->is_closed());
  // The reader lets go only after the checks, so the checkpoint was blocked during the whole
  // clean-up.
  ASSERT_TRUE((*reader)->execute("COMMIT"));
}

}  // namespace
}  // namespace app_lib::confidential::vault
