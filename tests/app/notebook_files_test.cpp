// The notebook as the application makes it through its own commands: the
// default notes model of a new notebook, and the modes of everything the
// application keeps in its data folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <format>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "database/app_state.h"
#include "database/manager.h"
#include "parakeet_engine/parakeet_engine.h"
#include "support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using common::log::CaptureSink;

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::string_view kPassphrase = "correct horse battery staple";

std::string unlock_args() { return R"({"passphrase":")" + std::string(kPassphrase) + R"("})"; }

// The notes model stored in the open notebook, read through the command.
std::string stored_notes_model(app_test::HeadlessApp& app) {
  auto config = app.call("api_get_model_config");
  if (!config) return "error: " + config.error();
  if (!config->is_object()) return "no settings";
  return (*config)["model"].get<std::string>();
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every file and folder under `dir` whose mode is not private, as
// "path mode" lines; the folder itself included.
std::vector<std::string> open_to_others(const fs::path& dir) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& path) {
    const bool folder = fs::is_directory(fs::symlink_status(path));
    const mode_t wanted = folder ? 0700 : 0600;
    if (mode_of(path) != wanted) found.push_back(std::format("{} {:o}", path.string(), mode_of(path)));
  };
  check(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) check(entry.path());
  return found;
}

class NotebookFilesTest : public ::testing::Test {
 protected:
  // The usual desktop mask: a file made without an explicit mode would be
  // readable to everyone.
  void SetUp() override {
    saved_mask_ = ::umask(022);
    // The engine is process-wide: each application here makes its own.
    parakeet_engine::reset_for_testing();
  }
  void TearDown() override { ::umask(saved_mask_); }

  // The default services, with this machine's memory as the test says.
  Services services() {
    Services s = default_services();
    s.total_memory_bytes = [memory = memory_] { return memory->load(); };
    return s;
  }

  // Until the start-up tasks have made their folders.
  bool started(const CaptureSink& sink, const fs::path& data) {
    auto log = sink.messages("app_lib");
    auto has = [&](std::string_view m) { return std::ranges::find(log, m) != log.end(); };
    return (has("ModelManager initialized successfully at startup") ||
            has("ModelManager will be lazy-initialized on first use")) &&
           fs::is_directory(data / "models" / "parakeet");
  }

  std::shared_ptr<std::atomic<std::uint64_t>> memory_ = std::make_shared<std::atomic<std::uint64_t>>(8 * kGiB);
  mode_t saved_mask_ = 0;
};

TEST_F(NotebookFilesTest, ANewNotebooksNotesModelFollowsTheMachinesMemory) {
  struct Case {
    std::uint64_t memory;
    std::string model;
  };
  for (const Case& c : {Case{8 * kGiB, "qwen3.5:2b"}, Case{16 * kGiB, "qwen3.5:4b"}}) {
    SCOPED_TRACE(c.model);
    app_test::HeadlessApp app;
    memory_->store(c.memory);
    app.build(services());
    app.start();
    ASSERT_EQ(app.call("confidential_unlock_vault", nlohmann::ordered_json::parse(unlock_args())),
              app_lib::shell::CommandResult(nullptr));
    EXPECT_EQ(stored_notes_model(app), c.model);
  }

  // The fresh-notebook command writes the same default where none is left.
  app_test::HeadlessApp app;
  memory_->store(8 * kGiB);
  app.build(services());
  app.start();
  ASSERT_EQ(app.call("confidential_unlock_vault", nlohmann::ordered_json::parse(unlock_args())),
            app_lib::shell::CommandResult(nullptr));
  EXPECT_EQ(stored_notes_model(app), "qwen3.5:2b");
  auto state = app.handle().try_state<database::AppState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->db_manager.pool()->with_connection(
      [](database::Connection& c) { return c.execute("DELETE FROM settings"); }));
  memory_->store(14 * kGiB);
  EXPECT_EQ(app.call("initialize_fresh_database"), app_lib::shell::CommandResult(nullptr));
  EXPECT_EQ(stored_notes_model(app), "qwen3.5:4b");
}

TEST_F(NotebookFilesTest, EverythingTheApplicationKeepsInItsDataFolderIsPrivate) {
  CaptureSink sink;
  app_test::HeadlessApp app;
  const fs::path data = app.data_dir();
  const fs::path notebook = data / std::string(database::kNotebookFileName);
  app.build(services());
  app.start();
  ASSERT_TRUE(app_test::eventually([&] { return started(sink, data); }));
  ASSERT_EQ(app.call("confidential_unlock_vault", nlohmann::ordered_json::parse(unlock_args())),
            app_lib::shell::CommandResult(nullptr));
  ASSERT_TRUE(app.call("api_save_model_config", nlohmann::ordered_json::parse(
                                                    R"({"provider":"builtin-ai","model":"qwen3.5:2b",)"
                                                    R"("whisperModel":"large-v3"})")));
  ASSERT_TRUE(fs::exists(notebook));

  // The journals, looked at while they exist: the rollback journal inside a
  // write, then the write-ahead log and its index once the notebook uses them.
  auto state = app.handle().try_state<database::AppState>();
  ASSERT_TRUE(state);
  std::vector<std::string> journals;
  auto seen = state->db_manager.pool()->with_connection([&](database::Connection& c) -> std::expected<void, std::string> {
    if (auto done = c.execute("BEGIN IMMEDIATE; UPDATE settings SET whisperModel = 'base' WHERE id = '1'"); !done) {
      return done;
    }
    journals.push_back(std::format("-journal {:o}", mode_of(fs::path(notebook).concat("-journal"))));
    if (auto done = c.execute("ROLLBACK; PRAGMA journal_mode = WAL"); !done) return done;
    if (auto done = c.execute("UPDATE settings SET whisperModel = 'base' WHERE id = '1'"); !done) return done;
    journals.push_back(std::format("-wal {:o}", mode_of(fs::path(notebook).concat("-wal"))));
    journals.push_back(std::format("-shm {:o}", mode_of(fs::path(notebook).concat("-shm"))));
    return {};
  });
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(journals, (std::vector<std::string>{"-journal 600", "-wal 600", "-shm 600"}));
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});

  app.backend().simulate_exit_request(std::nullopt);
  EXPECT_EQ(app.finish().exit_code, 0);
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
}

TEST_F(NotebookFilesTest, ANotebookLeftReadableToOthersIsMadePrivateWhenUnlocked) {
  app_test::HeadlessApp app;
  const fs::path data = app.data_dir();
  const fs::path notebook = data / std::string(database::kNotebookFileName);
  app_test::seed_notebook(data, kPassphrase, "CREATE TABLE kept (x INTEGER)");
  // As an earlier build left it, beside a stale index of a write-ahead log.
  fs::permissions(notebook, fs::perms(0644));
  app_test::write_file(fs::path(notebook).concat("-shm"), "", fs::perms(0644));

  app.build(services());
  app.start();
  ASSERT_EQ(app.call("confidential_unlock_vault", nlohmann::ordered_json::parse(unlock_args())),
            app_lib::shell::CommandResult(nullptr));
  EXPECT_EQ(mode_of(notebook), 0600u);
  EXPECT_EQ(mode_of(fs::path(notebook).concat("-shm")), 0600u);
}

}  // namespace
}  // namespace app_lib
